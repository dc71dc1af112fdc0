// The earlier lockdown's backup file: its reader, the conversion of its values and the one-time
// import of its originals.
#include "hv/agent/legacy.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/json/reader.hpp"
#include "hv/log.hpp"
#include "hv/platform/registry.hpp"
#include "hv/slots/folders.hpp"
#include "hv/text.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;

constexpr hv::log::Target log("hv_agent::settings");

// Stripped before parsing, as often as it is repeated at the start of the file.
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr const char* not_one_or_many = "data did not match any variant of untagged enum OneOrMany";

Error backup_type_error(const json::Value& v, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", json::unexpected_text(v), expected));
}

// A JSON integer that fits a signed 64-bit number.
std::optional<std::int64_t> signed_integer(const json::Value& v) {
    if (v.kind() == json::Kind::sint) return v.as_sint();
    // A larger unsigned number is refused here instead of wrapping round to a negative one.
    if (v.kind() == json::Kind::uint && v.as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.as_uint());
    return std::nullopt;
}

// 255 is the last value accepted; 256, a negative number or a number of another kind gives none.
std::optional<std::uint8_t> byte_of(const json::Value& v) {
    if (v.kind() == json::Kind::uint && v.as_uint() <= 255) return static_cast<std::uint8_t>(v.as_uint());
    return std::nullopt;
}

// Walks an object's members once, refusing a known key given twice and skipping unknown ones.
template <std::size_t N, class F>
Status read_object(const json::Value& v, std::string_view expected, const std::array<std::string_view, N>& keys,
                   F&& on_member) {
    if (!v.is_object()) return fail(backup_type_error(v, expected));
    std::array<bool, N> seen{};
    for (const json::Value& m : v.items()) {
        auto at = std::find(keys.begin(), keys.end(), m.key());
        if (at == keys.end()) continue;
        const auto i = static_cast<std::size_t>(at - keys.begin());
        if (seen[i]) return fail(fmt::format("duplicate field `{}`", m.key()));
        seen[i] = true;
        // The member is handed on by its index in keys, so the order of that array and the cases
        // in the callback must change together. Absent keys are not noticed here; callers that
        // require some keep their own record.
        HV_TRY_VOID(on_member(i, m));
    }
    return {};
}

Status text_member(const json::Value& m, std::string& out) {
    if (!m.is_string()) return fail(backup_type_error(m, "a string"));
    out = std::string(m.as_string());
    return {};
}

Error missing(std::string_view name) { return Error(fmt::format("missing field `{}`", name)); }

Result<LegacyRegistry> read_registry(const json::Value& v) {
    static constexpr std::array<std::string_view, 6> keys{"hive", "path", "name", "existed", "kind", "value"};
    LegacyRegistry out;
    // Only the first four keys are required, which is why they stand first in the array. An absent
    // or null kind or value is accepted.
    std::array<bool, 4> got{};
    // This view and the pointer below refer into the parsed document and are used only while it
    // lives; legacy_value makes the owned copy.
    std::optional<std::string_view> kind;
    const json::Value* value = nullptr;
    HV_TRY_VOID(read_object(v, "struct Registry", keys, [&](std::size_t i, const json::Value& m) -> Status {
        if (i < 4) got[i] = true;
        switch (i) {
            case 0: return text_member(m, out.hive);
            case 1: return text_member(m, out.path);
            case 2: return text_member(m, out.name);
            case 3:
                if (m.kind() != json::Kind::boolean) return fail(backup_type_error(m, "a boolean"));
                out.existed = m.as_bool();
                return {};
            case 4:
                if (m.is_null()) return {};
                if (!m.is_string()) return fail(backup_type_error(m, "a string"));
                kind = m.as_string();
                return {};
            default:
                if (!m.is_null()) value = &m;
                return {};
        }
    }));
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!got[i]) return fail(missing(keys[i]));
    // Converted after the walk because kind and value may come in either order. A kind that is not
    // known leaves the value empty and is no error here; the import decides what to do with it.
    out.value = legacy_value(kind, value);
    return out;
}

Result<LegacyPower> read_power(const json::Value& v) {
    static constexpr std::array<std::string_view, 4> keys{"sub", "setting", "ac", "dc"};
    LegacyPower out;
    std::array<bool, 4> got{};
    HV_TRY_VOID(read_object(v, "struct Power", keys, [&](std::size_t i, const json::Value& m) -> Status {
        got[i] = true;
        if (i == 0) return text_member(m, out.sub);
        if (i == 1) return text_member(m, out.setting);
        // Negative and very large numbers pass at this point; power_index brings them into range
        // during the import.
        auto n = signed_integer(m);
        if (!n) return fail(backup_type_error(m, "i64"));
        (i == 2 ? out.ac : out.dc) = *n;
        return {};
    }));
    for (std::size_t i = 0; i < got.size(); ++i)
        if (!got[i]) return fail(missing(keys[i]));
    return out;
}

// null: none; one entry; an array of entries, its nulls passed over.
template <class T, class Read>
Status read_one_or_many(const json::Value& v, std::vector<T>& out, Read&& read) {
    auto one = [&](const json::Value& e) -> Status {
        auto entry = read(e);
        // The entry's own error is dropped for the general message, and one bad entry fails the
        // whole list.
        if (!entry) return fail(not_one_or_many);
        out.push_back(std::move(*entry));
        return {};
    };
    if (v.is_null()) return {};
    if (v.is_object()) return one(v);
    if (!v.is_array()) return fail(not_one_or_many);
    for (const json::Value& e : v.items())
        if (!e.is_null()) HV_TRY_VOID(one(e));
    return {};
}

// A power index past 32 bits, or below 0, is taken as 0 ("never" for the idle time-outs).
std::uint32_t power_index(std::int64_t v) {
    // -1 and 4294967296 both become 0, while 4294967295 is still kept as it is.
    return v < 0 || v > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(v);
}

// Compares the kind of value only, not its content.
bool same_variant(const Value& a, const Value& b) { return a.index() == b.index(); }

void import_original(std::uint64_t& count, State& state, const Target& target, const std::optional<Value>& value) {
    auto row = managed_setting(target);
    // No value means the setting did not exist before, which is a valid original and needs no
    // check of its kind. A value must be of the kind the agent itself sets there: a text for a
    // setting the agent holds as a DWORD is passed over.
    if (!row || (value && (!row->desired || !same_variant(*value, *row->desired)))) {
        log.warn("예전 잠그기의 값이 에이전트가 거는 자리나 종류가 아니라 가져오지 않는다",
                 {{"target", target_display(target)}});
        return;
    }
    // The first original of a target wins. This keeps originals already in the state from being
    // replaced by the older file, and makes importing the same file again harmless: repeats are
    // neither added nor counted.
    if (std::any_of(state.originals.begin(), state.originals.end(),
                    [&](const Original& o) { return o.target == target; }))
        return;
    state.originals.push_back(Original{target, value});
    ++count;
}

}  // namespace

// None covers an absent kind or value, an unknown kind and a value that does not fit its kind.
// Callers cannot tell these apart.
std::optional<Value> legacy_value(std::optional<std::string_view> kind, const json::Value* value) {
    if (!kind || !value || value->is_null()) return std::nullopt;
    if (*kind == "DWord") {
        // The low 32 bits are kept, so a number written as signed regains its unsigned form: -1
        // becomes 4294967295.
        if (auto n = signed_integer(*value)) return DwordValue{static_cast<std::uint32_t>(*n)};
    } else if (*kind == "QWord") {
        // The same with 64 bits: -1 becomes 18446744073709551615. An unsigned number above the
        // signed range gives none.
        if (auto n = signed_integer(*value)) return QwordValue{static_cast<std::uint64_t>(*n)};
    } else if (*kind == "String") {
        if (value->is_string()) return StringValue{std::string(value->as_string())};
    } else if (*kind == "ExpandString") {
        if (value->is_string()) return ExpandStringValue{std::string(value->as_string())};
    } else if (*kind == "MultiString") {
        // A bare string is taken as a list of one text.
        if (value->is_string()) return MultiStringValue{{std::string(value->as_string())}};
        if (value->is_array()) {
            MultiStringValue out;
            for (const json::Value& e : value->items()) {
                // One element of another type drops the whole value, since a shortened list would
                // be a wrong original.
                if (!e.is_string()) return std::nullopt;
                out.texts.emplace_back(e.as_string());
            }
            return out;
        }
    } else if (*kind == "Binary") {
        // A bare number is taken as a single byte: 5 gives the data {5}. An array goes element by
        // element below, and an empty one gives empty data, not none.
        if (auto b = byte_of(*value)) return OtherValue{platform::reg_binary, {*b}};
        if (value->is_array()) {
            OtherValue out{platform::reg_binary, {}};
            for (const json::Value& e : value->items()) {
                auto b = byte_of(e);
                if (!b) return std::nullopt;
                out.data.push_back(*b);
            }
            return out;
        }
    }
    return std::nullopt;
}

Result<Backup> read_backup(std::string_view text) {
    auto doc = HV_TRY(json::parse(text, json::ParseOptions{.max_depth = 128}));
    // None of these keys is required: an absent one leaves its field empty, and an absent userSid
    // later counts as another account.
    static constexpr std::array<std::string_view, 3> keys{"userSid", "registry", "power"};
    Backup out;
    HV_TRY_VOID(read_object(doc.root, "struct Backup", keys, [&](std::size_t i, const json::Value& m) -> Status {
        switch (i) {
            case 0:
                if (m.is_null()) return {};
                if (!m.is_string()) return fail(backup_type_error(m, "a string"));
                out.user_sid = std::string(m.as_string());
                return {};
            case 1: return read_one_or_many(m, out.registry, read_registry);
            default: return read_one_or_many(m, out.power, read_power);
        }
    }));
    return out;
}

Result<LegacyImport> import_legacy_backup(State& state, std::string_view bytes, std::string_view kiosk_sid) {
    // Checked over all the bytes before anything is parsed, so invalid text leaves the state
    // untouched.
    if (!is_utf8(bytes)) return fail("UTF-8 이 아니다");
    while (bytes.starts_with(byte_order_mark)) bytes.remove_prefix(byte_order_mark.size());
    Backup backup = HV_TRY(with_context(read_backup(bytes), "해석하지 못했다"));
    LegacyImport result;
    result.same_account = backup.user_sid && *backup.user_sid == kiosk_sid;
    if (!result.same_account)
        log.warn("예전 잠그기는 다른 계정에 걸었다. PC 전체에 건 원래 값만 가져온다",
                 {{"legacy", backup.user_sid.value_or("")}, {"config", kiosk_sid}});
    for (const LegacyRegistry& e : backup.registry) {
        Hive hive;
        if (e.hive == "Machine") {
            hive = Hive::machine;
        } else if (e.hive == "User") {
            // A value of the user hive belongs to the account it was read from, so it must not
            // become the original of a different one. Machine values hold for either account.
            if (!result.same_account) continue;
            hive = Hive::user;
        } else {
            return fail("모르는 자리: " + e.hive);
        }
        std::optional<Value> value;
        if (e.existed) {
            // Skipped rather than stored without a value: that would record the setting as not
            // having existed, although it did.
            if (!e.value) {
                log.warn("예전 값의 종류를 몰라 가져오지 않는다", {{"path", e.path}, {"name", e.name}});
                continue;
            }
            value = e.value;
        }
        const Target target = RegistryTarget{hive, e.path, e.name};
        // Set only for a user setting the agent manages, so a file with machine values alone
        // leaves the account in the state as it was.
        if (hive == Hive::user && managed_setting(target)) state.user_sid = std::string(kiosk_sid);
        import_original(result.imported, state, target, value);
    }
    // Power settings belong to the whole PC and are taken whichever account the file names. Their
    // value is always present.
    for (const LegacyPower& e : backup.power)
        import_original(result.imported, state, PowerTarget{e.sub, e.setting},
                        Value(PowerValue{power_index(e.ac), power_index(e.dc)}));
    return result;
}

void import_legacy_lockdown(const fs::path& agent_folder, State& state, std::string_view kiosk_sid) {
    const fs::path file = agent_folder / legacy_backup_name;
    std::error_code ec;
    // symlink_status sees the link itself, so a link that leads nowhere still counts as present
    // and goes on to the trust check.
    if (!fs::exists(fs::symlink_status(file, ec))) return;
    const std::string from = file.string();
    if (auto why = slots::check_path_trust(file)) {
        log.error("예전 잠그기의 기록을 믿을 수 없어 가져오지 않는다", {{"why", *why}, {"from", from}});
        return;
    }
    auto bytes = read_file(file, hv::state_file_limit);
    // The file stays under its name, so the next start tries it again.
    if (!bytes) return;
    auto imported = import_legacy_backup(state, *bytes, kiosk_sid);
    if (!imported) {
        log.error("예전 잠그기의 원래 값을 읽지 못했다", {{"error", imported.error()}, {"from", from}});
        return;
    }
    // Saved before the file is renamed. In the other order a failed save would lose the originals,
    // since the next start would no longer find the file.
    if (auto saved = save_settings_state(agent_folder, state); !saved) {
        log.error("예전 잠그기의 원래 값을 적지 못했다. 다음에 켜질 때 다시 가져온다", {{"error", saved.error()}});
        return;
    }
    log.info("예전 잠그기의 원래 값을 가져왔다", {{"imported", imported->imported}, {"from", from}});
    // With another account the user values were passed over, so the file keeps its name and can
    // still be imported for its own account. A failed rename is ignored: the next import finds the
    // originals already in the state and adds nothing.
    if (imported->same_account) fs::rename(file, agent_folder / legacy_imported_name, ec);
}

}  // namespace hv::agent
