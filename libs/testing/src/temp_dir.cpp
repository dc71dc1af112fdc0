#include "hv/testing/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace hv::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hv-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // A test may have taken rights away to make a write fail; give them back so removal works.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

}  // namespace hv::testing
