// The fleet's JSON document and status text written in parts give the bytes of each written
// whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hv/hvk/output.hpp"
#include "hv/hvk/tables.hpp"
#include "hv/testing/kiosk.hpp"

namespace {

namespace proto = hv::proto;

// Varies the view by index so that a long list mixes its shapes: every third kiosk has no report,
// every second is online, every fourth is in dev. Index 5 is the first with both a report and a
// hostname holding control characters, since index 0 has no report.
proto::DeviceView device(std::size_t i) {
    // The float varies with the index, so the documents compared hold many different fractions.
    auto report = hv::testing::sample_report("0.1." + std::to_string(i % 7), 0.1f * static_cast<float>(i % 1000));
    report.host.hostname = i % 5 == 0 ? "kiosk\x1b[2J\r\"" + std::to_string(i) : "kiosk-" + std::to_string(i);
    std::optional<proto::Stamped> stamped;
    if (i % 3 != 0)
        stamped = proto::Stamped{std::make_shared<const proto::LauncherReport>(report),
                                 1'000 + 7 * static_cast<std::int64_t>(i)};
    return {.kiosk_id = proto::kiosk_id_from_str("KSK-7QF2K3M9").value(),
            .first_seen = static_cast<std::int64_t>(i),
            .online_since = i % 2 == 0 ? std::optional<std::int64_t>(500) : std::nullopt,
            .last_seen = 1'000,
            .report = stamped,
            .channel = i % 4 == 0 ? proto::Channel::Dev : proto::Channel::Prod,
            .iot_api = std::nullopt,
            .iot_api_not_configured = std::nullopt};
}

// The reference document, written in one go. The writer settings, the key order and the closing
// newline must match write_snapshot_list, because the comparison is byte for byte.
std::string whole(std::int64_t at, const std::vector<proto::DeviceView>& devices) {
    hv::json::Writer w(true);
    w.widen_f32();
    w.begin_object();
    w.key("at");
    w.sint(at);
    w.key("devices");
    hv::json::write(w, devices);
    w.end_object();
    return w.take() + "\n";
}

TEST(SnapshotList, PartsGiveTheWholeDocumentsBytes) {
    struct Case {
        std::size_t devices;
        std::size_t part;
    };
    // Covers an empty list, a part size of one byte, and one of 1 << 30.
    const Case cases[] = {{0, 1 << 18}, {1, 1 << 18}, {1, 1}, {2500, 1}, {2500, 1 << 18}, {2500, 1 << 30}};
    for (const auto& c : cases) {
        std::vector<proto::DeviceView> devices;
        for (std::size_t i = 0; i < c.devices; ++i) devices.push_back(device(i));
        std::string got;
        std::size_t parts = 0;
        hv::hvk::write_snapshot_list(1'798'000'000'000, "devices", devices, c.part, [&](std::string_view p) {
            got += p;
            ++parts;
        });
        EXPECT_EQ(got, whole(1'798'000'000'000, devices)) << c.devices << " devices, parts of " << c.part;
        // Equal bytes alone would also pass if everything were gathered and handed over once; the
        // count shows that the output really comes in pieces.
        if (c.devices == 2500 && c.part == 1) {
            EXPECT_GT(parts, 1000u);
        }
    }
}

TEST(StatusText, PartsGiveTheWholeTextWithDeviceTextsEscaped) {
    proto::FleetSnapshot fleet;
    fleet.at = 5'000;
    for (std::size_t i = 0; i < 1200; ++i) fleet.devices.push_back(device(i));
    const std::string text = hv::hvk::status_text(fleet);
    // No raw escape byte may reach the terminal; the next check shows that the hostname is still
    // there in escaped form.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_NE(text.find("kiosk\\u{1b}[2J\\r"), std::string::npos);
    for (std::size_t part : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 30}) {
        std::string got;
        hv::hvk::write_status_text(fleet, part, [&](std::string_view p) { got += p; });
        EXPECT_EQ(got, text) << "parts of " << part;
    }
}

}  // namespace
