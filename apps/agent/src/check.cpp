// `check`: the service's view of this PC now, read only.
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "hv/agent/admin.hpp"
#include "hv/agent/launcher_slots.hpp"
#include "hv/agent/launcher_start.hpp"
#include "hv/agent/settings.hpp"
#include "hv/json/reader.hpp"
#include "hv/json/writer.hpp"
#include "hv/overloaded.hpp"
#include "hv/platform/registry.hpp"
#include "hv/slots/files.hpp"
#include "hv/slots/folders.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;

std::string now_text(const std::optional<Value>& v) { return v ? value_display(*v) : "(없음)"; }
// No desired value means the value is to be deleted, so it is worded differently from a current
// value that is not there.
std::string desired_text(const std::optional<Value>& v) { return v ? value_display(*v) : "(지움)"; }

// Takes the first entry recorded for the target. No entry reads as 0, and the text report then
// leaves the count out.
std::uint64_t revert_count(const State& state, const Target& target) {
    for (const Reverted& r : state.reverts)
        if (r.target == target) return r.count;
    return 0;
}

// Names each action by its outcome. Changed and Released can only come from a run that writes, so
// meeting one in this preview is a programming error and throws instead of being reported as a
// row.
std::string row_text(const SettingItem& item) {
    return std::visit(
        hv::Overloaded{
            [&](const action::Kept&) { return fmt::format("그대로  {}: {}", item.why, now_text(item.now)); },
            [&](const action::WouldChange&) {
                return fmt::format("바꿈    {}: {} -> {}", item.why, now_text(item.now), desired_text(item.desired));
            },
            [&](const action::Skipped& s) { return fmt::format("건너뜀  {}: {}", item.why, s.why); },
            [&](const action::Failed& f) { return fmt::format("실패    {}: {}", item.why, f.error); },
            [&](const action::WouldRelease&) {
                return fmt::format("돌려놓음 {}: {} -> {}", item.why, now_text(item.now), desired_text(item.desired));
            },
            [](const action::Changed&) -> std::string { throw std::logic_error("미리보기가 값을 바꿨다"); },
            [](const action::Released&) -> std::string { throw std::logic_error("미리보기가 값을 돌려놓았다"); },
        },
        item.action);
}

// Counts the rows a writing run would touch, whether to set a value or to give one back. Skipped
// and failed rows are left out, so a total of 0 does not mean that each row is as desired.
bool counts_as_change(const SettingItem& item) {
    return std::holds_alternative<action::WouldChange>(item.action) ||
           std::holds_alternative<action::WouldRelease>(item.action);
}

// Unknown leaves the switch and shares the last return with a number outside the enum. Without a
// default label the compiler can still point out a newly added result.
std::string trial_result_text(slots::TrialResult r) {
    switch (r) {
        case slots::TrialResult::Confirmed: return "Confirmed";
        case slots::TrialResult::Reverted: return "Reverted";
        case slots::TrialResult::Unknown: break;
    }
    return "Unknown";
}

// The SID is checked first, so a malformed one is not used as a key name. A user's key under the
// users root is there only while their hive is loaded, so opening it answers the question without
// loading anything.
bool settings_open(const platform::SimRoot& sim, const std::string& sid) {
    return sid_is_valid(sid) && platform::Registry(sim).open_key(platform::RegRoot::users, sid).has_value();
}

// The report's JSON is put together compact and laid out once at the end, so the rows'
// own writer and the slot records keep their forms.
std::string pretty(const std::string& compact) {
    auto doc = json::parse(compact, json::ParseOptions{.max_depth = 128});
    // The text was written by this program, so a parse failure is a programming error and not
    // something to return to the administrator. The depth limit of 128 holds for the finished
    // report, nested raw parts included.
    if (!doc) throw std::logic_error("JSON 으로 바뀐다: " + doc.error().text());
    json::Writer w(true);
    json::write_value(w, doc->root);
    return w.take();
}

}  // namespace

// Hands on the simulated root and the sleep function, so a test's replacements reach KioskUser
// too; the other members keep their defaults.
MachineSeams AdminSeams::machine() const {
    MachineSeams m;
    m.sim = sim;
    m.sleep = sleep;
    return m;
}

std::optional<std::string> AdminSeams::default_folder_problem(const fs::path& agent, const fs::path& root) {
    return slots::check_folder_trust(agent, root);
}

// Gathers the whole picture before the first output, so an unreadable config or state file returns
// an error with nothing printed. Pending changes, failed rows and an untrusted folder are
// findings, not errors: the result is still 0.
Result<int> run_check(const fs::path& root, const CheckCommand& command, std::ostream& out, const AdminSeams& seams) {
    const fs::path agent = slots::agent_folder(root);
    // A config path given on the command replaces the config file alone; the recorded state and
    // the slots still come from the agent folder under `root`.
    const fs::path config_path = command.config ? fs::path(*command.config) : agent / config_file_name;
    const Config config = HV_TRY(load_config(config_path));
    State state = HV_TRY(with_context(load_settings_state(agent), "원래 값을 적은 파일을 읽지 못했습니다"));
    const std::string& sid = config.kiosk_user_sid;
    // Never loads the hive: with the account logged off its rows show as skipped.
    KioskUser user(sid, seams.machine());
    const bool open = settings_open(seams.sim, sid);
    const auto rows = desired_settings(config.block_task_manager, config.auto_logon);
    NoSaveStore store;
    // The `false` makes this a preview: rows come back as WouldChange or WouldRelease instead of
    // being written. `state` is passed on as a local copy, with a store that does not save it, and
    // is read again below for the revert counts.
    const auto items = sync_settings(user, rows, state, sid, false, store);
    const auto changes = std::count_if(items.begin(), items.end(), counts_as_change);
    const auto console = seams.console_user(seams.sim);
    std::error_code ec;
    std::optional<std::string> untrusted;
    // A folder that does not exist yet is not reported as untrusted. The error code overload keeps
    // a failed query from throwing.
    if (fs::exists(fs::status(agent, ec))) untrusted = seams.folder_problem(agent, root);
    const auto agent_slots = slots_json_value(slots::load_agent_slots(agent));
    const auto launcher_slots = slots_json_value(slots::load_slots_with_backup(launcher_slot_path(agent)));
    const auto launcher_args = launcher_arguments(config);
    const auto launcher_env = launcher_environment(config, root);

    if (command.json) {
        json::Writer w;
        w.begin_object();
        w.key("config");
        w.string(config_path.string());
        w.key("kiosk_user_sid");
        w.string(sid);
        w.key("kiosk_user_settings_open");
        w.boolean(open);
        w.key("console_user");
        // With nobody at the console the key is still written, as null, so a reader finds the same
        // keys either way.
        if (console) {
            w.begin_object();
            w.key("name");
            w.string(console->name);
            w.key("sid");
            w.string(console->sid);
            w.key("session");
            w.uint(console->session);
            w.end_object();
        } else {
            w.null();
        }
        w.key("settings");
        // Already serialized by the rows' own writer, so it goes in unchanged. It has to be one
        // complete JSON value, or the parse in `pretty` throws.
        w.raw(check_items_json(items, state));
        w.key("changes");
        w.uint(static_cast<std::uint64_t>(changes));
        w.key("launcher");
        w.begin_object();
        w.key("exe");
        w.string(config.launcher);
        w.key("args");
        json::write(w, launcher_args);
        w.key("env");
        w.begin_object();
        for (const EnvOverride& e : launcher_env) {
            w.key(e.name);
            json::write(w, e.value);
        }
        w.end_object();
        w.key("cwd");
        w.string(config.data_dir);
        w.end_object();
        w.key("agent");
        json::write(w, agent_slots);
        w.key("launcher_slot");
        json::write(w, launcher_slots);
        w.key("untrusted");
        json::write(w, untrusted);
        w.end_object();
        // Laid out only once the outermost object is closed, since `pretty` parses the text as a
        // whole document.
        out << pretty(w.take()) << '\n';
        return 0;
    }

    out << fmt::format("설정 파일: {}\n", config_path.string());
    out << fmt::format("키오스크 계정: {} ({})\n", sid,
                       open ? "설정이 열려 있음" : "로그인해 있지 않아 계정 설정은 건너뜀");
    if (console) out << fmt::format("화면 앞 계정: {} ({}, 세션 {})\n", console->name, console->sid, console->session);
    if (untrusted) out << fmt::format("에이전트 폴더를 믿을 수 없어 서비스는 아무것도 하지 않습니다: {}\n", *untrusted);
    out << '\n';
    for (const SettingItem& item : items) {
        const auto count = revert_count(state, item.target);
        out << fmt::format("  {}  ({}{})\n", row_text(item), target_display(item.target),
                           count > 0 ? fmt::format(", 되돌려져 있던 횟수 {}", count) : std::string());
    }
    out << '\n';
    out << fmt::format("바꿀 것 {}개\n", changes);
    out << fmt::format("런처: \"{}\" {}\n", config.launcher, fmt::join(launcher_args, " "));
    // An override without a value stands for a variable taken out of the launcher's environment,
    // which is not the same as one set to an empty text.
    for (const EnvOverride& e : launcher_env) out << fmt::format("  {}={}\n", e.name, e.value.value_or("(뺌)"));
    out << fmt::format("  작업 폴더: {}\n", config.data_dir);
    auto slot_line = [](const slots::Slots& s) { return fmt::format("쓰는 것 {}", proto::app_slot_text(s.current)); };
    if (launcher_slots)
        out << fmt::format(
            "런처 자리: {}{}\n", slot_line(*launcher_slots),
            launcher_slots->trial ? fmt::format(", 시험 중 {}", launcher_slots->trial->version.str()) : std::string());
    if (agent_slots) {
        // The line is ended separately below because the last trial's part is optional. With a
        // last trial it goes on with version, result and detail; without one it stops after the
        // current slot.
        out << fmt::format("에이전트: {}", slot_line(*agent_slots));
        if (const auto& last = agent_slots->last)
            out << fmt::format("  마지막 시험: {} {} {}", last->version.str(), trial_result_text(last->result),
                               last->detail.value_or(""));
        out << '\n';
    }
    return 0;
}

}  // namespace hv::agent
