/*
 * Decides which relative paths a release or a media manifest may name. Release paths are held to a
 * small ASCII set, while media paths may use Unicode except for what Windows refuses. Both are
 * split by for_each_part and judged part by part; check_entries then looks at a whole media list
 * for clashes that no single path can show.
 */
#include "hv/release/paths.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "hv/release/manifest.hpp"
#include "hv/text.hpp"
#include "text.hpp"

namespace hv::release {
namespace {

// Counted in bytes for release paths, which are ASCII anyway, and in Unicode scalar values for
// media paths.
constexpr std::size_t max_path = 200;

// Empty parts are handed to `f` too: `/a` gives "" and "a", `a/` gives "a" and "". Since both part
// checks refuse an empty part, leading, trailing and doubled slashes are refused without a test of
// their own.
template <class F>
bool for_each_part(std::string_view path, F&& f) {
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!f(part)) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool release_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool file_part_ok(std::string_view part) {
    // release_char allows dots, so without this test `..` would pass and a joined path could climb
    // out of its folder.
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
        if (!release_char(c)) return false;
    return true;
}

bool forbidden_in_media(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|': return true;
        default: return false;
    }
}

// Names Windows opens as devices whatever folder or extension they stand with.
constexpr std::array<std::string_view, 32> reserved_names = {
    "con",  "prn",  "aux",  "nul",  "conin$", "conout$",   "com0",      "com1",      "com2",      "com3",      "com4",
    "com5", "com6", "com7", "com8", "com9",   "com\u00b9", "com\u00b2", "com\u00b3", "lpt0",      "lpt1",      "lpt2",
    "lpt3", "lpt4", "lpt5", "lpt6", "lpt7",   "lpt8",      "lpt9",      "lpt\u00b9", "lpt\u00b2", "lpt\u00b3",
};

bool reserved_stem(std::string_view part) {
    // Only the text before the first dot counts, without spaces at its end: `NUL .txt` becomes
    // `nul` and is refused, `console.txt` becomes `console` and passes.
    std::string stem(hv::trim_unicode_space_end(part.substr(0, part.find('.'))));
    for (char& c : stem)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto name : reserved_names)
        if (stem == name) return true;
    return false;
}

bool media_part_ok(std::string_view part) {
    // The leading-dot test also covers `.` and `..`.
    if (part.empty() || part.front() == '.') return false;
    char32_t last = 0;
    std::size_t pos = 0;
    while (pos < part.size()) {
        auto c = detail::next_scalar(part, pos);
        if (!c || forbidden_in_media(*c)) return false;
        last = *c;
    }
    // Windows drops a space or dot at the end of a name, so two different paths could reach one
    // file.
    if (last == ' ' || last == '.') return false;
    return !reserved_stem(part);
}

bool lower_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

PathCheck check_file_path(std::string_view path) {
    if (path.empty() || path.size() > max_path || !for_each_part(path, file_part_ok))
        return std::unexpected(RefusedPath{path});
    return path;
}

PathCheck check_media_path(std::string_view path) {
    std::size_t chars = 0;
    std::size_t pos = 0;
    // Counts scalar values, not bytes: 200 three-byte Hangul syllables are 600 bytes and still
    // fit. Malformed UTF-8 is refused here.
    while (pos < path.size()) {
        if (!detail::next_scalar(path, pos)) return std::unexpected(RefusedPath{path});
        ++chars;
    }
    if (chars > max_path) return std::unexpected(RefusedPath{path});
    std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::unexpected(RefusedPath{path});
    std::string_view first = path.substr(0, slash);
    if (first != "music" && first != "video") return std::unexpected(RefusedPath{path});
    if (!for_each_part(path, media_part_ok)) return std::unexpected(RefusedPath{path});
    return path;
}

std::string file_path_refusal(std::string_view path) {
    return fmt::format("릴리스 안의 파일 경로로 쓸 수 없다: {}", path);
}

std::string media_path_refusal(std::string_view path) {
    return fmt::format(
        "미디어 파일 경로로 쓸 수 없다: {} (music/ 이나 video/ 아래, `.` 으로 시작하지 않는 이름, "
        "Windows 가 받는 글자, 200자까지)",
        path);
}

Status check_entries(std::span<const MediaEntry> entries) {
    std::set<std::string> keys;
    for (const auto& e : entries) {
        if (!lower_hex_digest(e.sha256)) return fail(fmt::format("해시의 꼴이 아니다: {} ({})", e.sha256, e.path));
        // Keys are lower-cased, so `music/A.ogg` and `music/a.ogg` clash as they would on a file
        // system that ignores case.
        if (!keys.insert(detail::unicode_lower(e.path)).second)
            return fail(fmt::format("같은 자리의 파일이 둘이다: {}", e.path));
    }
    // A second pass, because a file may be listed after the paths that use it as a folder. With
    // `music/a` and `music/a/b.ogg`, the second yields the prefixes `music` and `music/a`, and the
    // latter is a key.
    for (const auto& e : entries) {
        std::string key = detail::unicode_lower(e.path);
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            std::string folder = key.substr(0, slash);
            if (keys.contains(folder)) return fail(fmt::format("파일이면서 폴더인 경로가 있다: {}", folder));
        }
    }
    return {};
}

}  // namespace hv::release
