#include "hv/platform/service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "hv/fd.hpp"

namespace hv::platform::service {
namespace {

struct Manager {
    std::mutex mu;
    // Held while a batch of controls is handled and answered: a status the worker reports
    // meanwhile (its last "stopped") waits, so the manager sees each answer before the state
    // the control led to. Recursive, since the handler reports its own status on this thread.
    std::recursive_mutex controls;
    int fd = -1;
    std::function<std::uint32_t(std::uint32_t)> handler;
};

Manager& manager() {
    static Manager m;
    return m;
}

void send_line(const std::string& line) {
    auto& m = manager();
    std::lock_guard lock(m.mu);
    if (m.fd >= 0) (void)write_all(m.fd, line);
}

}  // namespace

Status run_dispatcher(std::string_view name, std::function<void()> service_main) {
    const char* path = std::getenv("HV_SCM_SOCKET");
    if (!path || !*path)
        return fail(fmt::format("The service process could not connect to the service controller. (os error {})",
                                error_not_a_service));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(os_error(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(os_error(errno));
    {
        std::lock_guard lock(manager().mu);
        manager().fd = fd.get();
    }
    send_line(fmt::format("{{\"kind\":\"start\",\"service\":\"{}\"}}\n", name));
    std::thread worker(std::move(service_main));
    // Controls are read on this thread, as the dispatcher thread calls the handler; the
    // worker's end shuts the reading side so the loop ends.
    std::thread reader([&] {
        std::string pending;
        char buf[256];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::lock_guard batch(manager().controls);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                const auto code = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
                std::function<std::uint32_t(std::uint32_t)> handler;
                {
                    std::lock_guard lock(manager().mu);
                    handler = manager().handler;
                }
                const std::uint32_t result = handler ? handler(code) : error_call_not_implemented;
                send_line(fmt::format("{{\"kind\":\"control\",\"code\":{},\"result\":{}}}\n", code, result));
            }
        }
    });
    worker.join();
    ::shutdown(fd.get(), SHUT_RD);
    reader.join();
    std::lock_guard lock(manager().mu);
    manager().fd = -1;
    return {};
}

bool register_handler(std::string_view, std::function<std::uint32_t(std::uint32_t)> handler) {
    std::lock_guard lock(manager().mu);
    if (manager().fd < 0) return false;
    manager().handler = std::move(handler);
    return true;
}

void set_status(const ServiceStatus& s) {
    std::lock_guard batch(manager().controls);
    send_line(fmt::format(
        "{{\"kind\":\"status\",\"state\":{},\"controls\":{},\"win32_exit_code\":{},\"service_exit_code\":{},"
        "\"wait_hint\":{}}}\n",
        s.state, s.controls, s.win32_exit_code, s.service_exit_code, s.wait_hint_ms));
}

}  // namespace hv::platform::service
