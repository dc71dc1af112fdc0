/*
 * Keeps the service keys in one protected file and picks them up from the environment. Saving
 * turns the keys into JSON, seals that and writes it atomically; loading runs the same steps
 * backwards. The overloads without a storage argument use a default ProtectedStorage. Loading
 * reports no error to its caller, while saving returns one. merge_keys combines the two sources
 * key by key.
 */
#include "hv/kiosk/ai/keys.hpp"

#include <cstdlib>
#include <span>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/log.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::ai {
namespace {

constexpr hv::log::Target keys_log("hv_kiosk::ai::keys");

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Result<Keys> read_stored(const std::filesystem::path& path, const hv::protect::ProtectedStorage& storage) {
    auto content = hv::read_file(path, hv::state_file_limit);
    if (!content) return fail(std::move(content.error()).context(fmt::format("{} 를 읽지 못했다", path.string())));
    auto plain = HV_TRY(storage.unprotect_bytes(bytes_of(*content)));
    // Only a view into `plain`, which must stay alive until read_keys has returned.
    const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    auto keys = read_keys(text);
    if (!keys) return fail(std::move(keys.error()).context("내용을 해석하지 못했다"));
    return std::move(*keys);
}

}  // namespace

Keys load_ai_keys(const std::filesystem::path& path) { return load_ai_keys(path, hv::protect::ProtectedStorage()); }

Keys load_ai_keys(const std::filesystem::path& path, const hv::protect::ProtectedStorage& storage) {
    // Attributes that cannot be read (no such file, a folder we may not look into): no keys yet.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return {};
    auto keys = read_stored(path, storage);
    // A file that exists but cannot be read, unsealed or parsed is logged and then treated like a
    // missing one, so the caller gets empty keys in both cases.
    if (!keys) {
        keys_log.warn("AI 서비스 키를 읽지 못했다", {{"error", keys.error()}});
        return {};
    }
    return std::move(*keys);
}

Status save_ai_keys(const std::filesystem::path& path, const Keys& keys) {
    return save_ai_keys(path, keys, hv::protect::ProtectedStorage());
}

Status save_ai_keys(const std::filesystem::path& path, const Keys& keys, const hv::protect::ProtectedStorage& storage) {
    const std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent path and is refused before anything is created.
    if (folder.empty()) return fail("파일 경로에 폴더가 없다");
    // The data folder holds the keys and the login: its own account's only, whatever the umask.
    if (const auto ec = hv::create_folders(folder, hv::private_folder_mode))
        return fail(hv::os_error(ec).context(fmt::format("{} 폴더를 만들지 못했다", folder.string())));
    std::string text;
    // A failure to write the keys as JSON counts as a programming error, so it leaves as
    // logic_error and not as a Status.
    try {
        text = write_keys(keys);
    } catch (const std::exception&) {
        throw std::logic_error("Keys 는 항상 JSON 으로 바뀐다");
    }
    // Sealed in memory first, so the file writer is handed only the protected bytes and not the
    // JSON.
    auto sealed = HV_TRY(storage.protect_bytes(bytes_of(text)));
    const std::string_view content(reinterpret_cast<const char*>(sealed.data()), sealed.size());
    auto written = hv::write_file_atomic(path, content, {.mode = 0600});
    if (!written) {
        auto& failure = written.error();
        // A failed write names the file that was being written, as the writer reports it; a
        // failure at another step is told as not reaching `path`.
        if (failure.step == hv::WriteStep::write)
            return fail(std::move(failure.cause).context(fmt::format("{} 를 쓰지 못했다", failure.file.string())));
        return fail(std::move(failure.cause).context(fmt::format("{} 로 옮기지 못했다", path.string())));
    }
    return {};
}

// Unset, not valid UTF-8 and blank all count as no key. Space around the value is cut, so " abc "
// gives "abc". The name is copied because getenv needs a terminated string.
std::optional<std::string> read_key_variable(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    const std::string_view text(value);
    if (!hv::is_utf8(text)) return std::nullopt;
    const std::string_view trimmed = hv::trim_unicode_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

Keys keys_from_env() {
    // The values are matched to the members by position, and all have the same type, so a swapped
    // pair would still compile.
    return Keys{read_key_variable(anthropic_variable), read_key_variable(openai_variable),
                read_key_variable(kakao_rest_variable), read_key_variable(kakao_js_variable)};
}

// The environment wins for each key it holds; an absent one leaves the stored key in place, so
// merging cannot remove a key. Stored anthropic A and openai B with openai C in the environment
// give A and C.
Keys merge_keys(const Keys& stored, const Keys& env) {
    const auto pick = [](const std::optional<std::string>& e, const std::optional<std::string>& s) {
        return e ? e : s;
    };
    return Keys{pick(env.anthropic, stored.anthropic), pick(env.openai, stored.openai),
                pick(env.kakao_rest, stored.kakao_rest), pick(env.kakao_js, stored.kakao_js)};
}

// Lists names and not values, so the result can be printed: with anthropic and kakao_js set it is
// "anthropic, kakao_js", and with no keys it is empty.
std::string present_key_names(const Keys& keys) {
    std::string out;
    const auto add = [&](std::string_view name, const std::optional<std::string>& key) {
        if (!key) return;
        if (!out.empty()) out += ", ";
        out += name;
    };
    add("anthropic", keys.anthropic);
    add("openai", keys.openai);
    add("kakao_rest", keys.kakao_rest);
    add("kakao_js", keys.kakao_js);
    return out;
}

}  // namespace hv::kiosk::ai
