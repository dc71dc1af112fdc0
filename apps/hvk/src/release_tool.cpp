/*
 * Finds the release tool, runs it as a child process and turns what it prints into typed answers.
 * tool_places gathers the places to look, choose picks one program, and run_release_tool starts
 * it, reads its output to the end and waits for it. pack_release and sign_move parse that output
 * and refuse an answer whose key is not trusted, while check_release needs only the tool's
 * success.
 */
#include "hv/hvk/release_tool.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "hv/hex.hpp"
#include "hv/hvk/failure.hpp"
#include "hv/platform/process.hpp"

namespace hv::hvk {
namespace {

namespace fs = std::filesystem;

std::string tool_file_name() { return std::string(release_tool_file) + std::string(program_suffix); }

// Shared by a tool that was not found and one that would not start, so both give the same advice
// and keep their own cause.
Error start_failure(const std::string& tried, Error cause) {
    return std::move(cause).context(
        fmt::format("{} 를 실행하지 못했습니다. hvk 와 같은 폴더에 두거나 PATH 에 넣어 주세요", tried));
}

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows links
}

struct Chosen {
    fs::path program;   // always absolute
    // A full path for the copy beside hvk, but only the bare name for one found through the search
    // path.
    std::string shown;  // what the start failure names
};

// The copy beside hvk wins over the search path. It only has to be a regular file; the execute
// permission is tested just for search path entries, so a copy beside hvk that cannot be executed
// fails at the start and is not passed over.
Result<Chosen> choose(const ToolPlaces& places) {
    const std::string name = tool_file_name();
    if (places.own_program) {
        fs::path beside = places.own_program->parent_path() / name;
        if (regular_file(beside)) return Chosen{beside, beside.string()};
    }
    if (places.search_path) {
        std::string_view rest = *places.search_path;
        while (true) {
            const auto colon = rest.find(':');
            // Without a colon, substr takes all that remains. The path "/usr/bin::bin" is split
            // into "/usr/bin", an empty entry and "bin", and only the first is searched.
            const std::string_view entry = rest.substr(0, colon);
            // Only an absolute entry names a folder independent of where hvk was started.
            if (!entry.empty() && entry.front() == '/') {
                fs::path candidate = fs::path(entry) / name;
                if (regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return Chosen{candidate, name};
            }
            // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be
            // removed and the last entry would be searched forever.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // No system call failed here, so the usual code for a missing file is supplied as the cause.
    return fail(start_failure(name, os_error(ENOENT)));
}

// The first non-zero read ends with the end of the output; a read error is the tool's failure.
Result<std::string> read_all(int fd) {
    // Gathers output of any length in pieces: 20000 bytes need at least two reads with this
    // buffer. A read of 0 marks the end, which on a pipe comes once the writing ends are closed.
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

// key_file is not set here; without it run_release_tool adds no key variable to the tool's
// environment.
ToolPlaces tool_places() {
    ToolPlaces places;
    places.own_program = platform::own_program_path();
    if (const char* path = std::getenv("PATH")) places.search_path = path;
    return places;
}

Result<std::string> run_release_tool(const std::vector<std::string>& args, const ToolPlaces& places) {
    const Chosen chosen = HV_TRY(choose(places));
    platform::Launch launch;
    launch.program = chosen.program;
    launch.args = args;
    if (places.key_file) launch.env.emplace_back("HV_RELEASE_KEY_FILE", places.key_file->string());
    launch.in = platform::stdio::Null{};
    launch.out = platform::stdio::Pipe{};
    // The tool's error text goes straight to the user's terminal or log, so the failure returned
    // below can stay short. Standard output is kept apart because callers parse it.
    launch.err = platform::stdio::Inherit{};
    auto process = platform::start_process(launch);
    if (!process) return fail(start_failure(chosen.shown, Error(process.error().root())));
    // hvk runs one chain and talks to no server while the tool runs, so this waits in place.
    Fd output = process->take_output();
    // Reading comes before waiting: a tool that fills the pipe blocks until someone reads, so
    // waiting first could hang both processes. The wait takes place even after a failed read, so
    // that the child is collected before this returns.
    auto bytes = read_all(output.get());
    auto exit = process->wait();
    if (!exit || exit->code != 0 || !bytes) return fail("hv-release 가 실패했습니다");
    return std::move(*bytes);
}

Result<release::Packed> pack_release(const std::vector<std::pair<std::string, std::filesystem::path>>& parts,
                                     const std::optional<proto::ReleaseVersion>& version,
                                     const std::filesystem::path& store, const ToolPlaces& places) {
    std::vector<std::string> args = {"pack", "--json", "--store", store.string()};
    // Each part becomes an option named after its component followed by its path, so a part called
    // "app" gives "--app" and then the path. Arguments are separate elements, so spaces in a path
    // need no quoting.
    for (const auto& [component, path] : parts) {
        args.push_back("--" + component);
        args.push_back(path.string());
    }
    if (version) {
        args.emplace_back("--version");
        args.push_back(version->str());
    }
    const std::string out = HV_TRY(run_release_tool(args, places));
    auto packed = release::read_packed(out);
    if (!packed) return fail(std::move(packed.error()).context("hv-release 의 답을 읽지 못했습니다"));
    // By now the tool has already made the release. The failure keeps the caller from going on
    // with something that kiosks would refuse.
    if (!packed->trusted)
        return fail(
            fmt::format("릴리스 {} 을 만들었지만 이 PC 의 서명 열쇠는 런처가 믿는 열쇠가 아닙니다. 기기가 "
                        "받아들이지 않으므로 내리지 않았습니다. `hv-release key show` 로 확인하세요.",
                        packed->version));
    return packed;
}

Status check_release(const proto::ReleaseVersion& version, const std::filesystem::path& store,
                     const ToolPlaces& places) {
    // The printed output is dropped; a zero exit status is the whole answer.
    auto ran = run_release_tool({"check", "--version", version.str(), "--store", store.string()}, places);
    if (!ran)
        return fail(std::move(ran.error())
                        .context(fmt::format("보관소에서 {} 을 확인하지 못했습니다. 아무것도 바꾸지 않았습니다",
                                             version.str())));
    return {};
}

Result<release::Signed> sign_move(const proto::KioskId& kiosk, const proto::DevicePublicKey& device,
                                  const std::string& server, const std::optional<std::string>& releases,
                                  const ToolPlaces& places) {
    std::vector<std::string> args = {"sign-move",     "--kiosk",  kiosk.str(), "--device",
                                     device.to_hex(), "--server", server};
    // The option is left out entirely when no value is given, instead of being passed with an
    // empty one.
    if (releases) {
        args.emplace_back("--releases");
        args.push_back(*releases);
    }
    const std::string out = HV_TRY(run_release_tool(args, places));
    auto answer = release::read_signed(out);
    if (!answer) return fail("hv-release 의 답을 읽지 못했습니다: " + answer.error().text());
    // Same rule as in pack_release: a signature from an untrusted key never reaches the caller, so
    // it cannot be sent to a kiosk.
    if (!answer->trusted)
        return fail(stop(1,
                         "이 PC 의 서명 열쇠는 런처가 믿는 열쇠가 아닙니다. 기기가 받아들이지 않으므로 보내지 "
                         "않았습니다. `hv-release key show` 로 확인하세요."));
    return answer;
}

}  // namespace hv::hvk
