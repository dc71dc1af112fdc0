// `auto-logon`: the password from the install script, proved, recorded and stored, then the
// Winlogon values set at once.
#include <iostream>

#include <fmt/format.h>

#include "hv/agent/admin.hpp"
#include "hv/agent/logon.hpp"
#include "hv/agent/settings.hpp"
#include "hv/slots/folders.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;

// The caller names the absence, since it reads differently on each side of the arrow: not there
// now, or to be deleted.
std::string shown(const std::optional<Value>& v, std::string_view none) {
    return v ? value_display(*v) : std::string(none);
}

}  // namespace

Result<int> run_auto_logon(const fs::path& root, const AutoLogonCommand& command, std::ostream& out,
                           const AdminSeams& seams) {
    const fs::path agent = slots::agent_folder(root);
    const Config config = HV_TRY(load_config(agent / config_file_name));
    const std::string& sid = config.kiosk_user_sid;
    LogonPassword password = HV_TRY(with_context(
        receive_logon_password(command.pipe, sid, seams.logon_limit, seams.sim), "자동 로그인 암호를 받지 못했습니다"));
    // Proved before the lock is taken and before the first write, so a wrong password ends the
    // command with nothing recorded or set.
    HV_TRY_VOID(test_logon(command.user, command.domain, password, seams.sim));

    // Held until the function returns. Taking it before the state is read keeps another holder
    // from changing that record between the read and the writes below.
    auto lock = HV_TRY(SettingsLock::acquire(agent));
    State state = HV_TRY(with_context(load_settings_state(agent), "원래 값을 적은 파일을 읽지 못했습니다"));
    KioskUser user(sid, seams.machine());
    FolderStateStore store(agent);
    HV_TRY_VOID(record_logon_password_original(user, state, password.with_nul(), store));
    // The password has had its last use: the rows below are built from the user and domain alone.
    password.wipe();

    const auto rows = auto_logon_targets(AutoLogon{command.user, command.domain});
    const auto items = apply_settings(user, rows, state, sid, true, store);
    std::size_t failed = 0;
    for (const SettingItem& item : items) {
        if (std::holds_alternative<action::Changed>(item.action)) {
            out << fmt::format("  {}: {} -> {}  ({})\n", item.why, shown(item.now, "(없음)"),
                               shown(item.desired, "(지움)"), target_display(item.target));
        } else if (const auto* f = std::get_if<action::Failed>(&item.action)) {
            out << fmt::format("  {}: 하지 못했습니다: {}  ({})\n", item.why, f->error, target_display(item.target));
            ++failed;
        }
    }
    // Failures are counted instead of ending the loop, so the report covers the remaining rows
    // too. Rows that did change are not taken back here.
    if (failed > 0) return fail(fmt::format("자동 로그인 값 {}개를 걸지 못했습니다", failed));
    out << fmt::format("자동 로그인을 켰습니다: {}\\{}\n", command.domain, command.user);
    return 0;
}

// `run_service` is left unset here; main fills it in before dispatch. The reports go to standard
// output.
Commands admin_commands() {
    Commands c;
    c.run_check = [](const fs::path& root, const CheckCommand& cmd) { return run_check(root, cmd, std::cout); };
    c.run_restore = [](const fs::path& root, const RestoreCommand& cmd) { return run_restore(root, cmd, std::cout); };
    c.run_auto_logon = [](const fs::path& root, const AutoLogonCommand& cmd) {
        return run_auto_logon(root, cmd, std::cout);
    };
    return c;
}

}  // namespace hv::agent
