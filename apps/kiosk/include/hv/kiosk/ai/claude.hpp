#pragma once
// The outside AI services: the language-model messages service that answers questions and
// writes the greeting, and the speech service, both through one HTTP client held in Shared.
// A key goes only into its own header, never into a log line or an error text.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/http/client.hpp"
#include "hv/json/owned.hpp"
#include "hv/kiosk/shared.hpp"

namespace hv::kiosk::ai {

inline constexpr std::string_view default_claude_base = "https://api.anthropic.com";
inline constexpr std::string_view default_speech_base = "https://api.openai.com";

// A whole exchange with the messages service, from sending to the last byte of the reply.
inline constexpr std::chrono::seconds claude_timeout{40};

struct AiSettings {
    std::string claude_base = std::string(default_claude_base);  // "/v1/messages" follows
    std::string speech_base = std::string(default_speech_base);  // "/v1/audio/..." follows
    hv::http::ClientSettings client;
};
// The defaults, each base replaced by HV_AI_BASE or HV_SPEECH_BASE when that is set and not
// empty (a trailing "/" dropped). A base the operator names may lie on this machine or the
// LAN; one that would carry a key in the clear is refused at each request.
AiSettings ai_settings_from_env();

struct AiServices {
    std::string claude_base;
    std::string speech_base;
    std::shared_ptr<hv::http::Client> client;
};

// Built once at start-up into shared.ai; a failure is the error that stops it ("AI 서비스를
// 부를 HTTP 클라이언트를 만들지 못했습니다" with the client's error).
Status build_ai_services(Shared& shared, AiSettings settings);

// The AI services of `shared`; a failure when start-up has not built them.
Result<AiServices*> ai_services(Shared& shared);

// "{label} 가 요청을 받지 않았다({code} {reason}): {message}": the message is the body's
// "error"."message" when the body is JSON and that is a text, else the whole body.
Error rejected_request_error(std::string_view label, const hv::http::Response& response);

// POSTs `body` (a JSON request object) to the messages service with `key`, within
// claude_timeout, and gives the parsed reply. Logs "Claude 가 답했다" with the reply's time,
// stop reason, model and token counts. Failures: "Claude 에 닿지 않았다" (with the cause), the
// rejection above with the label "Claude", "Claude 의 답을 해석하지 못했다" (with the cause).
boost::asio::awaitable<Result<hv::json::OwnedValue>> send_messages(Shared& shared, std::string key, std::string body);

}  // namespace hv::kiosk::ai
