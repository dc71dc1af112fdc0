// The agent the boot tests start. It does what script.txt in its own folder says, one step a
// line, then exits 0:
//   env FILE    appends "NAME=value" of the four HV_ variables hv-boot gives to FILE
//   pid FILE    writes its process id to FILE
//   confirm     asks hv-boot to keep the running version (agent-confirm.json)
//   try V       asks for a trial of version V (agent-try.json)
//   print N     writes N bytes in lines of 100 to standard output
//   exit N      exits with N
//   sleep       waits to be killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// As the agent writes its requests: whole, then renamed into place.
void request(const char* name, const std::string& json) {
    const fs::path folder = fs::path(env("HV_KIOSK_ROOT")) / "agent";
    const fs::path partial = folder / (std::string(name) + ".partial");
    std::ofstream(partial) << json;
    fs::rename(partial, folder / name);
}

}  // namespace

int main() {
    std::ifstream script(fs::read_symlink("/proc/self/exe").parent_path() / "script.txt");
    for (std::string line; std::getline(script, line);) {
        std::istringstream words(line);
        std::string step, arg;
        words >> step >> arg;
        if (step == "env") {
            std::ofstream out(arg, std::ios::app);
            for (const char* name : {"HV_KIOSK_ROOT", "HV_AGENT_ROLE", "HV_AGENT_VERSION", "HV_AGENT_NOTE"})
                out << name << "=" << env(name) << "\n";
        } else if (step == "pid") {
            std::ofstream(arg) << ::getpid() << "\n";
        } else if (step == "confirm") {
            request("agent-confirm.json", "{\"version\":\"" + env("HV_AGENT_VERSION") + "\"}");
        } else if (step == "try") {
            request("agent-try.json", "{\"version\":\"" + arg + "\"}");
        } else if (step == "print") {
            const std::string row(99, 'x');
            for (long left = std::stol(arg); left > 0; left -= 100) std::printf("%s\n", row.c_str());
            std::fflush(stdout);
        } else if (step == "exit") {
            return std::atoi(arg.c_str());
        } else if (step == "sleep") {
            for (;;) ::pause();
        }
    }
    return 0;
}
