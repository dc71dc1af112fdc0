// Starts its arguments in a job, prints the child's pid on a line and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "hv/platform/job.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    auto job = hv::platform::Job::create();
    if (!job) return 1;
    // The child keeps none of the holder's streams, so the test sees the holder's end at once.
    hv::platform::Launch launch{.program = argv[1],
                                .args = {argv + 2, argv + argc},
                                .out = hv::platform::stdio::Null{},
                                .err = hv::platform::stdio::Null{}};
    auto child = job->start(launch);
    if (!child) return 1;
    std::printf("%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    for (;;) ::pause();
}
