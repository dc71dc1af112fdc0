// hv-agent: reads its command line, installs its logger and runs the default run or one
// administrator command.
#include <cstdio>

#include "hv/agent/admin.hpp"
#include "hv/agent/main.hpp"
#include "hv/agent/service.hpp"

int main(int argc, char** argv) {
    auto parsed = hv::agent::parse_command_line(argc, argv);
    if (auto* code = std::get_if<int>(&parsed)) return *code;
    auto& args = std::get<hv::agent::Args>(parsed);

    hv::agent::install_logger();
    // Each run joins here as it is built.
    hv::agent::Commands commands = hv::agent::admin_commands();
    commands.run_service = [](const auto& root, const auto& identity, bool preview) {
        hv::agent::run_service(root, identity, preview);
    };
    auto result = hv::agent::dispatch_command(std::move(args.command), commands);
    if (!result) {
        std::fprintf(stderr, "%s\n", hv::stop_text(result.error()).c_str());
        return 1;
    }
    return *result;
}
