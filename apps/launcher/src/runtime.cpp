#include "hv/launcher/runtime.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace hv::launcher {

Runtime::Runtime(std::size_t workers) : io_(), work_(boost::asio::make_work_guard(io_)) {
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    try {
        for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error&) {
        shutdown();
        throw std::runtime_error("Failed building the Runtime");
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
}

}  // namespace hv::launcher
