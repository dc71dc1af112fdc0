/*
 * Reads, writes and removes single Windows settings, each named by a Target: registry values,
 * power timeouts, the time zone and the stored automatic logon password. KioskUser visits the
 * target's variant and goes to the registry, the power schemes, the LSA store or tzutil.exe; a
 * setting that does not exist reads as an empty optional, not as an error. Per-user registry
 * targets live under HKEY_USERS and the account's SID, so that hive has to be loaded before they
 * are used, and a hive loaded here is unloaded through a stored callback. The free functions
 * convert between registry bytes, Values and UTF-8, and run system programs under a time limit.
 */
#include "hv/agent/machine.hpp"

#include <string.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "hv/fd.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"
#include "hv/platform/lsa.hpp"
#include "hv/platform/power.hpp"
#include "hv/platform/process.hpp"
#include "hv/text.hpp"

namespace hv::agent {
namespace {

namespace pf = hv::platform;

constexpr hv::log::Target log("hv_agent::machine");
// The LSA secret Windows uses for automatic logon. Reading, storing and removing must share this
// one name.
constexpr std::string_view secret_name = "DefaultPassword";
constexpr std::string_view profile_list = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

bool is_code(const Error& e, std::uint32_t code) { return pf::windows_code(e) == code; }

// Appends the lowest byte first, whatever the host's byte order: 0x1234 in 2 bytes is stored as 34
// 12.
void push_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Each byte is widened to 64 bits before the shift, since shifting a promoted int by 32 or more is
// undefined. Callers pass 4 or 8 bytes; more than 8 would shift too far.
std::uint64_t read_le(std::span<const std::uint8_t> data) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < data.size(); ++i) v |= std::uint64_t{data[i]} << (8 * i);
    return v;
}

// An odd byte at the end is dropped: 5 bytes give 2 units.
std::u16string units_of(std::span<const std::uint8_t> data) {
    std::u16string units(data.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    return units;
}

void push_units(std::vector<std::uint8_t>& out, std::u16string_view units) {
    for (char16_t u : units) push_le(out, u, 2);
}

// Picks 1 to 4 bytes by the size of the code point: U+AC00 falls in the third branch and becomes
// EA B0 80. It does not check for surrogates, so callers must replace them first.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// For messages alone: nothing is quoted, so the result must not be run as a command line.
std::string join_args(std::string_view program, const std::vector<std::string>& args) {
    std::string out(program);
    for (const auto& a : args) out += " " + a;
    return out;
}

Error refused_write(const Target& t, const Value& v) {
    return Error(fmt::format("{} 에 {} 를 쓸 수 없다", target_display(t), value_display(v)));
}

// Both views point into the static table of power_setting_guid, so a PowerPlace can be copied and
// returned freely.
struct PowerPlace {
    std::string_view sub;
    std::string_view setting;
};

Result<PowerPlace> power_place(const PowerTarget& t) {
    auto sub = HV_TRY(power_setting_guid(t.sub));
    auto setting = HV_TRY(power_setting_guid(t.setting));
    return PowerPlace{sub, setting};
}

// Reads the mains and battery values of the active scheme as one pair. There is no half result: if
// either is missing, the whole setting counts as absent.
Result<std::optional<Value>> read_power(const pf::SimRoot& sim, const PowerTarget& t) {
    auto place = HV_TRY(power_place(t));
    pf::PowerSchemes power(sim);
    auto scheme = HV_TRY(with_context(power.active_scheme(), "지금 쓰는 전원 계획을 읽지 못했다"));
    auto ac = power.read_ac(scheme, place.sub, place.setting);
    auto dc = power.read_dc(scheme, place.sub, place.setting);
    // Tested before the other errors, so a missing value on one side gives "absent" even if the
    // other side failed for a different reason.
    if ((!ac && is_code(ac.error(), pf::error_file_not_found)) ||
        (!dc && is_code(dc.error(), pf::error_file_not_found)))
        return std::optional<Value>();
    if (!ac) return fail(std::move(ac).error().context("전원 연결일 때의 값을 읽지 못했다"));
    if (!dc) return fail(std::move(dc).error().context("배터리일 때의 값을 읽지 못했다"));
    return std::optional<Value>(PowerValue{*ac, *dc});
}

// Writes mains, then battery, then activates the scheme. The steps are not undone: if the battery
// write fails, the mains value stays written.
Status write_power(const pf::SimRoot& sim, const PowerTarget& t, const PowerValue& v) {
    auto place = HV_TRY(power_place(t));
    pf::PowerSchemes power(sim);
    auto scheme = HV_TRY(with_context(power.active_scheme(), "지금 쓰는 전원 계획을 읽지 못했다"));
    if (auto r = power.write_ac(scheme, place.sub, place.setting, v.ac); !r)
        return fail(std::move(r).error().context("전원 연결일 때의 값을 쓰지 못했다"));
    if (auto r = power.write_dc(scheme, place.sub, place.setting, v.dc); !r)
        return fail(std::move(r).error().context("배터리일 때의 값을 쓰지 못했다"));
    // The scheme is already the active one; setting it again makes Windows apply the values just
    // written.
    if (auto r = power.set_active(scheme); !r)
        return fail(std::move(r).error().context("전원 계획을 다시 적용하지 못했다"));
    return {};
}

Result<pf::LsaPolicy> open_lsa(const pf::SimRoot& sim) {
    return with_context(pf::LsaPolicy::open(sim), "LSA 를 열지 못했다. 관리자 권한이 있어야 한다");
}

// Tells whether a password is stored, not what it is: the result is a PresentValue, or empty when
// the secret does not exist.
Result<std::optional<Value>> read_logon_password(const pf::SimRoot& sim) {
    auto policy = HV_TRY(open_lsa(sim));
    auto secret = policy.retrieve(secret_name);
    if (!secret) {
        if (is_code(secret.error(), pf::error_file_not_found)) return std::optional<Value>();
        return fail(std::move(secret).error().context("자동 로그인 암호가 있는지 보지 못했다"));
    }
    // Never looked at: wiped before it is freed.
    if (!secret->empty()) explicit_bzero(secret->data(), secret->size() * sizeof(char16_t));
    return std::optional<Value>(PresentValue{});
}

// A secret that is already gone counts as removed, so calling this twice succeeds.
Status remove_logon_password(const pf::SimRoot& sim) {
    auto policy = HV_TRY(open_lsa(sim));
    auto r = policy.remove(secret_name);
    if (!r && !is_code(r.error(), pf::error_file_not_found))
        return fail(std::move(r).error().context("자동 로그인 암호를 지우지 못했다"));
    return {};
}

// tzutil /g prints the zone's name; trimming drops surrounding blanks and line ends, so the name
// can be compared and passed back to /s.
Result<std::optional<Value>> read_time_zone(const MachineSeams& seams) {
    auto out = HV_TRY(run_system_program(seams.sim.system_dir, "tzutil.exe", {"/g"}, seams.program_limit));
    return std::optional<Value>(TimeZoneValue{std::string(trim_unicode_space(out))});
}

// The one reader of a system program's output; it may outlive the run when a grandchild
// keeps the pipe open, so what it fills is shared.
struct OutputReader {
    // Guards the two fields below, which the reader thread fills and run_system_program reads.
    std::mutex mu;
    std::string bytes;
    bool failed = false;
};

}  // namespace

// Copies the text, because getenv's storage can change later. An unset variable gives nullopt, a
// set but empty one gives an empty string.
std::optional<std::string> MachineSeams::default_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

void MachineSeams::default_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// The exchange leaves the source without a callback, so just one object is responsible for
// unloading the hive.
KioskUser::KioskUser(KioskUser&& other) noexcept
    : sid_(std::move(other.sid_)), seams_(std::move(other.seams_)), unload_(std::exchange(other.unload_, nullptr)) {}

KioskUser& KioskUser::operator=(KioskUser&& other) noexcept {
    if (this != &other) {
        // Must come before sid_ is replaced: the callback is handed sid_, and with the new one it
        // would unload the wrong hive.
        release_hive();
        sid_ = std::move(other.sid_);
        seams_ = std::move(other.seams_);
        unload_ = std::exchange(other.unload_, nullptr);
    }
    return *this;
}

// The callback is cleared before it runs, so a second call does nothing.
void KioskUser::release_hive() {
    if (auto unload = std::exchange(unload_, nullptr)) unload(sid_);
}

// Checks the characters, not whether the account exists: after "S-1-" come just digits and dashes.
// That keeps a backslash out, which would otherwise lead to a different registry key.
bool sid_is_valid(std::string_view sid) {
    if (sid.size() < 4 || sid.substr(0, 4) != "S-1-") return false;
    for (char c : sid.substr(4))
        if (!(c == '-' || (c >= '0' && c <= '9'))) return false;
    return true;
}

Status KioskUser::checked_sid() const {
    // The SID may come from settings.json; it must not reach a key path as anything else.
    if (!sid_is_valid(sid_)) return fail(fmt::format("계정의 SID 가 이상하다: {}", hv::quoted_form(sid_)));
    return {};
}

// Machine targets need no SID. For a user target, SID S-1-5-21-7 and path Software\X give
// S-1-5-21-7\Software\X under HKEY_USERS.
Result<std::pair<pf::RegRoot, std::string>> KioskUser::registry_place(const RegistryTarget& t) const {
    if (t.hive == Hive::machine) return std::pair{pf::RegRoot::local_machine, t.path};
    HV_TRY_VOID(checked_sid());
    return std::pair{pf::RegRoot::users, sid_ + "\\" + t.path};
}

// The hive is present if the key named after the SID opens. A missing key means false; other
// failures are returned as errors.
Result<bool> KioskUser::user_hive_present() {
    HV_TRY_VOID(checked_sid());
    auto r = pf::Registry(seams_.sim).open_key(pf::RegRoot::users, sid_);
    if (r) return true;
    if (is_code(r.error(), pf::error_file_not_found)) return false;
    return fail(std::move(r).error().context(fmt::format("{} 를 열지 못했다", sid_)));
}

// Makes the account's settings reachable while it is not logged on: finds its profile folder
// through the SID, turns on the needed privileges, loads NTUSER.DAT under the SID and registers
// the unloading.
Status KioskUser::load_user_hive() {
    HV_TRY_VOID(checked_sid());
    pf::Registry reg(seams_.sim);
    // Logged on, or loaded by someone else: nothing to load, nothing to unload later. Only a
    // missing key goes on.
    if (auto r = reg.open_key(pf::RegRoot::users, sid_); r || !is_code(r.error(), pf::error_file_not_found)) return {};
    // Windows keeps one key per profile here, named by SID. Opening it first lets a missing
    // account be told apart from a profile with no folder written down.
    std::string list_key = std::string(profile_list) + sid_;
    if (auto r = reg.open_key(pf::RegRoot::local_machine, list_key); !r) {
        if (is_code(r.error(), pf::error_file_not_found))
            return fail(fmt::format("계정({})의 사용자 폴더를 찾지 못했다. 지워진 계정일 수 있다", sid_));
        return fail(std::move(r).error().context(fmt::format("{} 를 열지 못했다", list_key)));
    }
    auto data = reg.query_value(pf::RegRoot::local_machine, list_key, "ProfileImagePath");
    // A missing value goes on to the clearer message about the folder below; other errors end
    // here.
    if (!data && !is_code(data.error(), pf::error_file_not_found)) return fail(std::move(data).error());
    std::optional<std::string> folder;
    if (data) {
        Value v = value_from_registry(data->type, data->data);
        // Either string type will do. With another type, folder stays empty and the load is
        // refused.
        if (auto* s = std::get_if<StringValue>(&v)) folder = s->text;
        if (auto* s = std::get_if<ExpandStringValue>(&v)) folder = s->text;
    }
    if (!folder) return fail(fmt::format("계정({})의 사용자 폴더가 적혀 있지 않다", sid_));
    constexpr std::string_view drive_var = "%SystemDrive%";
    // The registry text arrives unexpanded, so a leading variable is replaced here:
    // %SystemDrive%\Users\kiosk becomes C:\Users\kiosk. C: is also the fallback when the variable
    // is unset.
    if (folder->size() > 12 && folder->starts_with(drive_var)) {
        auto drive = seams_.env("SystemDrive");
        folder->replace(0, drive_var.size(), drive ? *drive : std::string("C:"));
    }
    // Windows demands both privileges for loading a hive, so they have to be on before load_hive.
    for (const char* privilege : {"SeRestorePrivilege", "SeBackupPrivilege"})
        if (!pf::enable_privilege(seams_.sim, privilege))
            return fail(fmt::format("{} 권한을 켜지 못했다. 관리자 권한으로 실행해야 한다", privilege));
    std::string file = *folder + "\\NTUSER.DAT";
    if (auto r = reg.load_hive(sid_, file); !r)
        return fail(std::move(r).error().context(fmt::format("계정({})의 설정 파일 {} 을 열지 못했다", sid_, file)));
    // Captures copies instead of this, so the callback stays valid after the KioskUser is moved.
    // The SID arrives as an argument when it runs.
    hive_loaded_here([sim = seams_.sim, sleep = seams_.sleep](std::string_view sid) {
        pf::Registry reg(sim);
        // Unloading fails while a handle into the hive is still open, so it is tried three times
        // with a second's wait after each failure. After that there is just a warning, since
        // cleanup has no caller to report to.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (reg.unload_hive(sid)) return;
            sleep(std::chrono::seconds(1));
        }
        log.warn("계정의 설정 파일을 닫지 못했다. PC 를 다시 시작하면 닫힌다", {{"sid", sid}});
    });
    return {};
}

// A missing key and a missing value both give the empty optional. A user target whose hive is not
// loaded therefore also reads as absent; load the hive first.
Result<std::optional<Value>> KioskUser::read(const Target& target) {
    return std::visit(hv::Overloaded{
                          [&](const RegistryTarget& t) -> Result<std::optional<Value>> {
                              auto [root, key] = HV_TRY(registry_place(t));
                              pf::Registry reg(seams_.sim);
                              if (auto r = reg.open_key(root, key); !r) {
                                  if (is_code(r.error(), pf::error_file_not_found)) return std::optional<Value>();
                                  return fail(std::move(r).error().context(fmt::format("{} 를 열지 못했다", key)));
                              }
                              auto data = reg.query_value(root, key, t.name);
                              if (!data) {
                                  if (is_code(data.error(), pf::error_file_not_found)) return std::optional<Value>();
                                  return fail(std::move(data).error());
                              }
                              return std::optional<Value>(value_from_registry(data->type, data->data));
                          },
                          [&](const PowerTarget& t) { return read_power(seams_.sim, t); },
                          [&](const TimeZoneTarget&) { return read_time_zone(seams_); },
                          [&](const LogonPasswordTarget&) { return read_logon_password(seams_.sim); },
                      },
                      static_cast<const Target::variant&>(target));
}

// The kind of value must fit the kind of target, otherwise the write is refused. The logon
// password is refused here whatever the value, and goes through store_logon_password instead.
Status KioskUser::write(const Target& target, const Value& value) {
    return std::visit(
        hv::Overloaded{
            [&](const RegistryTarget& t) -> Status {
                auto [root, key] = HV_TRY(registry_place(t));
                pf::Registry reg(seams_.sim);
                // Creates the key before set_value, so a setting whose key does not exist yet can
                // still be written.
                if (auto r = reg.create_key(root, key); !r)
                    return fail(std::move(r).error().context(fmt::format("{} 를 만들지 못했다", key)));
                // Power, time zone and presence values have no registry form and come back as
                // nullopt.
                auto data = registry_from_value(value);
                if (!data) return fail(fmt::format("{} 는 레지스트리 값이 아니다", value_display(value)));
                if (auto r = reg.set_value(root, key, t.name, *data); !r)
                    return fail(std::move(r).error().context(fmt::format("{} 을 쓰지 못했다", t.name)));
                return {};
            },
            [&](const PowerTarget& t) -> Status {
                const auto* v = std::get_if<PowerValue>(&value);
                if (!v) return fail(refused_write(target, value));
                return write_power(seams_.sim, t, *v);
            },
            [&](const TimeZoneTarget&) -> Status {
                const auto* v = std::get_if<TimeZoneValue>(&value);
                if (!v) return fail(refused_write(target, value));
                // One argument however many blanks it holds: no shell splits it.
                HV_TRY(run_system_program(seams_.sim.system_dir, "tzutil.exe", {"/s", v->name}, seams_.program_limit));
                return {};
            },
            [&](const LogonPasswordTarget&) -> Status { return fail(refused_write(target, value)); },
        },
        static_cast<const Target::variant&>(target));
}

// Deletes a registry value but leaves its key in place. Power and time zone settings can be
// changed but not removed, so they end in the catch-all error.
Status KioskUser::remove(const Target& target) {
    return std::visit(
        hv::Overloaded{
            [&](const RegistryTarget& t) -> Status {
                auto [root, key] = HV_TRY(registry_place(t));
                pf::Registry reg(seams_.sim);
                if (auto r = reg.open_key(root, key); !r) {
                    if (is_code(r.error(), pf::error_file_not_found)) return {};
                    return fail(std::move(r).error().context(fmt::format("{} 를 열지 못했다", key)));
                }
                auto r = reg.delete_value(root, key, t.name);
                // The value may be missing although its key exists; it is then already removed,
                // and that is success.
                if (!r && !is_code(r.error(), pf::error_file_not_found))
                    return fail(std::move(r).error().context(fmt::format("{} 을 지우지 못했다", t.name)));
                return {};
            },
            [&](const LogonPasswordTarget&) { return remove_logon_password(seams_.sim); },
            [&](const auto&) -> Status { return fail(fmt::format("{} 은 지울 수 없다", target_display(target))); },
        },
        static_cast<const Target::variant&>(target));
}

Status KioskUser::store_logon_password(std::span<const char16_t> password) {
    auto policy = HV_TRY(open_lsa(seams_.sim));
    auto units = password.empty() ? password : password.first(password.size() - 1);
    if (auto r = policy.store(secret_name, units); !r)
        return fail(std::move(r).error().context("자동 로그인 암호를 넣지 못했다"));
    return {};
}

// Does not fail on odd data: an unknown type, or a number of the wrong length, becomes an
// OtherValue with its type and raw bytes, which registry_from_value can write back unchanged.
Value value_from_registry(std::uint32_t type, std::span<const std::uint8_t> data) {
    switch (type) {
        case pf::reg_sz:
        case pf::reg_expand_sz: {
            std::u16string units = units_of(data);
            // Registry strings may lack the ending NUL or have leftovers behind it. The text ends
            // at the first NUL, or at the end of the data if there is none.
            if (auto nul = units.find(u'\0'); nul != std::u16string::npos) units.resize(nul);
            std::string text = wide_to_string(units);
            if (type == pf::reg_sz) return StringValue{std::move(text)};
            return ExpandStringValue{std::move(text)};
        }
        case pf::reg_dword:
            // A DWORD of, say, 3 bytes breaks out of the switch and is kept as raw bytes instead
            // of being read as a number.
            if (data.size() == 4) return DwordValue{static_cast<std::uint32_t>(read_le(data))};
            break;
        case pf::reg_qword:
            if (data.size() == 8) return QwordValue{read_le(data)};
            break;
        case pf::reg_multi_sz: {
            MultiStringValue list;
            std::u16string units = units_of(data);
            std::u16string_view rest = units;
            // Cuts at each NUL: a, NUL, b, NUL, NUL gives "a" and "b", and the empty piece before
            // the last NUL is skipped. Empty strings in the middle are skipped too and do not end
            // the list.
            while (!rest.empty()) {
                auto nul = rest.find(u'\0');
                auto piece = rest.substr(0, nul);
                if (!piece.empty()) list.texts.push_back(wide_to_string(piece));
                // The last piece had no NUL. Without this break, npos + 1 would wrap to 0, nothing
                // would be removed and the loop would not end.
                if (nul == std::u16string_view::npos) break;
                rest.remove_prefix(nul + 1);
            }
            return list;
        }
        default: break;
    }
    return OtherValue{type, std::vector<std::uint8_t>(data.begin(), data.end())};
}

// The reverse of value_from_registry. Values with no registry form give nullopt, and the caller
// decides how to report that.
std::optional<pf::RegData> registry_from_value(const Value& value) {
    return std::visit(hv::Overloaded{
                          [](const DwordValue& x) -> std::optional<pf::RegData> {
                              pf::RegData d{pf::reg_dword, {}};
                              push_le(d.data, x.value, 4);
                              return d;
                          },
                          [](const QwordValue& x) -> std::optional<pf::RegData> {
                              pf::RegData d{pf::reg_qword, {}};
                              push_le(d.data, x.value, 8);
                              return d;
                          },
                          [](const StringValue& x) -> std::optional<pf::RegData> {
                              pf::RegData d{pf::reg_sz, {}};
                              push_units(d.data, string_to_wide(x.text));
                              // The ending NUL is part of the stored data: "A" is written as 41 00
                              // 00 00.
                              push_le(d.data, 0, 2);
                              return d;
                          },
                          [](const ExpandStringValue& x) -> std::optional<pf::RegData> {
                              pf::RegData d{pf::reg_expand_sz, {}};
                              push_units(d.data, string_to_wide(x.text));
                              push_le(d.data, 0, 2);
                              return d;
                          },
                          [](const MultiStringValue& x) -> std::optional<pf::RegData> {
                              pf::RegData d{pf::reg_multi_sz, {}};
                              for (const auto& t : x.texts) {
                                  push_units(d.data, string_to_wide(t));
                                  push_le(d.data, 0, 2);
                              }
                              // One more NUL closes the list after the one behind each string. An
                              // empty list is written as this single NUL, which reads back as an
                              // empty list.
                              push_le(d.data, 0, 2);
                              return d;
                          },
                          [](const OtherValue& x) -> std::optional<pf::RegData> {
                              return pf::RegData{x.kind, x.data};
                          },
                          [](const auto&) -> std::optional<pf::RegData> { return std::nullopt; },
                      },
                      static_cast<const Value::variant&>(value));
}

// A surrogate without its partner becomes U+FFFD, so the result is valid UTF-8, but such text does
// not convert back to the same units.
std::string wide_to_string(std::u16string_view units) {
    std::string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Joins a pair into one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600. The extra step of i then passes over the low half.
            u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        append_utf8(out, u);
    }
    return out;
}

// A byte that does not decode becomes one U+FFFD and the scan moves on by a single byte, so valid
// text after it is kept.
std::u16string string_to_wide(std::string_view text) {
    std::u16string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0xFFFD;
        std::size_t len = 1;
        if (auto c = decode_utf8(text, pos)) {
            cp = c->cp;
            len = c->len;
        }
        if (cp >= 0x10000) {
            // Splits the 20 bits left after the subtraction: U+1F600 leaves 0xF600, whose upper
            // part 0x3D gives D83D and whose lower part 0x200 gives DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        pos += len;
    }
    return out;
}

// Copies valid sequences as they are and puts U+FFFD for each byte that does not decode: "a", FF,
// "b" keeps both letters. Program output in another encoding can thus still go into messages.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (auto c = decode_utf8(bytes, pos)) {
            out.append(bytes.substr(pos, c->len));
            pos += c->len;
        } else {
            append_utf8(out, 0xFFFD);
            ++pos;
        }
    }
    return out;
}

// Names must match exactly, including case, and an unlisted one is an error. The returned view
// refers to the static table, not to the argument.
Result<std::string_view> power_setting_guid(std::string_view alias) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> aliases = {{
        {"SUB_VIDEO", "7516b95f-f776-4464-8c53-06167f40cc99"},
        {"VIDEOIDLE", "3c0bc021-c8a8-4e07-a973-6b14cbcb2b7e"},
        {"SUB_SLEEP", "238c9fa8-0aad-41ed-83f4-97be242c8f20"},
        {"STANDBYIDLE", "29f6c1db-86da-48c5-9fdb-f2b67b1f44da"},
        {"HIBERNATEIDLE", "9d7815a6-7ee4-497e-8888-515a05f02364"},
    }};
    for (const auto& [name, guid] : aliases)
        if (name == alias) return guid;
    return fail(fmt::format("모르는 전원 설정 이름: {}", alias));
}

// Runs a program by its full path and returns its output as valid UTF-8. Failing to start, running
// past the limit and a nonzero exit code are all errors.
Result<std::string> run_system_program(const std::filesystem::path& system_dir, std::string_view program,
                                       const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    // With an empty folder the path would be a bare file name, no longer tied to the system
    // folder.
    if (system_dir.empty()) return fail("Windows 시스템 폴더를 알지 못했다");
    const auto path = system_dir / program;
    auto started = std::chrono::steady_clock::now();
    // start_process names the program in its own context ("{} 를 실행하지 못했다").
    auto child = HV_TRY(pf::start_process(
        {.program = path, .args = args, .in = pf::stdio::Null{}, .out = pf::stdio::Pipe{}, .err = pf::stdio::Null{}}));
    Fd out = child.take_output();
    if (!out) return fail("출력을 받지 못했다");
    auto reader = std::make_shared<OutputReader>();
    // Output is drained while the loop below polls. Otherwise a program that fills the pipe would
    // block on writing and not exit. The thread owns the descriptor and a share of the reader, so
    // it can outlive this call.
    std::thread thread([reader, fd = std::move(out)] {
        auto r = read_to_end(fd);
        std::lock_guard lock(reader->mu);
        if (r)
            reader->bytes = std::move(*r);
        else
            reader->failed = true;
    });
    std::optional<pf::Exit> exit;
    while (true) {
        auto polled = child.poll();
        if (!polled) {
            // The thread must be detached before returning, because destroying a joinable
            // std::thread ends the whole process.
            child.terminate();
            thread.detach();
            return fail(std::move(polled).error());
        }
        if (*polled) {
            exit = **polled;
            break;
        }
        // Tested after the poll, so a program that has just finished counts as finished even if
        // the limit has passed.
        if (std::chrono::steady_clock::now() - started > limit) {
            child.terminate();
            // A grandchild may hold the pipe open; the reader ends when it lets go.
            thread.detach();
            return fail(fmt::format("{} 가 1분 안에 끝나지 않았다", join_args(program, args)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    thread.join();
    std::string text;
    {
        std::lock_guard lock(reader->mu);
        // If reading failed, text stays empty; the exit code still decides whether the run
        // succeeded.
        if (!reader->failed) text = lossy_utf8(reader->bytes);
    }
    // The message can quote just what went to standard output, since the error stream was sent to
    // Null.
    if (exit->code != 0)
        return fail(
            fmt::format("{} 가 실패했다({}): {}", join_args(program, args), exit->text(), trim_unicode_space(text)));
    return text;
}

// Starts the Windows time service first, because w32tm needs it running to resync. A failure is
// logged and not returned, so callers cannot depend on the clock being right afterwards.
void resync_time(const MachineSeams& seams) {
    // The service may run already: whatever net.exe says is dropped.
    (void)run_system_program(seams.sim.system_dir, "net.exe", {"start", "w32time"}, seams.program_limit);
    auto r = run_system_program(seams.sim.system_dir, "w32tm.exe", {"/resync", "/force"}, seams.program_limit);
    if (r)
        log.info("시각을 다시 맞추라고 했다");
    else
        log.warn("시각을 다시 맞추라고 하지 못했다", {{"error", r.error()}});
}

}  // namespace hv::agent
