// hv-launcher: reads its command line, then starts the kiosk's duties and runs them until
// SIGINT or SIGTERM.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "hv/crypto.hpp"
#include "hv/launcher/cli.hpp"
#include "hv/launcher/runtime.hpp"
#include "hv/launcher/startup.hpp"

int main(int argc, char** argv) {
    // The duties spend their time waiting and seldom allocate at once: one heap for every
    // thread, rather than an arena per thread holding pages of its own for months.
    mallopt(M_ARENA_MAX, 1);
    auto parsed = hv::launcher::parse_command_line(argc, argv);
    if (auto* code = std::get_if<int>(&parsed)) return *code;
    // The device key and a signature's passing values: a few pages of locked memory, where
    // the default pool would keep 1.5 MiB resident.
    hv::crypto::make_locked_key_pool(32);

    hv::launcher::Runtime runtime;
    auto ran = hv::launcher::launcher_main(runtime, std::get<hv::launcher::Args>(parsed));
    runtime.shutdown();
    if (!ran) std::fprintf(stderr, "%s\n", hv::launcher::startup_failure_text(ran.error()).c_str());
    // A media sync or a self-update's staging may still be running on a thread of its own (a
    // download is not cut short): no static destructor may run under it. Every file it writes
    // goes through the atomic writer, so ending it here is like a power cut.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(ran ? 0 : 1);
}
