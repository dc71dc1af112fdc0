#pragma once
// A media folder as the launcher leaves it, made by the tests: a two-style music catalog over
// WAV files written here and a video catalog over a VP8 WebM made with vpxenc.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "hv/testing/program.hpp"

namespace hv::kiosk::window_testing {

// `seconds` of a quiet 440 Hz tone, 8 kHz mono 16-bit PCM.
inline void write_wav(const std::filesystem::path& path, int seconds) {
    constexpr std::uint32_t rate = 8000;
    const std::uint32_t samples = rate * static_cast<std::uint32_t>(seconds);
    std::string bytes;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    const auto u16 = [&](std::uint16_t v) {
        bytes.push_back(static_cast<char>(v & 0xff));
        bytes.push_back(static_cast<char>(v >> 8));
    };
    bytes += "RIFF";
    u32(36 + samples * 2);
    bytes += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    bytes += "data";
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(2000 * std::sin(2 * M_PI * 440 * i / rate))));
    std::ofstream(path, std::ios::binary) << bytes;
}

// A 64x48 VP8 WebM of `seconds` at 10 frames a second, one flat red; the error text of a
// failed vpxenc, or empty.
inline std::string make_webm(const std::filesystem::path& path, int seconds) {
    constexpr int w = 64, h = 48;
    const std::filesystem::path raw = path.string() + ".y4m";
    {
        std::ofstream y4m(raw, std::ios::binary);
        y4m << "YUV4MPEG2 W64 H48 F10:1 Ip A1:1 C420jpeg\n";
        for (int f = 0; f < seconds * 10; ++f) {
            y4m << "FRAME\n";
            y4m << std::string(w * h, static_cast<char>(81)) << std::string(w * h / 4, static_cast<char>(90))
                << std::string(w * h / 4, static_cast<char>(240));
        }
    }
    auto ran = hv::testing::run("/usr/bin/vpxenc", {"--codec=vp8", "--good", "--cpu-used=16", "--target-bitrate=200",
                                                    "--quiet", "-o", path.string(), raw.string()});
    std::filesystem::remove(raw);
    if (ran.code != 0 || !std::filesystem::exists(path)) return "vpxenc 가 실패했다: " + ran.err;
    return {};
}

// The folder `dir` with "music" (styles calm and up: t1..t3 calm, t4 up, t3 similar to t4) and
// "video" (v1 바다, v2 숲); the vpxenc error, or empty.
inline std::string write_media_folder(const std::filesystem::path& dir, int track_seconds = 20) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "music");
    fs::create_directories(dir / "video");
    for (const char* t : {"t1", "t2", "t3", "t4"}) write_wav(dir / "music" / (std::string(t) + ".wav"), track_seconds);
    std::ofstream(dir / "music" / "catalog.json", std::ios::binary) << R"({"styles":[
 {"id":"calm","name":"잔잔한","description":"조용한 곡","videos":["v1"]},
 {"id":"up","name":"신나는","description":"빠른 곡"}],
 "tracks":[
 {"id":"t1","style":"calm","file":"t1.wav"},
 {"id":"t2","style":"calm","file":"t2.wav"},
 {"id":"t3","style":"calm","file":"t3.wav","similar":["t4"]},
 {"id":"t4","style":"up","file":"t4.wav"}]})";
    std::ofstream(dir / "video" / "catalog.json", std::ios::binary) << R"({"videos":[
 {"id":"v1","name":"바다","mood":"고요","file":"v1.webm"},
 {"id":"v2","name":"숲","mood":"맑음","file":"v2.webm"}]})";
    if (auto e = make_webm(dir / "video" / "v1.webm", 4); !e.empty()) return e;
    return make_webm(dir / "video" / "v2.webm", 4);
}

}  // namespace hv::kiosk::window_testing
