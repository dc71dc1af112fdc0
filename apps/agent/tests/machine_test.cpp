// The kiosk account's hive is unloaded by the value that loaded it, once, on every path.
#include "hv/agent/machine.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace hv::agent {
namespace {

const std::string sid = "S-1-5-21-1-2-3-1001";

TEST(KioskUser, UnloadsOnlyAHiveItLoadedAndOnlyOnce) {
    std::vector<std::string> unloaded;
    auto unload = [&](std::string_view s) { unloaded.emplace_back(s); };
    {
        KioskUser logged_on(sid);
        EXPECT_EQ(logged_on.sid(), sid);
        EXPECT_FALSE(logged_on.hive_loaded());
    }
    EXPECT_TRUE(unloaded.empty());

    {
        KioskUser user(sid);
        user.hive_loaded_here(unload);
        EXPECT_TRUE(user.hive_loaded());
        KioskUser moved(std::move(user));
        EXPECT_TRUE(moved.hive_loaded());
    }
    EXPECT_EQ(unloaded, std::vector<std::string>{sid});

    unloaded.clear();
    {
        KioskUser user(sid);
        user.hive_loaded_here(unload);
        user.release_hive();
        EXPECT_FALSE(user.hive_loaded());
    }
    EXPECT_EQ(unloaded, std::vector<std::string>{sid});

    // A command that ends with a failure still leaves the hive unloaded.
    unloaded.clear();
    try {
        KioskUser user("S-1-5-21-9");
        user.hive_loaded_here(unload);
        throw std::runtime_error("restore failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(unloaded, std::vector<std::string>{"S-1-5-21-9"});

    // Assigning over a value that loaded a hive unloads that hive first.
    unloaded.clear();
    {
        KioskUser a("S-a");
        a.hive_loaded_here(unload);
        KioskUser b("S-b");
        b.hive_loaded_here(unload);
        a = std::move(b);
        EXPECT_EQ(unloaded, std::vector<std::string>{"S-a"});
        EXPECT_EQ(a.sid(), "S-b");
    }
    EXPECT_EQ(unloaded, (std::vector<std::string>{"S-a", "S-b"}));
}

}  // namespace
}  // namespace hv::agent
