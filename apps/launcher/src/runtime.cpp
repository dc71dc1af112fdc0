#include "hv/launcher/runtime.hpp"

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "hv/launcher/blocking.hpp"
#include "hv/log.hpp"

namespace hv::launcher {
namespace {

// The duties spend their time waiting, and long work goes to blocking threads of its own;
// every further worker of one shared loop only adds wake-ups of sleeping threads, which cost
// more than the steps they run. Two, so one slow step never holds up the rest.
constexpr std::size_t default_workers = 2;

// How long the stop waits for the blocking jobs, state writes among them, to end whole.
constexpr std::chrono::seconds blocking_stop_limit{5};

constexpr hv::log::Target log("hv_launcher");

}  // namespace

Runtime::Runtime(std::size_t workers) : io_(), work_(boost::asio::make_work_guard(io_)) {
    if (workers == 0) workers = default_workers;
    try {
        for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error&) {
        shutdown();
        throw std::runtime_error("Failed building the Runtime");
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::block_on(boost::asio::awaitable<void> task) {
    std::exception_ptr error;
    boost::asio::co_spawn(main_, std::move(task), [&](std::exception_ptr e) {
        error = e;
        main_.stop();
    });
    main_.restart();
    main_.run();
    if (error) std::rethrow_exception(error);
}

void Runtime::shutdown() {
    if (ended_) return;
    ended_ = true;
    work_.reset();
    io_.stop();
    main_.stop();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    // A placement, check or state write under way cannot be cut short; its result must find
    // the loops still there (stopped), to be destroyed with the tasks below. One that hangs
    // does not hold the stop for ever: its loops are then left as they are for the exit.
    if (!wait_for_blocking_jobs(blocking_stop_limit)) {
        log.warn("멈추는 동안 끝나지 않은 작업을 두고 나간다");
        return;
    }
    // Tasks still parked on either loop are destroyed now, while what they were handed is
    // still there.
    main_.end();
    io_.end();
}

}  // namespace hv::launcher
