#pragma once
// A release store over HTTP/1.1 on a free loopback port: serves a folder with keep-alive and
// `Range: bytes=N-`, and switches for the ways a store goes wrong, so the launcher's client can
// be shown each one. Runs on threads of its own; the switches may change at any time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hv::testing {

class StoreServer {
public:
    enum class Fault {
        None,
        Silent,             // reads the request and never answers
        IgnoreRange,        // 200 with the whole file to a range request
        WrongContentRange,  // 206 whose Content-Range starts at byte 0
        OneByteShort,       // Content-Length and body one byte short
        OneByteLong,        // one byte more than the file, no length, ended by closing
        AnnouncedLong,      // Content-Length one more than the file
        NotFound,           // 404 to everything
    };
    struct Switches {
        Fault fault = Fault::None;
        // Each file request goes through this many redirects first (/hop/<n>/<path>).
        int redirects = 0;
        // Body bytes go out in pieces of this size ...
        std::size_t piece = 64 * 1024;
        // ... each after this returns (on the server's thread): the offset of the piece in the
        // file and its size. Blocking here holds that one transfer back.
        std::function<void(std::uint64_t offset, std::size_t size)> before_piece;
    };
    struct Request {
        std::string target;
        std::string range;       // the Range header, empty when none
        std::string user_agent;  // the User-Agent header
    };

    explicit StoreServer(std::filesystem::path folder);
    ~StoreServer();
    StoreServer(const StoreServer&) = delete;
    StoreServer& operator=(const StoreServer&) = delete;

    unsigned short port() const;
    // http://127.0.0.1:<port> followed by `path`.
    std::string url(const std::string& path = "") const;
    void set(Switches switches);
    // Every request so far, in arrival order.
    std::vector<Request> requests() const;
    void clear_requests();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hv::testing
