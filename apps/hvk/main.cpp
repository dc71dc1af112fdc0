// hvk: the operators' command-line tool. One subcommand per run against the fleet server.
#include <string>
#include <vector>

#include "hv/heap_warmup.hpp"
#include "hv/hvk/output.hpp"
#include "hv/hvk/run.hpp"

int main(int argc, char** argv) {
    // A fleet's records are tens of megabytes made at once, while the answer is awaited; help
    // and the version print at once, with no helper thread started for them.
    std::vector<std::string> words(argv + 1, argv + argc);
    const int code = hv::hvk::run(words, hv::start_heap_warmup);
    hv::stop_heap_warmup();
    return hv::hvk::end_process(code);
}
