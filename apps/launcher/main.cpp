// hv-launcher: reads its command line, then starts the kiosk's duties and runs them until
// SIGINT or SIGTERM.
#include <cstdio>

#include "hv/launcher/cli.hpp"
#include "hv/launcher/runtime.hpp"
#include "hv/launcher/startup.hpp"

int main(int argc, char** argv) {
    auto parsed = hv::launcher::parse_command_line(argc, argv);
    if (auto* code = std::get_if<int>(&parsed)) return *code;

    hv::launcher::Runtime runtime;
    auto ran = hv::launcher::launcher_main(runtime, std::get<hv::launcher::Args>(parsed));
    runtime.shutdown();
    if (ran) return 0;
    std::fprintf(stderr, "%s\n", hv::launcher::startup_failure_text(ran.error()).c_str());
    return 1;
}
