// The built-in icons: the five documents as stored, and lookups that must find nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/monitor/icons.hpp"

namespace {

using namespace hv::monitor;

// The sizes are bytes of the whole document, including the line feed at its end, so a changed icon
// needs its number changed here too. The shared opening and ending are checked for each.
TEST(Icons, TheDocumentsHaveTheirStoredSizes) {
    struct Case {
        const char* path;
        std::size_t bytes;
    };
    for (const Case& c :
         {Case{"icons/devices.svg", 258}, Case{"icons/approvals.svg", 271}, Case{"icons/patch.svg", 253},
          Case{"icons/history.svg", 249}, Case{"icons/settings.svg", 474}}) {
        auto doc = icon_asset_load(c.path);
        ASSERT_TRUE(doc) << c.path;
        EXPECT_EQ(doc->size(), c.bytes) << c.path;
        EXPECT_TRUE(doc->starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" )"));
        EXPECT_TRUE(doc->ends_with("</svg>\n"));
    }
}

// Compares the full text, so even a reordered attribute fails.
TEST(Icons, TheDevicesIconIsAMonitorOnAStand) {
    EXPECT_EQ(*icon_asset_load("icons/devices.svg"),
              R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" )"
              R"(stroke="#000" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">)"
              R"(<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/></svg>)"
              "\n");
}

// Another letter case, a backslash, a bare name, an empty path, a trailing blank and a doubled
// letter: the lookup neither folds nor trims.
TEST(Icons, OnlyTheExactPathFindsAnIcon) {
    for (const char* path :
         {"icons/Devices.svg", "icons\\devices.svg", "devices.svg", "", "icons/devices.svg ", "icons/devicess.svg"})
        EXPECT_EQ(icon_asset_load(path), std::nullopt) << path;
}

// The argument is a plain prefix and not a folder: "icons/p" gives just the patch icon. Results
// keep the table's order, which is not alphabetical, and a prefix that fits nothing gives an empty
// list.
TEST(Icons, TheListingServesTheSameTable) {
    EXPECT_EQ(icon_asset_list("icons/"),
              (std::vector<std::string_view>{"icons/devices.svg", "icons/approvals.svg", "icons/patch.svg",
                                             "icons/history.svg", "icons/settings.svg"}));
    EXPECT_EQ(icon_asset_list("icons/p"), (std::vector<std::string_view>{"icons/patch.svg"}));
    EXPECT_TRUE(icon_asset_list("img/").empty());
}

}  // namespace
