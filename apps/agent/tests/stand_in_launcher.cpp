// The tests' stand-in for the launcher the agent watches: says how it was started, then sends
// each line of its standard input to the agent pipe as one request and prints the answer.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "hv/testing/agent_ask.hpp"

namespace {

std::string env_or_dash(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "-";
}

}  // namespace

int main() {
    std::cout << "started role=" << env_or_dash("HV_LAUNCHER_ROLE") << " version=" << env_or_dash("HV_LAUNCHER_VERSION")
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) std::cout << "answer " << hv::testing::ask_agent(line) << std::endl;
    return 0;
}
