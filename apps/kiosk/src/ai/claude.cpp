/*
 * Sets up the HTTP client and the two service bases that the assistant and speech calls share, and
 * carries one messages request to Claude. ai_settings_from_env gathers the bases,
 * build_ai_services turns them into shared.ai, and ai_services lends that out or fails while it is
 * empty, so the building must come before the first request. send_messages posts a ready-made body
 * and returns the parsed reply. rejected_request_error words a refused request for the speech
 * calls too.
 */
#include "hv/kiosk/ai/claude.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "hv/http/policy.hpp"
#include "hv/log.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::ai {
namespace {

namespace asio = boost::asio;
namespace json = hv::json;

constexpr hv::log::Target claude_log("hv_kiosk::ai::claude");

// An unset or empty variable gives the fallback and leaves `named` as it was, so one flag can
// collect the result of several calls. One trailing slash is dropped because callers append paths
// that begin with their own.
std::string base_from_env(const char* variable, std::string_view fallback, bool& named) {
    const char* value = std::getenv(variable);
    if (!value || !*value) return std::string(fallback);
    named = true;
    std::string_view base = value;
    if (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
}

std::string_view text_member(const json::Value& object, std::string_view name) {
    const json::Value* v = json::find_member(object, name);
    return v && v->is_string() ? v->as_string() : std::string_view();
}

// A member that is missing or not held as an unsigned integer reads as 0, so a logged 0 can also
// mean that the count is unknown.
std::uint64_t count_member(const json::Value& object, std::string_view name) {
    const json::Value* v = json::find_member(object, name);
    return v && v->kind() == json::Kind::uint ? v->as_uint() : 0;
}

}  // namespace

AiSettings ai_settings_from_env() {
    AiSettings settings;
    bool named = false;
    settings.claude_base = base_from_env("HV_AI_BASE", default_claude_base, named);
    settings.speech_base = base_from_env("HV_SPEECH_BASE", default_speech_base, named);
    // Both services go through one client, so naming either base widens the policy for both. With
    // neither named, the policy keeps its default.
    if (named) settings.client.policy = hv::http::ConnectPolicy::any_address();
    return settings;
}

// When the client cannot be built, shared.ai is left as it was and the error goes to the caller.
Status build_ai_services(Shared& shared, AiSettings settings) {
    auto client = hv::http::Client::build(std::move(settings.client));
    if (!client) return fail(std::move(client.error()).context("AI 서비스를 부를 HTTP 클라이언트를 만들지 못했습니다"));
    shared.ai = std::make_shared<AiServices>(
        AiServices{std::move(settings.claude_base), std::move(settings.speech_base), std::move(*client)});
    return {};
}

// The pointer is borrowed: shared.ai keeps the ownership, so it is good only while that is not
// replaced.
Result<AiServices*> ai_services(Shared& shared) {
    if (!shared.ai) return fail("AI 서비스를 부를 HTTP 클라이언트가 아직 없다");
    return shared.ai.get();
}

// Prefers the string at error.message in the body. A body that is not JSON, or has no such string,
// is quoted whole, with invalid UTF-8 replaced so that the text stays printable.
Error rejected_request_error(std::string_view label, const hv::http::Response& response) {
    std::optional<std::string> message;
    if (auto doc = json::parse(response.body, {.max_depth = 128}); doc) {
        if (const json::Value* error = json::find_member(doc->root, "error"))
            if (const json::Value* m = json::find_member(*error, "message"); m && m->is_string())
                message = std::string(m->as_string());
    }
    if (!message) message = hv::utf8_lossy(response.body);
    return Error(
        fmt::format("{} 가 요청을 받지 않았다({}): {}", label, hv::http::status_text(response.status), *message));
}

asio::awaitable<Result<json::OwnedValue>> send_messages(Shared& shared, std::string key, std::string body) {
    HV_CO_TRY(services, ai_services(shared));
    AiServices& ai = **services;
    // A plain-http base off this machine would carry the key in the clear: nothing is sent.
    HV_CO_TRY_VOID_CTX(hv::http::check_key_bearing_base(ai.claude_base), "Claude 에 닿지 않았다");

    hv::http::Request request;
    request.method = hv::http::Method::Post;
    request.url = ai.claude_base + "/v1/messages";
    request.headers = {{"x-api-key", std::move(key)},
                       {"anthropic-version", "2026-10-21"},
                       {"anthropic-beta", "server-side-fallback-2026-07-01"},
                       {"content-type", "application/json"}};
    request.body = std::move(body);
    request.timeout = claude_timeout;
    // Taken before the request goes out and compared after the parsing, so the logged time covers
    // both.
    const auto started = shared.clock.now();
    auto answer = co_await ai.client->fetch(std::move(request));
    if (!answer) {
        // A body past the cap came, but cannot be read.
        if (hv::http::failure_of(answer.error()) == hv::http::Failure::TooBig)
            co_return fail(std::move(answer.error()).context("Claude 의 답을 해석하지 못했다"));
        co_return fail(std::move(answer.error()).context("Claude 에 닿지 않았다"));
    }
    if (answer->status < 200 || answer->status > 299) co_return fail(rejected_request_error("Claude", *answer));
    HV_CO_TRY_CTX(reply, json::OwnedValue::parse(answer->body, {.max_depth = 128}), "Claude 의 답을 해석하지 못했다");

    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(shared.clock.now() - started);
    const json::Value* usage = json::find_member(*reply, "usage");
    // Stands in for a missing usage object, so a reply without one is still logged, with counts of
    // 0, and returned.
    const json::Value none{};
    claude_log.info("Claude 가 답했다", {{"elapsed_ms", static_cast<std::int64_t>(elapsed.count())},
                                         {"stop_reason", text_member(*reply, "stop_reason")},
                                         {"model", text_member(*reply, "model")},
                                         {"input_tokens", count_member(usage ? *usage : none, "input_tokens")},
                                         {"output_tokens", count_member(usage ? *usage : none, "output_tokens")}});
    co_return std::move(*reply);
}

}  // namespace hv::kiosk::ai
