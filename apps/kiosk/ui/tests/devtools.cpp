#include "devtools.hpp"

#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "hv/async/deadline.hpp"
#include "hv/async/use_tuple.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/writer.hpp"
#include "hv/net/client.hpp"
#include "hv/testing/run.hpp"

namespace hv::kiosk::window_testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using hv::json::Value;

constexpr auto step_limit = std::chrono::seconds(10);

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    for (const Value& m : object.items())
        if (m.key() == key) return &m;
    return nullptr;
}

std::string json_text(const Value& v) {
    hv::json::Writer w;
    hv::json::write_value(w, v);
    return w.take();
}

asio::awaitable<Result<std::string>> http_get(unsigned short port, std::string target) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, hv::async::use_tuple);
    if (ec) co_return fail(fmt::format("DevTools 포트에 닿지 못했다: {}", ec.message()));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    auto [wec, wn] = co_await http::async_write(socket, req, hv::async::use_tuple);
    if (wec) co_return fail(wec.message());
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(socket, buffer, res, hv::async::use_tuple);
    if (rec) co_return fail(rec.message());
    co_return std::move(res.body());
}

}  // namespace

struct DevTools::Impl {
    asio::io_context io;
    std::optional<hv::net::ClientStream> ws;
    std::uint64_t next_id = 1;

    template <class T>
    std::optional<T> run_for(std::chrono::steady_clock::duration limit, asio::awaitable<T> task) {
        io.restart();
        return hv::testing::run_task(io,
                                     hv::async::with_deadline(hv::async::SteadyClock::real(), limit, std::move(task)));
    }
};

DevTools::DevTools(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DevTools::DevTools(DevTools&&) noexcept = default;
DevTools& DevTools::operator=(DevTools&&) noexcept = default;
DevTools::~DevTools() = default;

Result<DevTools> DevTools::open(unsigned short port, std::string page, std::chrono::seconds limit) {
    auto impl = std::make_unique<Impl>();
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string ws_url;
    std::string last = "DevTools 가 답하지 않았다";
    while (ws_url.empty()) {
        if (std::chrono::steady_clock::now() > until)
            return fail(Error(last).context(fmt::format("페이지 {} 를 찾지 못했다", page)));
        auto listed = impl->run_for(std::chrono::seconds(3), http_get(port, "/json/list"));
        if (listed && *listed) {
            auto doc = hv::json::parse(**listed);
            if (doc && doc->root.is_array())
                for (const Value& target : doc->root.items()) {
                    const Value* url = member(target, "url");
                    const Value* ws = member(target, "webSocketDebuggerUrl");
                    if (url && ws && url->is_string() && url->as_string().ends_with(page))
                        ws_url = std::string(ws->as_string());
                }
            last = "페이지가 아직 없다";
        } else if (listed) {
            last = listed->error().text();
        }
        if (ws_url.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    hv::net::ConnectOptions options;
    options.max_message = 256u << 20;
    options.max_frame = 256u << 20;
    auto connected = impl->run_for(step_limit, hv::net::connect(ws_url, std::move(options)));
    if (!connected) return fail("DevTools 에 이어지지 않았다");
    if (!*connected) return fail(std::move(connected->error()));
    impl->ws.emplace(std::move(**connected));
    return DevTools(std::move(impl));
}

Result<std::string> DevTools::call(const std::string& method, const std::string& params_json) {
    const std::uint64_t id = impl_->next_id++;
    const std::string request = fmt::format(R"({{"id":{},"method":"{}","params":{}}})", id, method, params_json);
    auto exchange = [](Impl& impl, std::string request, std::uint64_t id) -> asio::awaitable<Result<std::string>> {
        auto [wec, wn] = co_await impl.ws->async_write(asio::buffer(request), hv::async::use_tuple);
        if (wec) co_return fail(wec.message());
        for (;;) {
            boost::beast::flat_buffer buffer;
            auto [rec, rn] = co_await impl.ws->async_read(buffer, hv::async::use_tuple);
            if (rec) co_return fail(rec.message());
            std::string text = boost::beast::buffers_to_string(buffer.data());
            auto doc = hv::json::parse(text);
            if (!doc) co_return fail(std::move(doc.error()));
            const Value* got = member(doc->root, "id");
            if (!got || got->kind() != hv::json::Kind::uint || got->as_uint() != id) continue;  // an event
            if (const Value* error = member(doc->root, "error")) co_return fail(json_text(*error));
            const Value* result = member(doc->root, "result");
            if (!result) co_return fail("DevTools 의 답에 result 가 없다");
            co_return json_text(*result);
        }
    };
    auto answer = impl_->run_for(std::chrono::seconds(30), exchange(*impl_, request, id));
    if (!answer) return fail(fmt::format("DevTools 가 {} 에 답하지 않았다", method));
    return std::move(*answer);
}

Result<std::string> DevTools::evaluate(const std::string& expression) {
    auto result =
        HV_TRY(call("Runtime.evaluate", fmt::format(R"({{"expression":{},"awaitPromise":true,"returnByValue":true}})",
                                                    js_string(expression))));
    auto doc = HV_TRY(hv::json::parse(result));
    if (const Value* thrown = member(doc.root, "exceptionDetails")) return fail(json_text(*thrown));
    const Value* value = member(doc.root, "result");
    const Value* inner = value ? member(*value, "value") : nullptr;
    if (!inner) return std::string("undefined");
    return json_text(*inner);
}

Result<std::string> DevTools::evaluate_text(const std::string& expression) {
    auto json = HV_TRY(evaluate(expression));
    auto doc = HV_TRY(hv::json::parse(json));
    if (!doc.root.is_string()) return fail(fmt::format("문자열이 아니다: {}", json));
    return std::string(doc.root.as_string());
}

Status DevTools::wait_until(const std::string& expression, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string last;
    for (;;) {
        auto value = evaluate("Boolean(" + expression + ")");
        if (value && *value == "true") return {};
        last = value ? *value : value.error().text();
        if (std::chrono::steady_clock::now() > until)
            return fail(fmt::format("{} 이 {} 초 안에 참이 되지 않았다 (마지막: {})", expression, limit.count(), last));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Result<QByteArray> DevTools::screenshot() {
    auto result = HV_TRY(call("Page.captureScreenshot", R"({"format":"png"})"));
    auto doc = HV_TRY(hv::json::parse(result));
    const Value* data = member(doc.root, "data");
    if (!data || !data->is_string()) return fail("화면을 찍은 답에 data 가 없다");
    const std::string_view b64 = data->as_string();
    return QByteArray::fromBase64(QByteArray(b64.data(), static_cast<qsizetype>(b64.size())));
}

Status DevTools::crash() {
    const std::uint64_t id = impl_->next_id++;
    const std::string request = fmt::format(R"({{"id":{},"method":"Page.crash","params":{{}}}})", id);
    auto send = [](Impl& impl, std::string request) -> asio::awaitable<Status> {
        auto [ec, n] = co_await impl.ws->async_write(asio::buffer(request), hv::async::use_tuple);
        if (ec) co_return fail(ec.message());
        co_return Status{};
    };
    auto sent = impl_->run_for(step_limit, send(*impl_, request));
    if (!sent) return fail("DevTools 에 보내지 못했다");
    return std::move(*sent);
}

std::string js_string(std::string_view text) {
    hv::json::Writer w;
    w.string(text);
    return w.take();
}

}  // namespace hv::kiosk::window_testing
