// The launcher of the supervisor chain tests. It asks the agent for its status every 200 ms;
// sends, once, the request a test leaves in request.json in its data folder; confirms itself
// a second after it starts on trial; and ends with code 1 at once when a file exit-at-start
// lies beside its program. Answers go one a line to answers.log in the data folder.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hv/testing/agent_ask.hpp"

namespace {

namespace fs = std::filesystem;

void note(const fs::path& data, const std::string& line) {
    std::ofstream(data / "answers.log", std::ios::app) << ::getpid() << " " << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path data = ".";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--data-dir") data = argv[i + 1];
    const char* role_env = std::getenv("HV_LAUNCHER_ROLE");
    const char* version_env = std::getenv("HV_LAUNCHER_VERSION");
    const std::string role = role_env ? role_env : "";
    const std::string version = version_env ? version_env : "";
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    note(data, "started role=" + role + " version=" + version + " exe=" + exe.string());
    if (fs::exists(exe.parent_path() / "exit-at-start")) return 1;

    const auto started = std::chrono::steady_clock::now();
    bool confirm_sent = false;
    for (;;) {
        hv::testing::ask_agent(R"({"kind":"status"})");
        // Taken by renaming first, so a request is sent once even when this launcher is cut.
        // Not in the first half second: the agent books the launcher it started a moment after
        // the start and refuses requests of a launcher it has not booked yet.
        const fs::path request = data / "request.json";
        const fs::path taken = data / ("request.json.sent-" + std::to_string(::getpid()));
        const bool settled = std::chrono::steady_clock::now() - started > std::chrono::milliseconds(500);
        if (settled && std::rename(request.c_str(), taken.c_str()) == 0) {
            std::ifstream in(taken);
            std::string line;
            std::getline(in, line);
            note(data, "sent " + line + " answer " + hv::testing::ask_agent(line));
        }
        if (role == "trial" && !confirm_sent && std::chrono::steady_clock::now() - started > std::chrono::seconds(1)) {
            confirm_sent = true;
            note(data, "confirm answer " +
                           hv::testing::ask_agent(R"({"kind":"confirm_launcher","version":")" + version + "\"}"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}
