// `restore`: every recorded original written back, what failed kept for the next run.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "hv/agent/admin.hpp"
#include "hv/agent/legacy.hpp"
#include "hv/agent/settings.hpp"
#include "hv/atomic_file.hpp"
#include "hv/log.hpp"
#include "hv/slots/files.hpp"
#include "hv/slots/folders.hpp"

namespace hv::agent {
namespace {

namespace fs = std::filesystem;

constexpr hv::log::Target log("hv_agent::platform");

// Picks out the targets that need the kiosk account's hive loaded. Targets that are not registry
// values give a null pointer and so false.
bool is_user_registry(const Target& t) {
    const auto* r = std::get_if<RegistryTarget>(&t);
    return r && r->hive == Hive::user;
}

// A file that is already gone counts as removed, so a restore that stopped between two removals
// can be run again.
Status remove_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return fail(Error(os_error_text(ec)).context(fmt::format("{} 를 지우지 못했습니다", path.string())));
    return {};
}

// With no original left, the backup goes first: a load that finds no settings.json reads the
// backup, so a backup left behind would bring the written-back originals back on the next run.
Status forget_state(const fs::path& agent) {
    const fs::path file = agent / settings_file_name;
    HV_TRY_VOID(remove_file(slots::backup_path(file)));
    return remove_file(file);
}

}  // namespace

// Checks the folder, takes the lock, loads the state, writes the originals back and only then
// updates the state file. Values that could not be written back do not make an Error: they are
// rows with an error and lead to exit code 6. An Error means that a step around them failed, and a
// failed save can come after values were already written back.
Result<int> run_restore(const fs::path& root, const RestoreCommand& command, std::ostream& out,
                        const AdminSeams& seams) {
    const fs::path agent = slots::agent_folder(root);
    std::error_code ec;
    const bool folder_exists = fs::exists(fs::status(agent, ec));
    if (folder_exists) {
        // A folder problem stops only a real run without --force. A dry run or a forced one goes
        // on with a warning.
        if (auto problem = seams.folder_problem(agent, root)) {
            if (!command.force && !command.dry_run)
                return fail(fmt::format(
                    "에이전트 폴더를 믿을 수 없어 되돌리지 않습니다: {}. 적힌 원래 값을 확인했으면 --force 로 다시 "
                    "실행하세요.",
                    *problem));
            log.warn("에이전트 폴더를 믿을 수 없다. 에이전트가 거는 자리만 되돌린다", {{"why", *problem}});
        }
    }
    // A dry run writes nothing, not even the lock file; with no folder there is nothing to lock.
    std::optional<SettingsLock> lock;
    // The lock is held until the function returns, so loading, writing back and saving the state
    // form one step for other holders of the lock.
    if (!command.dry_run && folder_exists) lock.emplace(HV_TRY(SettingsLock::acquire(agent)));
    State state = HV_TRY(with_context(load_settings_state(agent), "원래 값을 적은 파일을 읽지 못했습니다"));
    // The SID recorded with the state wins over the one in the config, which is only a fallback.
    // If neither is there, the legacy import is skipped and KioskUser gets an empty SID.
    std::optional<std::string> sid = state.user_sid;
    if (!sid)
        if (auto config = load_config(agent / config_file_name)) sid = config->kiosk_user_sid;
    if (!command.dry_run && sid) import_legacy_lockdown(agent, state, *sid);

    KioskUser user(sid.value_or(""), seams.machine());
    // The hive is loaded only if at least one original lies in it. A failed load is not fatal,
    // since the other targets can still be written back.
    if (!command.dry_run && std::any_of(state.originals.begin(), state.originals.end(),
                                        [](const Original& o) { return is_user_registry(o.target); })) {
        if (auto loaded = user.load_user_hive(); !loaded)
            log.warn("키오스크 계정의 설정을 열지 못했다. 계정에 건 값은 되돌리지 못한다", {{"error", loaded.error()}});
    }
    // The last argument is false in a dry run, which then produces the rows without writing. In a
    // real run, the originals left in the state afterwards are the ones still to be restored.
    const auto rows = restore_settings(user, state, !command.dry_run);
    // The hive is let go right after its last use, before the state is saved, because a failed
    // save returns early.
    user.release_hive();
    const auto failed = static_cast<std::uint64_t>(
        std::count_if(rows.begin(), rows.end(), [](const Restored& r) { return r.error.has_value(); }));

    if (!command.dry_run) {
        // With ten originals of which two fail, those two are saved for the next run and the exit
        // code is 6. With none left, the state files are deleted.
        if (!state.originals.empty())
            HV_TRY_VOID(with_context(save_settings_state(agent, state), "남은 원래 값을 적지 못했습니다"));
        else
            HV_TRY_VOID(forget_state(agent));
    }

    if (command.json) {
        json::Writer w(true);
        w.begin_object();
        w.key("dry_run");
        w.boolean(command.dry_run);
        w.key("restored");
        json::write(w, rows);
        w.key("failed");
        w.uint(failed);
        w.end_object();
        out << w.take() << '\n';
    } else {
        if (rows.empty()) out << "되돌릴 것이 없습니다.\n";
        for (const Restored& r : rows) {
            // A row without a target value means that the setting did not exist before, so
            // restoring it is a deletion.
            const std::string to = r.to ? value_display(*r.to) : "(지움)";
            if (r.error)
                out << fmt::format("  {} -> {}  되돌리지 못했습니다: {}\n", target_display(r.target), to, *r.error);
            else
                out << fmt::format("  {} -> {}\n", target_display(r.target), to);
        }
        if (command.dry_run)
            out << "미리보기입니다. 아무것도 되돌리지 않았습니다.\n";
        else if (failed > 0)
            out << fmt::format("{}개를 되돌리지 못했습니다. 남은 것은 다시 실행하면 이어서 되돌립니다.\n", failed);
        else if (!rows.empty())
            out << "되돌렸습니다. PC 를 다시 시작하면 모두 적용됩니다.\n";
    }
    return failed > 0 ? 6 : 0;
}

}  // namespace hv::agent
