// The receiving end of the one-time logon pipe and the logon test.
#include "hv/agent/logon.hpp"

#include <string.h>

#include <algorithm>

#include <fmt/format.h>

#include "hv/agent/machine.hpp"
#include "hv/platform/logon.hpp"
#include "hv/platform/pipe.hpp"

namespace hv::agent {
namespace {

namespace pf = hv::platform;

// The id is pasted into the pipe's path, so 32 lowercase hex digits is the one shape let through.
// A backslash, a space or an uppercase "A" fails.
bool pipe_id_is_valid(std::string_view id) {
    return id.size() == 32 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One byte past the limit tells a long password from one of exactly 512 bytes.
constexpr std::size_t receive_size = 513;

// Zeroes the receive buffer however reading ends.
struct WipeOnExit {
    std::span<char> bytes;
    ~WipeOnExit() { explicit_bzero(bytes.data(), bytes.size()); }
};

}  // namespace

// Copies the whole array and then wipes the source, because a plain move of an array would leave a
// second copy of the password behind.
LogonPassword::LogonPassword(LogonPassword&& other) noexcept : units_(other.units_), size_(other.size_) {
    other.wipe();
}

LogonPassword& LogonPassword::operator=(LogonPassword&& other) noexcept {
    if (this != &other) {
        units_ = other.units_;
        size_ = other.size_;
        other.wipe();
    }
    return *this;
}

// Uses explicit_bzero because the optimiser may drop an ordinary memset on memory that is about to
// die. It clears the full array, not just size_ units.
void LogonPassword::wipe() {
    explicit_bzero(units_.data(), sizeof units_);
    size_ = 0;
}

// Takes little-endian UTF-16 bytes. An odd count, too many units or a zero unit gives false and an
// empty object; zero bytes are accepted as an empty password.
bool LogonPassword::assign(std::span<const std::uint8_t> bytes) {
    wipe();
    if (bytes.size() % 2 != 0 || bytes.size() / 2 > max_units) return false;
    const std::size_t n = bytes.size() / 2;
    for (std::size_t i = 0; i < n; ++i) {
        // Low byte first: 00 AC becomes 0xAC00. A single zero byte is fine; a unit is refused when
        // both of its bytes are zero.
        units_[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (units_[i] == 0) {
            wipe();
            return false;
        }
    }
    size_ = n;
    return true;
}

Result<LogonPassword> receive_logon_password(std::string_view pipe, std::string_view sid,
                                             std::chrono::milliseconds limit, const pf::SimRoot& sim) {
    if (!pipe_id_is_valid(pipe)) return fail(fmt::format("파이프 이름이 32자리 16진수가 아니다: {}", pipe));
    if (!sid_is_valid(sid)) return fail(fmt::format("계정의 SID 가 이상하다: {}", sid));
    // A protected DACL with one entry: generic read and write for this SID, nothing inherited. The
    // SID check above keeps ")" and ";" out of the string.
    auto access = HV_TRY(pf::security_descriptor_from_sddl(fmt::format("D:P(A;;GRGW;;;{})", sid)));
    auto instance = HV_TRY(with_context(
        pf::PipeInstance::create(fmt::format("\\\\.\\pipe\\halvora-kiosk-logon-{}", pipe), std::move(access), sim),
        "암호를 받을 파이프를 만들지 못했다"));
    // One deadline covers waiting for a client and all reads, so reconnecting or sending slowly
    // does not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<pf::PipeConnection> connection;
    while (!connection) {
        auto next = instance.connect(deadline);
        if (!next) {
            if (next.error().find_kind<pf::PipeTimedOut>() != nullptr)
                return fail(std::move(next).error().context("설치 스크립트가 암호를 보내지 않았다"));
            return fail(std::move(next).error().context("파이프에 붙기를 기다리지 못했다"));
        }
        // A client that went before it was taken is not the script's finished send; wait on.
        if (auto* c = std::get_if<pf::PipeConnection>(&*next)) connection.emplace(std::move(*c));
    }
    std::array<char, receive_size> buffer{};
    WipeOnExit wipe{buffer};
    std::size_t count = 0;
    while (true) {
        auto io = connection->read(std::span(buffer).subspan(count), deadline);
        if (!io) {
            if (io.error().find_kind<pf::PipeTimedOut>() != nullptr) return fail(std::move(io).error());
            return fail(std::move(io).error().context("암호를 읽지 못했다"));
        }
        // The sender marks the end of the password by closing its side; until then the loop keeps
        // reading.
        if (std::holds_alternative<pf::PeerClosed>(*io)) break;
        count += std::get<std::size_t>(*io);
        // 512 bytes leave room for one more read, while a 513th byte fails here. This also keeps
        // the span passed to read from being empty.
        if (count >= receive_size) return fail("암호가 너무 길다");
    }
    LogonPassword password;
    if (!password.assign(std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), count)))
        return fail("받은 암호가 UTF-16 글이 아니다");
    return password;
}

Status test_logon(std::string_view user, std::string_view domain, const LogonPassword& password,
                  const pf::SimRoot& sim) {
    auto r = pf::logon_user(sim, user, domain, password.units());
    if (r) return {};
    const auto code = pf::windows_code(r.error());
    if (code == pf::error_logon_failure) return fail(fmt::format("{}\\{} 의 암호가 맞지 않습니다", domain, user));
    // Windows can refuse a blank password by policy even when it is the right one, so this code
    // counts as a pass for an empty password and as an error otherwise.
    if (code == pf::error_account_restriction && password.empty()) return {};
    return fail(std::move(r).error().context(fmt::format("{}\\{} 로 로그인해 보지 못했다", domain, user)));
}

}  // namespace hv::agent
