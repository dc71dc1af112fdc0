#pragma once
// The outside services' keys: the protected file "ai-keys" in the application's data folder,
// filled from the environment by `save-ai-keys` and read once at every start. A key is never
// logged or printed; only whether it is there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hv/error.hpp"
#include "hv/kiosk/records/stored.hpp"
#include "hv/protect.hpp"

namespace hv::kiosk::ai {

inline constexpr std::string_view keys_file_name = "ai-keys";

// The environment variables of the four keys, in the order of Keys' members.
inline constexpr std::string_view anthropic_variable = "ANTHROPIC_API_KEY";
inline constexpr std::string_view openai_variable = "OPENAI_API_KEY";
inline constexpr std::string_view kakao_rest_variable = "KAKAO_REST_API_KEY";
inline constexpr std::string_view kakao_js_variable = "KAKAO_JS_API_KEY";

// The keys in `path`; never fails: a missing file gives no key silently, an unreadable one
// (read, unprotect or JSON) gives no key and one WARN. `storage` is whose protection is used.
Keys load_ai_keys(const std::filesystem::path& path);
Keys load_ai_keys(const std::filesystem::path& path, const hv::protect::ProtectedStorage& storage);

// Writes `keys` protected to `path` (mode 0600), creating its folder; a failed save leaves the
// previous file as it was.
Status save_ai_keys(const std::filesystem::path& path, const Keys& keys);
Status save_ai_keys(const std::filesystem::path& path, const Keys& keys, const hv::protect::ProtectedStorage& storage);

// The four variables, each through read_key_variable.
Keys keys_from_env();
// Field by field: the environment's key when present, else the stored one.
Keys merge_keys(const Keys& stored, const Keys& env);
// The variable trimmed of white space at both ends; none when unset, not UTF-8 or blank.
std::optional<std::string> read_key_variable(std::string_view name);

// Which keys are present, by their names in Keys ("anthropic, kakao_js"): what may be shown.
std::string present_key_names(const Keys& keys);

}  // namespace hv::kiosk::ai
