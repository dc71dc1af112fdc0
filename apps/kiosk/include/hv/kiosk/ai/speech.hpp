#pragma once
// Speech for the assistant: a resident's recorded words to text and an answer's text to
// sound, through the speech service (its transcription and speech endpoints) with the
// `openai` key. The pages carry the audio as base64 inside JSON.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/kiosk/command_table.hpp"
#include "hv/kiosk/shared.hpp"

namespace hv::kiosk::ai {

// The recording sent, and the sound taken back, at most.
inline constexpr std::size_t max_audio_in = 10u << 20;
inline constexpr std::size_t max_audio_out = 16u << 20;
// The speech service's own limit on the text it reads out.
inline constexpr std::size_t max_speech_chars = 4096;
// Either exchange, from sending to the last byte of its answer.
inline constexpr std::chrono::seconds speech_timeout{60};

// What the speech service hears in `audio` (the recording's bytes, of the type `mime`, such as
// "audio/webm;codecs=opus"). Refused before sending: no key ("OpenAI API 키가 없다"), no
// audio, more than max_audio_in, a type the service does not take.
boost::asio::awaitable<Result<std::string>> transcribe(Shared& shared, std::optional<std::string> key,
                                                       std::string audio, std::string mime);

struct Spoken {
    std::string audio;  // the bytes
    std::string mime;   // "audio/mpeg"
};
// `text` read out. Refused before sending: no key, a text that is blank or longer than
// max_speech_chars characters.
boost::asio::awaitable<Result<Spoken>> speak(Shared& shared, std::optional<std::string> key, std::string text);

// ai_transcribe {audio: base64, mime} → {text}; ai_speak {text} → {audio: base64, mime}.
void add_speech_commands(CommandTable& table);

}  // namespace hv::kiosk::ai
