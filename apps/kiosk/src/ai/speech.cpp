/*
 * Turns recordings into text and text into spoken audio through OpenAI. The commands ai_transcribe
 * and ai_speak unpack the page's arguments and wrap the results as JSON; transcribe and speak
 * check the input and build the request; exchange adds the base, key and timeout and sends it. The
 * client and the base come from shared.ai, so build_ai_services must have run before. Input that
 * fails a check is refused before anything is sent.
 */
#include "hv/kiosk/ai/speech.hpp"

#include <utility>

#include <fmt/format.h>

#include "hv/base64.hpp"
#include "hv/http/multipart.hpp"
#include "hv/http/policy.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/writer.hpp"
#include "hv/kiosk/ai/claude.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::ai {
namespace {

namespace asio = boost::asio;
namespace json = hv::json;

// Each label opens the error texts of its service call, so a message tells which of the two
// failed.
constexpr std::string_view transcribe_label = "OpenAI 받아쓰기";
constexpr std::string_view speak_label = "OpenAI 읽어 주기";

constexpr std::string_view transcribe_model = "gpt-4o-mini-transcribe";
constexpr std::string_view speech_model = "gpt-4o-mini-tts";
constexpr std::string_view speech_voice = "nova";

// The service tells a recording's format by its file name: the page's type (parameters such as
// ";codecs=opus" aside) gives the extension.
std::optional<std::string_view> audio_extension(std::string_view mime) {
    if (auto semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
    mime = hv::trim_unicode_space(mime);
    struct Kind {
        std::string_view mime;
        std::string_view extension;
    };
    // Several types share an extension, and video/webm is taken as a webm recording too. The
    // comparison is exact, letter case included.
    static constexpr Kind kinds[] = {
        {"audio/webm", "webm"}, {"video/webm", "webm"}, {"audio/ogg", "ogg"},   {"audio/wav", "wav"},
        {"audio/wave", "wav"},  {"audio/x-wav", "wav"}, {"audio/mpeg", "mp3"},  {"audio/mp3", "mp3"},
        {"audio/mp4", "m4a"},   {"audio/m4a", "m4a"},   {"audio/x-m4a", "m4a"}, {"audio/flac", "flac"},
    };
    for (const Kind& k : kinds)
        if (k.mime == mime) return k.extension;
    return std::nullopt;
}

// Counts code points, not bytes: "가a" is 4 bytes but 2 characters. A byte that does not decode
// counts as one character and moves the index by one, so the loop always ends.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        auto c = hv::decode_utf8(text, i);
        i += c ? c->len : 1;
    }
    return n;
}

// The speech service's base checked and the request sent with the key as its bearer; the
// service's answer whatever its status, or "{label} 에 닿지 않았다" with the cause.
asio::awaitable<Result<hv::http::Response>> exchange(Shared& shared, std::string_view label, hv::http::Request request,
                                                     std::string_view key) {
    HV_CO_TRY(services, ai_services(shared));
    AiServices& ai = **services;
    HV_CO_TRY_VOID_CTX(hv::http::check_key_bearing_base(ai.speech_base), fmt::format("{} 에 닿지 않았다", label));
    request.method = hv::http::Method::Post;
    // The caller puts only the path in request.url; here it becomes the full address.
    request.url = ai.speech_base + request.url;
    request.headers.insert(request.headers.begin(), hv::http::Header{"Authorization", fmt::format("Bearer {}", key)});
    request.timeout = speech_timeout;
    auto answer = co_await ai.client->fetch(std::move(request));
    if (!answer) {
        // An answer past the cap means the service was reached, so it is reported as unreadable
        // and not as unreachable.
        if (hv::http::failure_of(answer.error()) == hv::http::Failure::TooBig)
            co_return fail(std::move(answer.error()).context(fmt::format("{} 의 답을 해석하지 못했다", label)));
        co_return fail(std::move(answer.error()).context(fmt::format("{} 에 닿지 않았다", label)));
    }
    // Any status outside 200 to 299 becomes an error here, so the callers go on only with the body
    // of an accepted request.
    if (answer->status < 200 || answer->status > 299) co_return fail(rejected_request_error(label, *answer));
    co_return std::move(*answer);
}

asio::awaitable<CommandReply> ai_transcribe(Shared& shared, const CommandArgs& args) {
    HV_CO_TRY(audio64, args.required<std::string>("audio"));
    HV_CO_TRY(mime, args.required<std::string>("mime"));
    if (!shared.keys.openai) co_return fail("OpenAI API 키가 없다");
    // Refused by its length before any of it is decoded.
    if (hv::base64_decoded_bound(audio64->size()) > max_audio_in + 2)
        co_return fail(fmt::format("녹음이 너무 크다(최대 {}바이트)", max_audio_in));
    // The length test above leaves two bytes of slack because base64 padding can stand for up to
    // two bytes that are not there. transcribe then holds the decoded recording to the exact
    // limit.
    auto audio = hv::base64_decode(*audio64);
    if (!audio) co_return fail("녹음이 base64 로 적혀 있지 않다");
    HV_CO_TRY(text, co_await transcribe(shared, shared.keys.openai, std::move(*audio), std::move(*mime)));
    json::Writer w;
    w.begin_object();
    w.key("text");
    w.string(*text);
    w.end_object();
    co_return w.take();
}

asio::awaitable<CommandReply> ai_speak(Shared& shared, const CommandArgs& args) {
    HV_CO_TRY(text, args.required<std::string>("text"));
    HV_CO_TRY(spoken, co_await speak(shared, shared.keys.openai, std::move(*text)));
    json::Writer w;
    // Base64 turns 3 bytes into 4 characters, and 64 more leave room for the member names and the
    // type: 3000 bytes of audio reserve 4064. This only saves regrowth, so it need not be exact.
    w.reserve(spoken->audio.size() / 3 * 4 + 64);
    w.begin_object();
    w.key("audio");
    w.string(hv::base64_encode(spoken->audio));
    w.key("mime");
    w.string(spoken->mime);
    w.end_object();
    co_return w.take();
}

}  // namespace

// The arguments are taken by value, so they live in the coroutine's frame while it waits for the
// answer. The key, emptiness, size and format checks run before the form is built.
asio::awaitable<Result<std::string>> transcribe(Shared& shared, std::optional<std::string> key, std::string audio,
                                                std::string mime) {
    if (!key) co_return fail("OpenAI API 키가 없다");
    if (audio.empty()) co_return fail("녹음이 비어 있다");
    if (audio.size() > max_audio_in) co_return fail(fmt::format("녹음이 너무 크다(최대 {}바이트)", max_audio_in));
    const auto extension = audio_extension(mime);
    if (!extension) co_return fail(fmt::format("받아쓸 수 없는 녹음 형식이다: {}", hv::quoted_form(mime)));

    // The recording is moved into the form, not copied. Its file name carries the format, so
    // "audio/mp4" is sent as "speech.m4a".
    const hv::http::FormPart parts[] = {
        {"file", std::move(audio), fmt::format("speech.{}", *extension), mime},
        {"model", std::string(transcribe_model), std::nullopt, ""},
        {"language", "ko", std::nullopt, ""},
        {"response_format", "json", std::nullopt, ""},
    };
    hv::http::FormBody form = hv::http::multipart_form(parts);
    hv::http::Request request;
    request.url = "/v1/audio/transcriptions";
    // The form's own type must be used, because it names the boundary that separates the parts in
    // the body.
    request.headers = {{"Content-Type", std::move(form.content_type)}};
    request.body = std::move(form.body);
    HV_CO_TRY(answer, co_await exchange(shared, transcribe_label, std::move(request), *key));

    HV_CO_TRY_CTX(doc, json::parse(answer->body, {.max_depth = 128}),
                  fmt::format("{} 의 답을 해석하지 못했다", transcribe_label));
    // A missing or non-string text is an error, but an empty string passes as a valid result.
    const json::Value* text = json::find_member(doc->root, "text");
    if (!text || !text->is_string())
        co_return fail(
            Error("답에 \"text\" 가 없다").context(fmt::format("{} 의 답을 해석하지 못했다", transcribe_label)));
    // Copied out because the parsed document ends with this coroutine.
    co_return std::string(text->as_string());
}

asio::awaitable<Result<Spoken>> speak(Shared& shared, std::optional<std::string> key, std::string text) {
    if (!key) co_return fail("OpenAI API 키가 없다");
    // Trimming serves only this test; the text is sent with its spaces as given.
    if (hv::trim_unicode_space(text).empty()) co_return fail("읽어 줄 글이 비어 있다");
    // The limit is in characters, so Korean text, at 3 bytes a syllable in UTF-8, gets the same
    // length as English.
    if (char_count(text) > max_speech_chars)
        co_return fail(fmt::format("읽어 줄 글이 너무 길다(최대 {}자)", max_speech_chars));

    json::Writer body;
    body.begin_object();
    body.key("model");
    body.string(speech_model);
    body.key("input");
    body.string(text);
    body.key("voice");
    body.string(speech_voice);
    body.key("response_format");
    body.string("mp3");
    body.end_object();
    hv::http::Request request;
    request.url = "/v1/audio/speech";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.take();
    // Audio longer than this makes the fetch fail as TooBig, which exchange reports as an
    // unreadable answer.
    request.body_cap = max_audio_out;
    HV_CO_TRY(answer, co_await exchange(shared, speak_label, std::move(request), *key));
    if (answer->body.empty())
        co_return fail(Error("소리가 비어 있다").context(fmt::format("{} 의 답을 해석하지 못했다", speak_label)));

    // MP3 was asked for, so this type holds unless the answer names another audio type. Parameters
    // are cut: "audio/wav; rate=24000" becomes "audio/wav". Without a semicolon the whole header
    // value is kept.
    std::string mime = "audio/mpeg";
    if (auto type = answer->header("Content-Type"); type && type->starts_with("audio/"))
        mime = std::string(hv::trim_unicode_space(type->substr(0, type->find(';'))));
    co_return Spoken{std::move(answer->body), std::move(mime)};
}

void add_speech_commands(CommandTable& table) {
    table.add("ai_transcribe", ai_transcribe);
    table.add("ai_speak", ai_speak);
}

}  // namespace hv::kiosk::ai
