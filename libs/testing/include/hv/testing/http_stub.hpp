#pragma once
// A stand-in for the outside HTTP services (maps, pictures, feeds, the AI and IoT services) on
// a free loopback port: scripted answers per path, given in turn, with a delay, a hang or a
// close after them, and every request kept as it came (its raw bytes too), so a test can
// compare exactly what the client sent. Keeps connections alive; runs on threads of its own;
// scripts may change at any time.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv::testing {

class HttpStub {
public:
    struct Answer {
        unsigned status = 200;
        std::string reason = "OK";                                 // the status line's phrase
        std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
        std::string body;
        std::chrono::milliseconds delay{0};  // waited before the answer goes out
        bool hang = false;                   // never answers; holds the connection until the client leaves
        bool close = false;                  // closes the connection after the answer
        bool close_unsaid = false;           // closes it without saying so, as a server whose idle limit ran out
        bool unannounced = false;            // no Content-Length: the body ends as the connection closes
    };
    struct Request {
        std::string method;
        std::string target;                                        // as sent, with its query
        std::string path;                                          // the target without its query
        std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
        std::string body;
        std::string raw;  // the request's bytes: head and body
        // The first header of that name (any case); empty when none.
        std::string header(std::string_view name) const;
        std::size_t count(std::string_view name) const;
    };

    // On `port` of 127.0.0.1; 0 takes a free one. Throws when the port cannot be bound.
    explicit HttpStub(unsigned short port = 0);
    ~HttpStub();
    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    unsigned short port() const;
    // http://127.0.0.1:<port> followed by `path`.
    std::string url(std::string_view path = "") const;

    // The answers to requests for `path`, one per request in turn, the last one again for every
    // later request. A path without a script is answered 404 with an empty body.
    void script(std::string path, std::vector<Answer> answers);
    void script(std::string path, Answer answer);
    // Requests for `path` answered by `answer`, called on the stub's threads (one request at a
    // time per connection, connections at once); it replaces any script of that path.
    using Responder = std::function<Answer(const Request&)>;
    void respond(std::string path, Responder answer);
    // Whether requests are kept for requests(); a stub that runs for hours keeps none.
    void keep_requests(bool keep);

    // Every request so far, in arrival order.
    std::vector<Request> requests() const;
    void clear_requests();
    // Connections accepted so far.
    std::size_t connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hv::testing
