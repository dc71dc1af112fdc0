// The lockdown table and the passes that hold it against the machine: apply, sync (apply and
// release) and restore, with the rows they answer and the automatic-logon password original.
#include <string.h>

#include <algorithm>

#include <fmt/format.h>

#include "hv/agent/machine.hpp"
#include "hv/agent/settings.hpp"
#include "hv/log.hpp"
#include "hv/overloaded.hpp"

namespace hv::agent {
namespace {

constexpr hv::log::Target log("hv_agent::settings");

// A released target has no row in the current table to take a reason from, so sync_settings uses
// this text for such items.
constexpr std::string_view release_why = "더 걸지 않는 값을 처음 값으로 돌려놓는다";
constexpr std::string_view winlogon = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

// A desired of nullopt means the value must not exist. needs_password makes apply_settings skip
// the row while no logon password is stored.
DesiredSetting machine_row(std::string_view path, std::string_view name, std::optional<Value> desired,
                           std::string_view why, bool needs_password = false) {
    return {RegistryTarget{Hive::machine, std::string(path), std::string(name)}, std::move(desired), std::string(why),
            needs_password};
}

// Takes a Value, not an optional, so a row for the kiosk account cannot ask for a removal.
DesiredSetting user_row(std::string_view path, std::string_view name, Value desired, std::string_view why) {
    return {RegistryTarget{Hive::user, std::string(path), std::string(name)}, std::move(desired), std::string(why),
            false};
}

// Zero for both mains and battery is how Windows power settings say that the timeout does not
// happen.
DesiredSetting power_row(std::string_view sub, std::string_view setting, std::string_view why) {
    return {PowerTarget{std::string(sub), std::string(setting)}, PowerValue{0, 0}, std::string(why), false};
}

// Marks the targets that need the account's hive loaded and that tie the State to one SID.
bool is_user_registry(const Target& t) {
    const auto* r = std::get_if<RegistryTarget>(&t);
    return r && r->hive == Hive::user;
}

// Works on recorded originals and on revert counts alike; end() means the target has no entry.
template <class T>
auto find_target(std::vector<T>& list, const Target& t) {
    return std::find_if(list.begin(), list.end(), [&](const T& x) { return x.target == t; });
}

SettingItem item(const DesiredSetting& row, std::optional<Value> now, ItemAction action) {
    return {row.target, row.why, std::move(now), row.desired, std::move(action)};
}

// Absence is a value like the others here: nullopt is carried out as a removal. Apply, release and
// restore share this, so an original that did not exist is put back by deleting what was set.
Status write_back(Machine& machine, const Target& target, const std::optional<Value>& value) {
    return value ? machine.write(target, *value) : machine.remove(target);
}

// The passes read a failed look at the hive as no hive.
bool hive_present(Machine& machine) {
    auto r = machine.user_hive_present();
    return r && *r;
}

}  // namespace

// apply_settings works through rows in order, so AutoAdminLogon stands last and the switch comes
// after the account it refers to. The password row does not depend on itself: it is read directly
// and reports its own absence, while the other rows wait for it.
std::vector<DesiredSetting> auto_logon_targets(const AutoLogon& auto_logon) {
    return {
        machine_row(winlogon, "DefaultUserName", StringValue{auto_logon.user}, "자동 로그인할 계정", true),
        machine_row(winlogon, "DefaultDomainName", StringValue{auto_logon.domain},
                    "자동 로그인할 계정의 도메인(로컬 계정이면 컴퓨터 이름)", true),
        machine_row(winlogon, "AutoLogonCount", std::nullopt,
                    "정한 횟수만큼 로그인한 뒤 자동 로그인이 꺼지지 않게 한다", true),
        DesiredSetting{LogonPasswordTarget{}, PresentValue{}, "자동 로그인 암호를 LSA 비밀로 둔다", false},
        machine_row(winlogon, "AutoAdminLogon", StringValue{"1"}, "켜지면 키오스크 계정으로 바로 로그인한다", true),
    };
}

// This table also decides what can be undone, because managed_setting looks targets up in it.
// Taking a row out entirely means that an original already recorded for it is no longer released
// by a sync and is dropped by a restore.
std::vector<DesiredSetting> desired_settings(bool block_task_manager, const std::optional<AutoLogon>& auto_logon) {
    constexpr std::string_view au = "SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate\\AU";
    constexpr std::string_view explorer = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer";
    constexpr std::string_view system = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
    constexpr std::string_view cdm = "Software\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager";
    std::vector<DesiredSetting> rows = {
        machine_row(au, "NoAutoUpdate", DwordValue{1}, "Windows 자동 업데이트를 끈다"),
        machine_row(au, "NoAutoRebootWithLoggedOnUsers", DwordValue{1},
                    "로그인해 있는 동안 업데이트 때문에 다시 시작하지 않는다"),
        machine_row("SOFTWARE\\Policies\\Microsoft\\Windows\\WindowsUpdate", "SetDisableUXWUAccess", DwordValue{1},
                    "설정의 업데이트 화면에서 업데이트를 받지 못하게 한다"),
        machine_row("SOFTWARE\\Policies\\Microsoft\\Windows\\EdgeUI", "AllowEdgeSwipe", DwordValue{0},
                    "화면 가장자리를 밀어 여는 메뉴를 막는다"),
        machine_row("SOFTWARE\\Policies\\Microsoft\\Windows\\Personalization", "NoLockScreen", DwordValue{1},
                    "잠금 화면을 쓰지 않는다(Pro 에서 듣는지 확인 필요)"),
        user_row(explorer, "NoWinKeys", DwordValue{1},
                 "Windows 키 조합 단축키(Win+D, Win+R 등)를 막는다. Windows 키 하나만 누르면 시작 메뉴는 열린다"),
    };
    // Leaving the row out also lifts a block set earlier: its recorded original then has no row,
    // and sync_settings writes it back.
    if (block_task_manager) rows.push_back(user_row(system, "DisableTaskMgr", DwordValue{1}, "작업 관리자를 막는다"));
    std::vector<DesiredSetting> more = {
        user_row(system, "DisableLockWorkstation", DwordValue{1}, "화면 잠금(Win+L, Ctrl+Alt+Del 의 잠금)을 막는다"),
        user_row(system, "DisableChangePassword", DwordValue{1}, "Ctrl+Alt+Del 의 암호 변경을 막는다"),
        user_row("Software\\Policies\\Microsoft\\Windows\\Explorer", "DisableNotificationCenter", DwordValue{1},
                 "알림 센터를 막는다"),
        user_row("Software\\Microsoft\\Windows\\CurrentVersion\\PushNotifications", "ToastEnabled", DwordValue{0},
                 "화면 구석에 뜨는 알림을 끈다"),
        user_row("Software\\Microsoft\\Windows\\CurrentVersion\\UserProfileEngagement", "ScoobeSystemSettingEnabled",
                 DwordValue{0}, "업데이트 뒤 \"설정 마무리\" 화면을 띄우지 않는다"),
        user_row(cdm, "SilentInstalledAppsEnabled", DwordValue{0}, "Windows 가 앱을 알아서 깔지 않게 한다"),
        user_row(cdm, "SoftLandingEnabled", DwordValue{0}, "Windows 사용 팁을 띄우지 않는다"),
        user_row(cdm, "SystemPaneSuggestionsEnabled", DwordValue{0},
                 "시작 메뉴의 추천을 끈다(Windows 11 에서 듣는지 확인 필요)"),
        user_row(cdm, "SubscribedContent-338389Enabled", DwordValue{0}, "Windows 의 팁과 제안을 끈다"),
        user_row(cdm, "SubscribedContent-310093Enabled", DwordValue{0},
                 "업데이트 뒤 Windows 소개 화면을 띄우지 않는다"),
        user_row("Software\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop", "ScreenSaveActive", StringValue{"0"},
                 "화면 보호기를 끈다"),
        power_row("SUB_VIDEO", "VIDEOIDLE", "화면을 끄지 않는다"),
        power_row("SUB_SLEEP", "STANDBYIDLE", "절전 모드로 들어가지 않는다"),
        power_row("SUB_SLEEP", "HIBERNATEIDLE", "최대 절전 모드로 들어가지 않는다"),
        DesiredSetting{TimeZoneTarget{}, TimeZoneValue{"Korea Standard Time"}, "시간대를 한국 표준시로 맞춘다", false},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    if (auto_logon) {
        auto logon = auto_logon_targets(*auto_logon);
        rows.insert(rows.end(), logon.begin(), logon.end());
    }
    return rows;
}

// The optional parts are switched on so that their targets are known even when the current config
// leaves them out. Which account is passed does not matter, since the callers here use just
// whether a target was found. The list is built once, on first use.
std::optional<DesiredSetting> managed_setting(const Target& target) {
    static const std::vector<DesiredSetting> all = desired_settings(true, AutoLogon{});
    for (const auto& row : all)
        if (row.target == target) return row;
    return std::nullopt;
}

// Picks originals whose target is no longer in rows but still belongs to the table. With task
// manager blocking switched off, DisableTaskMgr is recorded, missing from rows and managed, so it
// is returned. The result holds copies, which lets the caller erase from the State while going
// through it.
std::vector<Original> releasable_originals(const std::vector<Original>& originals,
                                           const std::vector<DesiredSetting>& rows) {
    std::vector<Original> out;
    for (const auto& o : originals) {
        bool wanted =
            std::any_of(rows.begin(), rows.end(), [&](const DesiredSetting& r) { return r.target == o.target; });
        if (!wanted && managed_setting(o.target)) out.push_back(o);
    }
    return out;
}

// The members of the action sit beside the row's own, as in "action":"changed","reverted":true.
// For a skipped row, why gives the reason for skipping instead of the purpose of the setting.
void hv_json_write(json::Writer& w, const SettingItem& item) {
    const auto* skipped = std::get_if<action::Skipped>(&item.action);
    w.begin_object();
    w.key("target");
    json::write(w, item.target);
    w.key("why");
    w.string(skipped ? skipped->why : item.why);
    w.key("now");
    json::write(w, item.now);
    w.key("desired");
    json::write(w, item.desired);
    w.key("action");
    std::visit(hv::Overloaded{
                   [&](const action::Kept&) { w.string("kept"); },
                   [&](const action::Changed& a) {
                       w.string("changed");
                       w.key("reverted");
                       w.boolean(a.reverted);
                   },
                   [&](const action::WouldChange& a) {
                       w.string("would_change");
                       w.key("reverted");
                       w.boolean(a.reverted);
                   },
                   [&](const action::Skipped&) { w.string("skipped"); },
                   [&](const action::Failed& a) {
                       w.string("failed");
                       w.key("error");
                       w.string(a.error);
                   },
                   [&](const action::Released&) { w.string("released"); },
                   [&](const action::WouldRelease&) { w.string("would_release"); },
               },
               item.action);
    w.end_object();
}

std::string check_items_json(const std::vector<SettingItem>& items, const State& state) {
    json::Writer w;
    w.begin_array();
    for (const auto& it : items) {
        // The row's own members, then "reverts" last inside the same object.
        std::string row = json::encode(it);
        // Drops the closing brace so that a member can be added: {...,"action":"kept"} becomes
        // {...,"action":"kept","reverts":2}. The leading comma is valid because a row always has
        // members.
        row.pop_back();
        // Stays 0 for a target that has no revert entry.
        std::uint64_t count = 0;
        for (const auto& r : state.reverts)
            if (r.target == it.target) count = r.count;
        w.raw(fmt::format("{},\"reverts\":{}}}", row, count));
    }
    w.end_array();
    return w.take();
}

// Answers with one item per row, in row order, and a row that fails does not stop the rest. With
// apply false neither the machine nor the State is changed. With apply true an original is
// recorded and saved before the first change to its target, and later changes to that target just
// raise its revert count.
std::vector<SettingItem> apply_settings(Machine& machine, const std::vector<DesiredSetting>& rows, State& state,
                                        std::string_view kiosk_sid, bool apply, StateStore& store) {
    bool password_present = false;
    if (std::any_of(rows.begin(), rows.end(), [](const DesiredSetting& r) { return r.needs_logon_password; })) {
        auto secret = machine.read(LogonPasswordTarget{});
        // A failed read counts as no password, so the rows that depend on it are skipped rather
        // than set without one.
        password_present = secret && *secret;
    }
    std::optional<bool> hive;  // looked at once, when a kiosk-account row needs it
    bool counts_changed = false;
    std::vector<SettingItem> items;
    for (const auto& row : rows) {
        if (row.needs_logon_password && !password_present) {
            items.push_back(item(row, std::nullopt, action::Skipped{"자동 로그인 암호가 없어 걸지 않는다"}));
            continue;
        }
        const bool kiosk_row = is_user_registry(row.target);
        if (kiosk_row) {
            // The State holds one SID for all its kiosk-account originals. Recording a second
            // account beside them would later put one account's values into the other's hive. A
            // different SID without such originals is no obstacle.
            bool foreign = state.user_sid && *state.user_sid != kiosk_sid &&
                           std::any_of(state.originals.begin(), state.originals.end(),
                                       [](const Original& o) { return is_user_registry(o.target); });
            if (foreign) {
                items.push_back(
                    item(row, std::nullopt,
                         action::Skipped{fmt::format("다른 계정({})에 건 원래 값이 남아 있다. 되돌린 뒤에 다시 건다",
                                                     *state.user_sid)}));
                continue;
            }
            if (!hive) hive = hive_present(machine);
            if (!*hive) {
                items.push_back(item(row, std::nullopt, action::Skipped{"키오스크 계정이 로그인해 있지 않다"}));
                continue;
            }
        }
        auto read = machine.read(row.target);
        if (!read) {
            items.push_back(item(row, std::nullopt, action::Failed{read.error().text()}));
            continue;
        }
        std::optional<Value> now = std::move(*read);
        const bool registry = std::holds_alternative<RegistryTarget>(row.target);
        // A missing registry value can be created, so it goes on to the comparison. A missing
        // power setting, time zone or password cannot be supplied from here.
        if (!now && !registry) {
            const char* why = std::holds_alternative<LogonPasswordTarget>(row.target)
                                  ? "자동 로그인 암호가 없다. 설치 프로그램을 다시 실행해 넣는다"
                                  : "이 PC 에는 그 설정이 없다";
            items.push_back(item(row, std::nullopt, action::Skipped{why}));
            continue;
        }
        // Both sides may be nullopt: AutoLogonCount is wanted absent, so when it is absent the row
        // is kept.
        if (now == row.desired) {
            items.push_back(item(row, now, action::Kept{}));
            continue;
        }
        // A recorded original means the agent took this target over before, so a differing value
        // now is reported as reverted.
        const bool recorded = find_target(state.originals, row.target) != state.originals.end();
        if (!apply) {
            items.push_back(item(row, now, action::WouldChange{recorded}));
            continue;
        }
        // The original must not be recorded again here: now holds whatever replaced the agent's
        // value, not what the PC had at first.
        if (recorded) {
            auto r = find_target(state.reverts, row.target);
            if (r != state.reverts.end())
                ++r->count;
            else
                state.reverts.push_back(Reverted{row.target, 1});
            // Counts are saved once after the loop, because losing one does no harm to a later
            // restore.
            counts_changed = true;
        } else {
            // Nothing changes on the PC before its original is on disk.
            const auto before_sid = state.user_sid;
            state.originals.push_back(Original{row.target, now});
            if (kiosk_row) state.user_sid = std::string(kiosk_sid);
            // On failure the State goes back to what it was. Otherwise the next pass would find
            // the target recorded and change it although no original had reached the disk.
            if (auto saved = store.save(state); !saved) {
                state.originals.pop_back();
                state.user_sid = before_sid;
                items.push_back(
                    item(row, now, action::Failed{"원래 값을 적지 못해 바꾸지 않았다: " + saved.error().text()}));
                continue;
            }
        }
        if (auto done = write_back(machine, row.target, row.desired); !done)
            items.push_back(item(row, now, action::Failed{done.error().text()}));
        else
            items.push_back(item(row, now, action::Changed{recorded}));
    }
    if (counts_changed)
        if (auto saved = store.save(state); !saved)
            log.warn("되돌려져 있던 횟수를 적지 못했다", {{"error", saved.error()}});
    return items;
}

// Applies the wanted rows first, then puts back originals whose rows have gone, so the answer
// holds the table's rows followed by the releases. kiosk_sid matters to the first half alone.
std::vector<SettingItem> sync_settings(Machine& machine, const std::vector<DesiredSetting>& rows, State& state,
                                       std::string_view kiosk_sid, bool apply, StateStore& store) {
    auto items = apply_settings(machine, rows, state, kiosk_sid, apply, store);
    std::optional<bool> hive;
    for (const auto& original : releasable_originals(state.originals, rows)) {
        if (is_user_registry(original.target)) {
            if (!hive) hive = hive_present(machine);
            if (!*hive) continue;  // waits for a pass that finds the hive
        }
        auto read = machine.read(original.target);
        // A failed read shows as absent. The value is for display, and the decision to write back
        // does not depend on it.
        std::optional<Value> now = read ? std::move(*read) : std::nullopt;
        // Starts as the preview answer and keeps that action unless apply is set. What counts as
        // desired here is the original value.
        SettingItem row{original.target, std::string(release_why), now, original.value, action::WouldRelease{}};
        if (apply) {
            // On failure the original stays recorded, so a later pass tries again.
            if (auto done = write_back(machine, original.target, original.value); !done) {
                row.action = action::Failed{done.error().text()};
            } else {
                // Forgotten after the write has succeeded, not before: if the process stops in
                // between, the original is still on disk and is simply written once more.
                std::erase_if(state.originals, [&](const Original& o) { return o.target == original.target; });
                if (auto saved = store.save(state); !saved)
                    log.warn("돌려놓은 값을 적은 것에서 빼지 못했다", {{"error", saved.error()}});
                row.action = action::Released{};
            }
        }
        items.push_back(std::move(row));
    }
    return items;
}

// Takes no store, so keeping the changed State on disk is up to the caller. What could not be put
// back stays in originals with an error in its row, and a later call can retry it. Without apply
// the managed originals are listed and kept.
std::vector<Restored> restore_settings(Machine& machine, State& state, bool apply) {
    // Empties the list in the State; kept collects what must remain and goes back at the end.
    std::vector<Original> originals = std::exchange(state.originals, {});
    std::vector<Original> kept;
    std::vector<Restored> rows;
    std::optional<bool> hive;
    for (auto& original : originals) {
        // A target outside the table is not written to the machine, whatever the State says. It is
        // left out of both the answer and the kept list, with or without apply.
        if (!managed_setting(original.target)) {
            log.warn("에이전트가 거는 자리가 아니라 되돌리지 않고 버린다",
                     {{"target", target_display(original.target)}});
            continue;
        }
        // Copies target and value now, because the branches below may move original away.
        Restored row{original.target, original.value, std::nullopt};
        if (!apply) {
            kept.push_back(std::move(original));
        } else {
            // The hive is looked at once, at the first row that needs it, and the answer holds for
            // the rest of the call.
            if (is_user_registry(original.target) && !hive) hive = hive_present(machine);
            if (is_user_registry(original.target) && !*hive) {
                row.error = "키오스크 계정의 설정을 열지 못했다";
                kept.push_back(std::move(original));
            } else if (auto done = write_back(machine, original.target, original.value); !done) {
                row.error = done.error().text();
                kept.push_back(std::move(original));
            }
        }
        rows.push_back(std::move(row));
    }
    state.originals = std::move(kept);
    // The SID is needed as long as a kiosk-account original remains, since apply_settings uses it
    // to tell whose values they are. Once none is left, another account can be taken on.
    if (apply && std::none_of(state.originals.begin(), state.originals.end(),
                              [](const Original& o) { return is_user_registry(o.target); }))
        state.user_sid.reset();
    return rows;
}

// Stores the password after noting that there was none, so that a restore removes it again. When
// an original is already recorded the password is just replaced. A failed look or a failed save
// ends the call before the secret is touched.
Status record_logon_password_original(Machine& machine, State& state, std::span<const char16_t> password,
                                      StateStore& store) {
    const Target secret = LogonPasswordTarget{};
    if (find_target(state.originals, secret) == state.originals.end()) {
        auto now = HV_TRY(with_context(machine.read(secret), "자동 로그인 암호가 이미 있는지 보지 못했다"));
        if (!now) {
            state.originals.push_back(Original{secret, std::nullopt});
            if (auto saved = store.save(state); !saved) {
                // Taken out again so that the State in memory does not claim a record that is
                // missing on disk.
                state.originals.pop_back();
                return fail(std::move(saved).error().context("원래 없었다고 적지 못해 넣지 않았다"));
            }
        } else {
            log.warn("자동 로그인 암호가 이미 있다. 덮어쓰고, 되돌릴 때 지우지 않는다");
        }
    }
    return machine.store_logon_password(password);
}

// Reads the bytes as little-endian UTF-16 and adds a closing zero: 41 00 42 00 gives 0x0041,
// 0x0042, 0. An odd length or a zero unit inside is refused, since a zero would end the text
// early. Empty input succeeds with the closing zero alone.
bool password_units_from_bytes(std::span<const std::uint8_t> bytes, std::vector<char16_t>& units) {
    units.clear();
    if (bytes.size() % 2 != 0) return false;
    units.resize(bytes.size() / 2);
    bool zero = false;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The shift binds tighter than the or, so 00 AC gives 0x00 | 0xAC00 = 0xAC00.
        units[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        zero = zero || units[i] == 0;
    }
    if (zero) {
        // Wipes the rejected password; unlike memset, this call is not removed by the compiler as
        // a dead store.
        explicit_bzero(units.data(), units.size() * sizeof(char16_t));
        return false;
    }
    // Can reallocate and leave the old buffer behind unless the caller has reserved one unit more
    // than the text, as logon_password_text does.
    units.push_back(u'\0');
    return true;
}

// The result includes the closing zero, so 16 bytes give 9 units, which is exactly what the
// reserve below makes room for. Wiping the returned units is left to the caller.
std::optional<std::vector<char16_t>> logon_password_text(std::span<const std::uint8_t> bytes) {
    std::vector<char16_t> units;
    units.reserve(bytes.size() / 2 + 1);  // no reallocation leaves a copy behind
    if (!password_units_from_bytes(bytes, units)) return std::nullopt;
    return units;
}

}  // namespace hv::agent
