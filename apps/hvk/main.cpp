// hvk: the operators' command-line tool. One subcommand per run against the fleet server.
#include <string>
#include <vector>

#include "hv/hvk/run.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    return hv::hvk::run(words);
}
