#pragma once
// The one fork-and-exec that both plain starts and job starts go through.
#include "hv/platform/process.hpp"

namespace hv::platform::detail {

struct SpawnOptions {
    bool own_group = false;        // a new process group led by the child
    bool die_with_thread = false;  // SIGKILL when the forking thread ends
};

Result<Process> spawn(const Launch& launch, const SpawnOptions& options);

}  // namespace hv::platform::detail
