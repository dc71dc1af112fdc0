// The speech commands against a stand-in speech service on loopback: the multipart upload and
// the speech request as sent, the answers for the page, and every refusal that sends nothing.
#include "hv/kiosk/ai/speech.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ai_support.hpp"
#include "hv/base64.hpp"
#include "hv/http/multipart.hpp"
#include "hv/json/writer.hpp"

namespace hv::kiosk::ai {
namespace {

using hv::kiosk::testing::answer;
using hv::testing::HttpStub;
using namespace std::string_literals;

// A short mono 16-bit PCM recording of silence, its header written out field by field.
std::string wav_bytes(std::uint32_t samples) {
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        // RIFF numbers are stored with the lowest byte first, so the shift grows by eight bits
        // with each byte. 3236 is 0x0CA4 and gives A4 0C 00 00.
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto u16 = [&](std::uint16_t v) {
        out += static_cast<char>(v & 0xff);
        out += static_cast<char>(v >> 8);
    };
    // Two bytes for each 16-bit mono sample: 1600 samples make 3200 bytes of sound.
    const std::uint32_t data = samples * 2;
    out += "RIFF";
    // The RIFF size leaves out its own first eight bytes. The rest of the 44-byte header is 36, so
    // 3200 bytes of sound give 3236.
    u32(36 + data);
    out += "WAVEfmt ";
    // The length of the format fields that follow, up to the "data" mark.
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    // 16000 samples a second at 2 bytes each make 32000 bytes a second. The next two fields repeat
    // this as 2 bytes a frame and 16 bits a sample, so the four have to change together.
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out += "data";
    u32(data);
    out.append(data, '\0');
    return out;
}

// The writer escapes the values, so quotes and line breaks can be passed as they are. It writes
// strings alone, so a case with a number has to spell out its JSON by hand.
std::string args_json(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    hv::json::Writer w;
    w.begin_object();
    for (const auto& [k, v] : members) {
        w.key(k);
        w.string(v);
    }
    w.end_object();
    return w.take();
}

struct Speech : hv::kiosk::testing::AiFixture {};

TEST_F(Speech, TranscriptionUploadsTheRecordingAsAFormAndGivesTheText) {
    stub.script("/v1/audio/transcriptions", answer(200, "OK", R"({"text":"불 꺼 줘","usage":{"seconds":2}})"));
    const std::string wav = wav_bytes(1600);
    auto got = run("ai_transcribe", args_json({{"audio", hv::base64_encode(wav)}, {"mime", "audio/wav"}}));
    ASSERT_TRUE(got) << got.error().text();
    // Just the text is passed on to the page; the usage the service reported is dropped.
    EXPECT_EQ(*got, R"({"text":"불 꺼 줘"})");

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/audio/transcriptions");
    EXPECT_EQ(r.header("authorization"), "Bearer sk-openai-test-key");
    const std::string type = r.header("content-type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(type.starts_with(prefix)) << type;
    // The boundary is not fixed, so it is read from the header and the expected body is built
    // around it.
    const std::string boundary = type.substr(prefix.size());
    // The whole body is compared byte for byte: the order of the parts, the CRLF line ends, the
    // raw recording in place of its base64, and the closing boundary with two more dashes.
    EXPECT_EQ(r.body, "--" + boundary +
                          "\r\n"
                          "Content-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
                          "Content-Type: audio/wav\r\n\r\n" +
                          wav + "\r\n--" + boundary +
                          "\r\n"
                          "Content-Disposition: form-data; name=\"model\"\r\n\r\n"
                          "gpt-4o-mini-transcribe\r\n--" +
                          boundary +
                          "\r\n"
                          "Content-Disposition: form-data; name=\"language\"\r\n\r\n"
                          "ko\r\n--" +
                          boundary +
                          "\r\n"
                          "Content-Disposition: form-data; name=\"response_format\"\r\n\r\n"
                          "json\r\n--" +
                          boundary + "--\r\n");
}

TEST_F(Speech, TheRecordingsTypeNamesItsFile) {
    stub.script("/v1/audio/transcriptions", answer(200, "OK", R"({"text":"네"})"));
    // The file name follows the type before any ';', with or without a space after it, while the
    // part's Content-Type keeps the full text, codecs included.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"audio/webm;codecs=opus", "speech.webm"},
        {"audio/ogg; codecs=opus", "speech.ogg"},
        {"audio/mp4", "speech.m4a"},
        {"audio/mpeg", "speech.mp3"},
        {"audio/x-wav", "speech.wav"},
    };
    for (const auto& [mime, file] : cases) {
        stub.clear_requests();
        // "abc" is no real recording: the name comes from the stated type, and the bytes are not
        // examined.
        auto got = run("ai_transcribe", args_json({{"audio", hv::base64_encode("abc")}, {"mime", mime}}));
        ASSERT_TRUE(got) << got.error().text();
        const auto requests = stub.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_NE(requests[0].body.find(fmt::format("filename=\"{}\"\r\nContent-Type: {}\r\n", file, mime)),
                  std::string::npos)
            << mime;
    }
}

TEST_F(Speech, ARefusedTranscriptionIsTheServicesWords) {
    stub.script(
        "/v1/audio/transcriptions",
        answer(
            401, "Unauthorized",
            R"({"error":{"message":"Incorrect API key provided: sk-open***-key.","type":"invalid_request_error"}})"));
    // The service's message is appended after the status as it came, so its reason reaches the
    // page.
    EXPECT_EQ(
        error_of("ai_transcribe", args_json({{"audio", hv::base64_encode(wav_bytes(10))}, {"mime", "audio/wav"}})),
        "OpenAI 받아쓰기 가 요청을 받지 않았다(401 Unauthorized): Incorrect API key provided: sk-open***-key.");
    // A 200 without a "text" member is an error and not an empty transcript.
    stub.script("/v1/audio/transcriptions", answer(200, "OK", R"({"txt":"?"})"));
    EXPECT_EQ(error_of("ai_transcribe", args_json({{"audio", hv::base64_encode("abc")}, {"mime", "audio/wav"}})),
              "OpenAI 받아쓰기 의 답을 해석하지 못했다: 답에 \"text\" 가 없다");
}

TEST_F(Speech, BadInputIsRefusedBeforeAnythingIsSent) {
    // 11 MiB is 11534336 bytes, above the limit of 10485760 once decoded.
    const std::string eleven_mib = hv::base64_encode(std::string(11u << 20, 'x'));
    struct Case {
        std::string command;
        std::string args;
        std::string text;
    };
    // Each input has its own text. "QUJD\nRA==" would be "ABCD" without its line break, and the
    // break alone gets it refused. A text of just spaces and line breaks counts as empty, and 4097
    // characters are one too many.
    const Case cases[] = {
        {"ai_transcribe", args_json({{"audio", eleven_mib}, {"mime", "audio/wav"}}),
         "녹음이 너무 크다(최대 10485760바이트)"},
        {"ai_transcribe", args_json({{"audio", "not base64!"}, {"mime", "audio/wav"}}),
         "녹음이 base64 로 적혀 있지 않다"},
        {"ai_transcribe", args_json({{"audio", "QUJD\nRA=="}, {"mime", "audio/wav"}}),
         "녹음이 base64 로 적혀 있지 않다"},
        {"ai_transcribe", args_json({{"audio", ""}, {"mime", "audio/wav"}}), "녹음이 비어 있다"},
        {"ai_transcribe", args_json({{"audio", "QUJD"}, {"mime", "text/plain"}}),
         "받아쓸 수 없는 녹음 형식이다: \"text/plain\""},
        {"ai_transcribe", args_json({{"audio", "QUJD"}}), "command ai_transcribe missing required key mime"},
        {"ai_transcribe", R"({"audio":5,"mime":"audio/wav"})",
         "invalid args `audio` for command `ai_transcribe`: invalid type: integer `5`, expected a string"},
        {"ai_speak", args_json({{"text", " \n\t"}}), "읽어 줄 글이 비어 있다"},
        {"ai_speak", args_json({{"text", std::string(4097, 'a')}}), "읽어 줄 글이 너무 길다(최대 4096자)"},
        {"ai_speak", "{}", "command ai_speak missing required key text"},
    };
    // The case is named by its first 80 characters, which keeps the millions of the oversized
    // recording out of a failure message.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.text) << c.args.substr(0, 80);
    // Checked once after the loop: had any case sent a request, it would still be recorded here.
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Speech, TheRecordingsBoundIsTenMebibytesExactly) {
    stub.script("/v1/audio/transcriptions", answer(200, "OK", R"({"text":"긴 말"})"));
    // Calls transcribe directly with raw bytes, so the limit is tested to the byte without base64
    // in between.
    std::string audio(max_audio_in + 1, 'x');
    auto over = run_on_loop(transcribe(shared, shared.keys.openai, audio, "audio/wav"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "녹음이 너무 크다(최대 10485760바이트)");
    EXPECT_TRUE(stub.requests().empty());
    // One byte less is exactly the limit, which is accepted, so the bound itself is allowed.
    audio.pop_back();
    auto at = run_on_loop(transcribe(shared, shared.keys.openai, audio, "audio/wav"));
    ASSERT_TRUE(at) << at.error().text();
    EXPECT_EQ(*at, "긴 말");
}

TEST_F(Speech, WithoutTheKeyNothingIsSent) {
    shared.keys.openai.reset();
    EXPECT_EQ(error_of("ai_transcribe", args_json({{"audio", "QUJD"}, {"mime", "audio/wav"}})), "OpenAI API 키가 없다");
    // The audio is invalid too, but the missing key is reported, so the key is checked before the
    // recording is decoded.
    EXPECT_EQ(error_of("ai_transcribe", args_json({{"audio", "not base64"}, {"mime", "audio/wav"}})),
              "OpenAI API 키가 없다");
    EXPECT_EQ(error_of("ai_speak", args_json({{"text", "안녕하세요"}})), "OpenAI API 키가 없다");
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(Speech, SpeechSendsTheTextAndGivesTheSoundInBase64) {
    // The s suffix keeps the zero bytes. As a plain C string the header would end at the first of
    // them, after four bytes. Neither these zeros nor the 0xfb bytes could go into JSON unchanged,
    // hence the base64.
    std::string mp3 = "ID3\x04\0\0\0\0\0\0"s + std::string(3000, '\xfb');
    HttpStub::Answer sound = answer(200, "OK", mp3, "audio/mpeg");
    stub.script("/v1/audio/speech", sound);
    auto got = run("ai_speak", args_json({{"text", "거실 불을 켰어요 \"지금\""}}));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, R"({"audio":")" + hv::base64_encode(mp3) + R"(","mime":"audio/mpeg"})");
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/audio/speech");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-openai-test-key");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The quotes in the text are escaped again in the request, so the service reads the same words
    // the page sent.
    EXPECT_EQ(
        requests[0].body,
        R"({"model":"gpt-4o-mini-tts","input":"거실 불을 켰어요 \"지금\"","voice":"nova","response_format":"mp3"})");
}

TEST_F(Speech, ARefusedOrOversizedSpeechIsAnError) {
    stub.script("/v1/audio/speech", answer(401, "Unauthorized", R"({"error":{"message":"bad key"}})"));
    EXPECT_EQ(error_of("ai_speak", args_json({{"text", "네"}})),
              "OpenAI 읽어 주기 가 요청을 받지 않았다(401 Unauthorized): bad key");
    // One byte over the limit of 16777216, which is 16 MiB. The reply is refused and not cut
    // short, since half a sound file would be of little use.
    stub.script("/v1/audio/speech", answer(200, "OK", std::string(max_audio_out + 1, 'a'), "audio/mpeg"));
    const std::string big = error_of("ai_speak", args_json({{"text", "네"}}));
    EXPECT_TRUE(big.starts_with("OpenAI 읽어 주기 의 답을 해석하지 못했다: 답의 본문이 한도(16777216바이트)")) << big;
    // An empty body with status 200 is an error, so the page does not get a sound with nothing in
    // it.
    stub.script("/v1/audio/speech", answer(200, "OK", "", "audio/mpeg"));
    EXPECT_EQ(error_of("ai_speak", args_json({{"text", "네"}})),
              "OpenAI 읽어 주기 의 답을 해석하지 못했다: 소리가 비어 있다");
}

}  // namespace
}  // namespace hv::kiosk::ai
