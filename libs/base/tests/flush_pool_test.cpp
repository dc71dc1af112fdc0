#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "hv/flush_pool.hpp"

namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path path;
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "hv-flush-pool-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

hv::Fd written(const fs::path& path, std::string_view text) {
    hv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd);
    EXPECT_EQ(hv::write_all(fd.get(), text), 0);
    return fd;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// More files than threads and than the queue holds: every one flushed and its descriptor closed.
TEST(FlushPool, FlushesAndClosesEveryFile) {
    Folder folder;
    std::vector<int> numbers;
    {
        hv::FlushPool pool(" 를 디스크에 내리지 못했다", 3, 4);
        for (int i = 0; i < 40; ++i) {
            const fs::path path = folder.path / ("f" + std::to_string(i));
            auto fd = written(path, "content " + std::to_string(i));
            numbers.push_back(fd.get());
            auto pushed = pool.push(std::move(fd), path);
            ASSERT_TRUE(pushed) << pushed.error().text();
        }
        auto all = pool.wait_all();
        ASSERT_TRUE(all) << all.error().text();
        for (int n : numbers) EXPECT_FALSE(is_open(n)) << n;
        EXPECT_TRUE(pool.wait_all());  // nothing left to wait for
    }
}

// A file that cannot be flushed (a pipe) fails the wait and every later push, by its path.
TEST(FlushPool, TheFirstFailureIsKeptWithItsPath) {
    Folder folder;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    hv::Fd writer(ends[1]);
    hv::FlushPool pool(" 를 디스크에 내리지 못했다");
    const fs::path good = folder.path / "good";
    ASSERT_TRUE(pool.push(written(good, "x"), good));
    ASSERT_TRUE(pool.push(hv::Fd(ends[0]), folder.path / "pipe"));
    auto all = pool.wait_all();
    ASSERT_FALSE(all);
    const std::string expected =
        (folder.path / "pipe").string() + " 를 디스크에 내리지 못했다: Invalid argument (os error 22)";
    EXPECT_EQ(all.error().text(), expected);
    auto later = pool.push(written(folder.path / "later", "y"), folder.path / "later");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().text(), expected);
}

// Given up with files still queued: the pool ends without waiting for them.
TEST(FlushPool, EndsWithFilesStillQueued) {
    Folder folder;
    hv::FlushPool pool(" 를 디스크에 내려 쓰지 못했다", 1, 64);
    for (int i = 0; i < 20; ++i) {
        const fs::path path = folder.path / ("f" + std::to_string(i));
        ASSERT_TRUE(pool.push(written(path, std::string(4096, 'a')), path));
    }
}

}  // namespace
