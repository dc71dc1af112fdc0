/*
 * Sets up logging to the console and a size-limited file. The file is tried first, but the filter
 * and console output are installed whether or not it opened, and its error is returned last, so a
 * caller that gets a failure can still log.
 */
#include "hv/launcher/logfile.hpp"

#include <cstdlib>
#include <system_error>

#include "hv/atomic_file.hpp"
#include "hv/launcher/file_errors.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;

void filter_from_env() {
    const char* spec = std::getenv("HV_LOG");
    // An unset, empty or rejected spec ends at info; the null test must stay first, since the next
    // one dereferences the pointer.
    if (!spec || !*spec || !log::try_set_filter(spec)) log::set_filter("info");
}

bool colour_wanted() {
    const char* no_colour = std::getenv("NO_COLOR");
    return !no_colour || !*no_colour;
}

}  // namespace

Result<log::LogFile> open_log_file(const fs::path& path) {
    const fs::path folder = path.parent_path();
    if (folder.empty()) return fail("로그 파일 경로에 폴더가 없다");
    std::error_code ec;
    ec = create_folders(folder, log_folder_mode);
    if (ec) return fail(create_folder_error(os_error(ec), folder));

    // A size that cannot be read (no file yet) or a move that fails leaves the file as it is.
    if (auto size = fs::file_size(path, ec); !ec && size > log_size_limit)
        fs::rename(path, log::rotated_path(path), ec);

    auto file = log::LogFile::open(path, log_size_limit);
    if (!file) return fail(open_error(std::move(file).error(), path));
    return file;
}

Status init_logging(const fs::path& path) {
    auto file = open_log_file(path);
    filter_from_env();
    log::ConsoleAndFile outputs{.colour = colour_wanted(), .file = std::nullopt};
    if (file) outputs.file = std::move(*file);
    log::to_console_and_file(std::move(outputs));
    // Moving the LogFile out leaves the Result still holding a value, so this test still tells
    // success from failure.
    if (!file) return fail(std::move(file).error());
    return {};
}

}  // namespace hv::launcher
