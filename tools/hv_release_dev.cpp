// hv-release-dev: a stand-in for the release packing tool, for tests and demos. It packs
// folders into a release store, checks stored releases and signs server-move orders, with
// the command lines and JSON answers the operators' tool expects of `hv-release`. A single
// program file is packed under the name the kiosk side starts (a build's `hv-kiosk` becomes
// `hv-kiosk.exe`), so a build folder ships as it is. The
// signing key comes from a key file (--key-file or HV_RELEASE_KEY_FILE); `key dev` writes the
// development key, the one a default build trusts, into such a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include "hv/error.hpp"
#include "hv/hex.hpp"
#include "hv/json/codec.hpp"
#include "hv/proto/identity.hpp"
#include "hv/release/answers.hpp"
#include "hv/release/folders.hpp"
#include "hv/release/move_order.hpp"
#include "hv/release/pack.hpp"
#include "hv/release/programs.hpp"
#include "hv/release/verify.hpp"
#include "hv/time.hpp"

namespace hv::release_dev {
namespace {

namespace fs = std::filesystem;
using namespace hv::release;

// A server-move order may be followed for an hour after it was signed.
constexpr std::int64_t move_order_lifetime_ms = 3'600'000;

// An empty path means that neither the option nor the environment gave one. It gets its own
// message, which names both ways to supply the file, before any file is opened.
Result<crypto::Ed25519KeyPair> signing_key(const std::string& key_file) {
    if (key_file.empty()) return fail("서명 열쇠 파일을 주지 않았다 (--key-file 이나 HV_RELEASE_KEY_FILE)");
    return load_signing_key(key_file);
}

// "2026-11-09T08:30:00Z" becomes "2026.11.09-083000".
std::string version_from_clock() {
    // The cuts rely on fixed-width text: year at 0, month at 5, day at 8, hour at 11, minute at
    // 14, second at 17. Whatever follows the seconds is dropped, so two calls within one second
    // give the same version.
    std::string t = format_utc_ms(now_ms());
    return fmt::format("{}.{}.{}-{}{}{}", t.substr(0, 4), t.substr(5, 2), t.substr(8, 2), t.substr(11, 2),
                       t.substr(14, 2), t.substr(17, 2));
}

// An empty path means that component is not packed, and an empty version means one is made from
// the clock.
struct PackArgs {
    bool json = false;
    std::string store;
    std::string app, launcher, agent, media;
    std::string version;
    std::string key_file;
};

// The key, the choice of components and the version are checked before the first pack, so a bad
// call stops before the store is touched. Components are then packed one after another. The first
// failure ends the run, and nothing here takes back the ones packed before it.
Status run_pack(const PackArgs& a) {
    auto key = HV_TRY(signing_key(a.key_file));
    if (a.app.empty() && a.launcher.empty() && a.agent.empty() && a.media.empty())
        return fail("--app, --launcher, --agent, --media 가운데 하나는 줘야 한다");
    const std::string chosen = a.version.empty() ? version_from_clock() : a.version;
    auto v = proto::release_version_new(chosen);
    if (!v) return fail(v.error().message());
    // Read once, so that all components packed in this run carry the same creation time.
    const std::int64_t created_at = now_ms();
    const std::pair<std::string_view, const std::string*> components[] = {
        {"agent", &a.agent}, {"launcher", &a.launcher}, {"app", &a.app}};
    for (const auto& [component, path] : components) {
        if (path->empty()) continue;
        auto packed =
            pack_release(a.store, component, *path, *v, created_at, key, component_program(component).value_or(""));
        if (!packed)
            return fail(std::move(packed.error()).context(fmt::format("{} {} 을 만들지 못했다", component, chosen)));
    }
    if (!a.media.empty()) {
        auto packed = pack_media(a.store, a.media, *v, created_at, key);
        if (!packed) return fail(std::move(packed.error()).context(fmt::format("media {} 을 만들지 못했다", chosen)));
    }
    // Signing with a key the launcher does not trust still succeeds; the answer just says so, and
    // the exit code stays 0.
    Packed answer{chosen, is_trusted_signer(key)};
    if (a.json) {
        std::cout << json::encode(answer) << "\n";
    } else {
        std::cout << fmt::format("릴리스 {} 을 만들었다{}\n", chosen,
                                 answer.trusted ? "" : ". 이 열쇠는 런처가 믿는 열쇠가 아니다");
    }
    return {};
}

// Checks against the key built into this tool, so no key file is needed. A component the store
// lacks under this version is skipped, since a release may hold just some of them, but finding
// none at all is an error.
Status run_check(const std::string& version_text, const std::string& store) {
    auto v = proto::release_version_new(version_text);
    if (!v) return fail(v.error().message());
    auto key = trusted_key();
    if (!key) return fail("이 도구에는 믿는 서명 열쇠가 없다");
    std::vector<std::string> checked;
    for (std::string_view component : {"agent", "launcher", "app"}) {
        const fs::path folder = join_path(store, component, version_text);
        std::error_code ec;
        // symlink_status does not follow a link at the version folder itself, so a link there
        // counts as absent. With the error code passed in, a missing path is simply not a
        // directory instead of an exception.
        if (!fs::is_directory(fs::symlink_status(folder, ec))) continue;
        auto m = verify_release_dir(folder, *key, component, *v);
        if (!m)
            return fail(
                std::move(m.error()).context(fmt::format("{} {} 이 확인을 통과하지 못했다", component, version_text)));
        checked.emplace_back(component);
    }
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(join_path(store, "media", version_text), ec))) {
        auto m = verify_stored_media(store, *key, *v);
        if (!m)
            return fail(std::move(m.error()).context(fmt::format("media {} 이 확인을 통과하지 못했다", version_text)));
        checked.emplace_back("media");
    }
    if (checked.empty()) return fail(fmt::format("보관소에 {} 이 없다", version_text));
    std::cout << fmt::format("{} 을 확인했다: {}\n", version_text, fmt::join(checked, ", "));
    return {};
}

// has_releases records whether --releases was given at all, which the text alone cannot tell when
// it is empty.
struct MoveArgs {
    std::string kiosk, device, server, releases, key_file;
    bool has_releases = false;
};

// The kiosk ID and the device key are parsed before anything is signed, so a malformed one ends
// the command with the parser's own message and no order on standard output.
Status run_sign_move(const MoveArgs& a) {
    auto key = HV_TRY(signing_key(a.key_file));
    auto kiosk = proto::kiosk_id_new(a.kiosk);
    if (!kiosk) return fail(kiosk.error().message());
    auto device = proto::public_key_from_hex(a.device);
    if (!device) return fail(device.error().message());
    const std::int64_t issued_at = now_ms();
    // Both times come from one clock reading, so the lifetime is exact: an order issued at
    // 1,000,000 expires at 4,600,000. Without --releases the order carries no store at all, which
    // differs from an empty one.
    MoveOrder order{*kiosk,    *device,
                    a.server,  a.has_releases ? std::optional(a.releases) : std::nullopt,
                    issued_at, issued_at + move_order_lifetime_ms};
    Signed answer{sign_move_order(key, json::encode(order)), is_trusted_signer(key)};
    std::cout << json::encode(answer) << "\n";
    return {};
}

// The public key goes out first, on a line of its own, in the same form `key new` prints it. The
// private half is not shown.
Status run_key_show(const std::string& key_file) {
    auto key = HV_TRY(signing_key(key_file));
    std::cout << hex_encode(key.public_key) << "\n";
    if (is_trusted_signer(key)) {
        std::cout << "런처가 믿는 열쇠다\n";
    } else {
        auto trusted = trusted_key();
        std::cout << fmt::format("런처가 믿는 열쇠가 아니다. 이 빌드가 믿는 열쇠: {}\n",
                                 trusted ? hex_encode(*trusted) : std::string("(없음)"));
    }
    return {};
}

// Only its owner may read a private key; an existing file is never replaced.
Status write_key_file(const std::string& out, const crypto::Ed25519KeyPair& key) {
    // O_EXCL makes the check for an existing file and its creation one step, so a file that
    // appears in between is not overwritten. The mode is given at creation, so there is no moment
    // when others could read the key.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("{} 를 만들지 못했다: {}", out, std::strerror(errno)));
    const std::string text = hex_encode(key.secret) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // fsync stands before `ok` so that it runs even after a failed write; the other way round, &&
    // would skip it. A short write counts as a failure as well.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (!ok) return fail(fmt::format("{} 를 쓰지 못했다", out));
    return {};
}

// The public key is printed after the file is written, so a failed write leaves standard output
// empty and nobody notes down a key that was not saved.
Status run_key_new(const std::string& out) {
    auto key = crypto::ed25519_generate();
    HV_TRY(write_key_file(out, key));
    std::cout << hex_encode(key.public_key) << "\n";
    return {};
}

// The development key: its seed is in the sources, so anyone can sign for a build that trusts it.
Status run_key_dev(const std::string& out) {
    auto key = HV_TRY(signing_key_from_text(HV_RELEASE_DEV_SEED));
    HV_TRY(write_key_file(out, key));
    std::cout << hex_encode(key.public_key) << "\n";
    if (is_trusted_signer(key))
        std::cout << "개발용 열쇠다. 기본 빌드의 런처가 믿는다(-DHV_RELEASE_PUBLIC_KEY 로 만든 빌드는 믿지 않는다)\n";
    else
        std::cout
            << "개발용 열쇠다. 이 빌드는 다른 열쇠(-DHV_RELEASE_PUBLIC_KEY)를 믿으므로 런처가 받아들이지 않는다\n";
    return {};
}

// Turns a command's result into the exit code. Errors go to standard error, so a caller that reads
// JSON from standard output does not find them mixed in.
int finish(const Status& st) {
    if (st) return 0;
    std::cerr << stop_text(st.error()) << "\n";
    return 1;
}

}  // namespace

// The options are bound to the local variables below, which parsing fills in; a subcommand that
// was given then tests true and its function gets those values. The variables must therefore
// outlive the parse.
int run(int argc, char** argv) {
    CLI::App app{
        "릴리스를 만들고 서명하는 개발용 도구(hv-release 의 대역). 서명 열쇠는 --key-file 이나 "
        "HV_RELEASE_KEY_FILE 이 가리키는 파일(64자리 16진수 Ed25519 시드)에서 읽는다",
        "hv-release-dev"};
    app.require_subcommand(1);
    std::string key_file;
    // The subcommands that sign or show a key share one variable, which works because a single run
    // accepts one subcommand. The environment variable counts when the option is absent from the
    // command line.
    auto key_option = [&](CLI::App* sub) {
        sub->add_option("--key-file", key_file, "서명 열쇠 파일")->envname("HV_RELEASE_KEY_FILE");
    };

    PackArgs pack;
    auto* pack_cmd = app.add_subcommand("pack", "폴더를 릴리스로 묶어 서명하고 보관소에 넣는다");
    pack_cmd->add_flag("--json", pack.json, "답을 JSON 으로 낸다");
    pack_cmd->add_option("--store", pack.store, "릴리스 보관소 폴더")->required();
    pack_cmd->add_option("--app", pack.app, "앱으로 묶을 폴더, 또는 hv-kiosk.exe 로 넣을 실행 파일");
    pack_cmd->add_option("--launcher", pack.launcher, "런처로 묶을 폴더, 또는 hv-launcher.exe 로 넣을 실행 파일");
    pack_cmd->add_option("--agent", pack.agent, "에이전트로 묶을 폴더, 또는 hv-agent.exe 로 넣을 실행 파일");
    pack_cmd->add_option("--media", pack.media, "미디어 폴더(music/ 과 video/ 를 담은 것)");
    pack_cmd->add_option("--version", pack.version, "릴리스 버전. 주지 않으면 지금 시각으로 정한다");
    key_option(pack_cmd);

    std::string check_version, check_store;
    auto* check_cmd = app.add_subcommand("check", "보관소의 릴리스를 이 빌드가 믿는 열쇠로 확인한다");
    check_cmd->add_option("--version", check_version, "릴리스 버전")->required();
    check_cmd->add_option("--store", check_store, "릴리스 보관소 폴더")->required();

    MoveArgs move;
    auto* move_cmd = app.add_subcommand("sign-move", "기기 한 대를 옮기는 명령에 서명한다(한 시간 동안 쓸 수 있다)");
    move_cmd->add_option("--kiosk", move.kiosk, "기기 ID")->required();
    move_cmd->add_option("--device", move.device, "기기 공개키(16진수)")->required();
    move_cmd->add_option("--server", move.server, "새 서버 주소")->required();
    auto* releases = move_cmd->add_option("--releases", move.releases, "새 릴리스 보관소");
    key_option(move_cmd);

    auto* key_cmd = app.add_subcommand("key", "서명 열쇠");
    key_cmd->require_subcommand(1);
    auto* show_cmd = key_cmd->add_subcommand("show", "열쇠의 공개키와, 이 빌드가 믿는 열쇠인지 보인다");
    key_option(show_cmd);
    std::string new_out;
    auto* new_cmd = key_cmd->add_subcommand("new", "새 열쇠 파일을 만든다(있는 파일은 바꾸지 않는다)");
    new_cmd->add_option("--out", new_out, "만들 열쇠 파일")->required();
    std::string dev_out;
    auto* dev_cmd =
        key_cmd->add_subcommand("dev", "기본 빌드가 믿는 개발용 열쇠를 파일로 쓴다(있는 파일은 바꾸지 않는다)");
    dev_cmd->add_option("--out", dev_out, "만들 열쇠 파일")->required();

    // This macro returns from run itself on a parse error and on --help, so the lines below see a
    // complete, accepted command line.
    CLI11_PARSE(app, argc, argv);

    if (*pack_cmd) {
        pack.key_file = key_file;
        return finish(run_pack(pack));
    }
    if (*check_cmd) return finish(run_check(check_version, check_store));
    if (*move_cmd) {
        move.key_file = key_file;
        move.has_releases = releases->count() > 0;
        return finish(run_sign_move(move));
    }
    if (*show_cmd) return finish(run_key_show(key_file));
    if (*dev_cmd) return finish(run_key_dev(dev_out));
    // Exactly one subcommand is required at both levels, so with the others ruled out this must be
    // `key new`. A new subcommand needs its own test above this line, or it would end up here.
    return finish(run_key_new(new_out));
}

}  // namespace hv::release_dev

int main(int argc, char** argv) { return hv::release_dev::run(argc, argv); }
