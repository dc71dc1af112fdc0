// The fleet view's scenarios: the waiting list and its limit, take-over of a waiting entry,
// decisions, connection serials and what the fleet snapshot shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "hv/json/codec.hpp"
#include "hv/proto/report.hpp"
#include "hv/server/registry.hpp"
#include "test_support.hpp"

namespace hv::server {
namespace {

using Registry = DeviceRegistry;

// Builds a report with only its version set, which is what the tests read back to tell which
// report a device holds. Passing the shared pointer on gives the decoded form of SharedReport, the
// counterpart of the text form that canonical() makes further down.
proto::SharedReport report(const char* version) {
    auto r = std::make_shared<proto::LauncherReport>();
    r->launcher_version = version;
    return r;
}

using hv::server::testing::kid;

// Only the last byte varies, so two keys are equal exactly when their n is equal. The parse result
// is dereferenced unchecked, so the fixed bytes have to stay ones that public_key_from_bytes
// accepts. Because n is a single byte, callers that number keys by kiosk cast down to it and stay
// at 100 or below.
proto::DevicePublicKey key(std::uint8_t n) {
    std::array<std::uint8_t, 33> b{};
    b[0] = 0x02;
    b[32] = n;
    b[1] = 0x5a;
    return *proto::public_key_from_bytes(b);
}

// Both parse results are dereferenced unchecked, so callers must pass a well-formed name and URL.
proto::IotApi api(const char* name, const char* url) {
    return proto::IotApi{*proto::iot_api_name_from_str(name), *proto::iot_api_url_new(url)};
}

// The address and host given here are the ones the pending-row test expects back from the
// snapshot, so a change here has to be made there too. The replaces flag comes out as the row's
// replaces_approved.
Registry::PendingRequest request(const proto::KioskId& id, const proto::DevicePublicKey& k, bool replaces = false) {
    return Registry::PendingRequest{id, k, "192.0.2.7", "0.1.0", proto::HostInfo{"kiosk-pc", "Windows 11"}, replaces};
}

// The 100 is the first_seen that later tests expect to survive a new key or an import. The record
// carries no approved key, which comes to the registry separately as an ApprovedKey. The endpoint
// name need not be configured: some tests pass one that is not, to see how it is shown.
DeviceRecord record(const proto::KioskId& id, proto::Channel channel, std::optional<const char*> iot = std::nullopt) {
    DeviceRecord r{id, 100, 200, channel, std::nullopt};
    if (iot) r.iot_api = *proto::iot_api_name_from_str(*iot);
    return r;
}

Registry empty_registry() { return Registry({}, {}, {}); }

// The kiosk on line as its session puts it there: admitted with its approved key; a kiosk
// without one is approved first with key(1), in the channel it has.
std::uint64_t online(Registry& reg, const proto::KioskId& id, std::int64_t now) {
    // Null for a kiosk the registry has not seen, while a stored kiosk that came without an
    // ApprovedKey is found but has no key. Both cases need an approval before admit() can succeed.
    const auto* known = reg.device(id);
    // register_approved() sets the channel of a known device as well, so the present one is passed
    // back in. With a fixed Prod here, a Dev record would change channel just by coming online.
    if (!known || !known->key) reg.register_approved(id, key(1), known ? known->channel : proto::Channel::Prod, now);
    // The device is looked up afresh, since the pointer taken above is null when the kiosk was
    // added only a line ago.
    auto admitted = reg.admit(id, *reg.device(id)->key, now);
    // EXPECT is used because a fatal ASSERT cannot return from a function with a result. After a
    // failure the caller gets 0, which matches no issued serial, as the counter's first number is
    // 1.
    EXPECT_TRUE(admitted.serial) << id.str();
    return admitted.serial.value_or(0);
}

// The limit counts entries, not kiosks. The fifty accepted requests take the numbers 1 to 50 and
// the two refused ones take none, so the next connection gets 51; had refusals used up numbers, it
// would get 53.
TEST(RegistryTest, FiftyFirstNewDeviceIsRefusedAndTheCounterStays) {
    auto reg = empty_registry();
    std::vector<Registry::Waiting> waits;
    for (std::uint64_t i = 1; i <= 50; ++i) {
        auto w = reg.add_pending_device(request(kid(i), key(1)), 1000);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->token, i);
        // Holds on to the receiving ends, so that all fifty sessions are still waiting when the
        // list is found full.
        waits.push_back(std::move(*w));
    }
    EXPECT_FALSE(reg.add_pending_device(request(kid(51), key(1)), 1000));
    // Another key of a waiting kiosk is another entry, and refused too.
    EXPECT_FALSE(reg.add_pending_device(request(kid(1), key(2)), 1000));
    EXPECT_EQ(reg.waiting_count(), 50u);
    EXPECT_EQ(online(reg, kid(99), 1000), 51u);
}

// A repeat of the same kiosk and key replaces its entry instead of adding one, so the limit does
// not stand in its way. The count stays at 50, while the entry gets a new token, 51, and a new
// waiting time, 2000 in place of 1000.
TEST(RegistryTest, SameKioskAndKeyTakesOverTheWaitingEntryEvenWhenFull) {
    auto reg = empty_registry();
    std::vector<Registry::Waiting> waits;
    for (std::uint64_t i = 1; i <= 50; ++i) waits.push_back(*reg.add_pending_device(request(kid(i), key(7)), 1000));

    auto again = reg.add_pending_device(request(kid(3), key(7)), 2000);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->token, 51u);
    EXPECT_EQ(reg.waiting_count(), 50u);

    // The older session's channel closes without a decision.
    EXPECT_TRUE(waits[2].decision.is_closed());
    // Kiosk 3 sits at index 2, because the loop numbers kiosks from 1. A closed channel with
    // nothing in it is how the replaced session learns that it was superseded, as opposed to
    // rejected, which would deliver a value.
    EXPECT_FALSE(waits[2].decision.try_receive());
    EXPECT_FALSE(again->decision.is_closed());

    auto snap = reg.build_fleet_snapshot(3000);
    auto it =
        std::find_if(snap.pending.begin(), snap.pending.end(), [&](const auto& p) { return p.kiosk_id == kid(3); });
    // Stops the test here if the row is missing, since the next line dereferences the iterator.
    ASSERT_NE(it, snap.pending.end());
    EXPECT_EQ(it->since, 2000);
}

// Both entries share kiosk and code, so the token alone tells them apart. A session that was taken
// over may clean up late: its token 1 must not remove the entry that now carries token 2, or the
// newer session would lose its place.
TEST(RegistryTest, RemovingWithAnOutdatedTokenLeavesTheNewerEntry) {
    auto reg = empty_registry();
    auto first = *reg.add_pending_device(request(kid(1), key(1)), 1000);
    auto second = *reg.add_pending_device(request(kid(1), key(1)), 1100);
    auto code = proto::key_fingerprint(key(1));
    reg.remove_pending_device(kid(1), code, first.token);
    EXPECT_EQ(reg.waiting_count(), 1u);
    EXPECT_EQ(reg.pending_key(kid(1), code), key(1));
    reg.remove_pending_device(kid(1), code, second.token);
    EXPECT_EQ(reg.waiting_count(), 0u);
    // Removing the entry drops its sending end, so a receiver that is still held sees the channel
    // closed.
    EXPECT_TRUE(second.decision.is_closed());
}

// A code one character off, as an operator might mistype it.
proto::Fingerprint off_by_one(const proto::Fingerprint& code) {
    std::string text = code.str();
    // Turns a leading 0 into 1 and any other leading character into 0. The result therefore
    // differs from the input whatever the code is, and still parses as a code.
    text[0] = text[0] == '0' ? '1' : '0';
    return *proto::confirmation_code_from_str(text);
}

// A decision has to name the kiosk and the exact code of a waiting key. A miss leaves the entry as
// it was, and a hit consumes it, so the later approval cannot overturn the rejection already
// delivered.
TEST(RegistryTest, DecisionWithAnotherCodeOrASecondTimeFindsNothing) {
    auto reg = empty_registry();
    auto wait = *reg.add_pending_device(request(kid(1), key(1)), 1000);
    auto code = proto::key_fingerprint(key(1));
    EXPECT_FALSE(reg.decide_pending(kid(1), off_by_one(code), PendingDecision::Approved, 2000));
    EXPECT_FALSE(reg.knows_device(kid(1)));
    EXPECT_EQ(reg.waiting_count(), 1u);
    // The key lookup obeys the same match, so a mistyped code yields no key even though the kiosk
    // itself has an entry waiting.
    EXPECT_FALSE(reg.pending_key(kid(1), off_by_one(code)));

    EXPECT_TRUE(reg.decide_pending(kid(1), code, PendingDecision::Rejected, 2000));
    EXPECT_EQ(wait.decision.try_receive(), PendingDecision::Rejected);
    EXPECT_FALSE(reg.knows_device(kid(1)));
    EXPECT_FALSE(reg.decide_pending(kid(1), code, PendingDecision::Approved, 2100));
}

// Approval alone creates the device but does not connect it; that takes a later admit(). Both
// times come from the decision at 5000, not from the request at 1000.
TEST(RegistryTest, ApprovingAnUnknownKioskAddsItOfflineOnProd) {
    auto reg = empty_registry();
    auto wait = *reg.add_pending_device(request(kid(1), key(1)), 1000);
    ASSERT_TRUE(reg.decide_pending(kid(1), proto::key_fingerprint(key(1)), PendingDecision::Approved, 5000));
    EXPECT_EQ(wait.decision.try_receive(), PendingDecision::Approved);
    const auto* d = reg.device(kid(1));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->online);
    EXPECT_FALSE(d->report);
    EXPECT_FALSE(d->iot_api);
    EXPECT_EQ(d->channel, proto::Channel::Prod);
    EXPECT_EQ(d->first_seen, 5000);
    EXPECT_EQ(d->last_seen, 5000);
    EXPECT_EQ(reg.waiting_count(), 0u);
}

TEST(RegistryTest, ApprovingAKnownKioskWithANewKeyKeepsItsRecordButNotItsOldLink) {
    // The stored record has no key, so online() first approves key(1) and keeps the Dev channel.
    // The later approval of key(9) then replaces a key that has a live link.
    Registry reg({api("dev", "https://dev.example")}, {record(kid(1), proto::Channel::Dev, "dev")}, {});
    auto old_serial = online(reg, kid(1), 1000);
    ASSERT_TRUE(reg.store_report(kid(1), old_serial, report("report one"), 1100));

    auto wait = *reg.add_pending_device(request(kid(1), key(9), true), 1200);
    // Approval of another key ends the current connection's hold on the device, because that link
    // proved the old key. Channel, endpoint, first_seen and the last report belong to the kiosk
    // and stay.
    ASSERT_TRUE(reg.decide_pending(kid(1), proto::key_fingerprint(key(9)), PendingDecision::Approved, 1300));
    const auto* d = reg.device(kid(1));
    EXPECT_FALSE(d->online);  // even though the old link is still connected
    EXPECT_EQ(d->channel, proto::Channel::Dev);
    EXPECT_EQ(d->iot_api->str(), "dev");
    EXPECT_EQ(d->first_seen, 100);
    EXPECT_EQ(d->report->value->launcher_version, "report one");

    // The old link's reports are dropped and its end changes nothing.
    EXPECT_FALSE(reg.store_report(kid(1), old_serial, report("late"), 1400));
    // With no current serial on the device, the old one matches nothing. A true here would tell
    // the old session that it had taken the device offline.
    EXPECT_FALSE(reg.mark_device_offline(kid(1), old_serial, 1400));
}

// Every admission takes a new serial, and only its holder may store reports or end the connection.
// This covers a kiosk that reconnects before its old link is noticed as dead: the late end of the
// old link must not take the new one offline.
TEST(RegistryTest, TheNewestLinkOwnsTheDevice) {
    Registry reg({}, {record(kid(1), proto::Channel::Prod)}, {});
    auto older = online(reg, kid(1), 1000);
    auto newer = online(reg, kid(1), 2000);
    EXPECT_NE(older, newer);
    EXPECT_FALSE(reg.store_report(kid(1), older, report("old"), 2100));
    EXPECT_FALSE(reg.mark_device_offline(kid(1), older, 2200));
    EXPECT_EQ(reg.online_serial(kid(1)), newer);
    EXPECT_TRUE(reg.store_report(kid(1), newer, report("new"), 2300));
    // A stored report moves last_seen to 2300. The refused calls at 2100 and 2200 must leave no
    // trace, and the accepted end of the link then moves it on to 2400.
    EXPECT_EQ(reg.device(kid(1))->last_seen, 2300);
    EXPECT_TRUE(reg.mark_device_offline(kid(1), newer, 2400));
    EXPECT_FALSE(reg.online_serial(kid(1)));
    EXPECT_EQ(reg.device(kid(1))->last_seen, 2400);
}

TEST(RegistryTest, AStopTakesEveryOnlineDeviceOfflineAsOfItsTime) {
    Registry reg({},
                 {record(kid(1), proto::Channel::Prod), record(kid(2), proto::Channel::Prod),
                  record(kid(3), proto::Channel::Prod)},
                 {});
    auto first = online(reg, kid(1), 1000);
    online(reg, kid(3), 1100);
    auto gone = online(reg, kid(2), 1200);
    ASSERT_TRUE(reg.mark_device_offline(kid(2), gone, 1300));

    // Just the devices that were online are returned and stamped with 5000. Kiosk 2 went offline
    // earlier, so it is not listed and keeps its own 1300.
    EXPECT_EQ(reg.mark_all_offline(5000), (std::vector{kid(1), kid(3)}));
    EXPECT_FALSE(reg.online_serial(kid(1)));
    EXPECT_FALSE(reg.online_serial(kid(3)));
    EXPECT_EQ(reg.device(kid(1))->last_seen, 5000);
    EXPECT_EQ(reg.device(kid(3))->last_seen, 5000);
    EXPECT_EQ(reg.device(kid(2))->last_seen, 1300);
    // The link that was current then finds its device gone.
    EXPECT_FALSE(reg.mark_device_offline(kid(1), first, 6000));
    // A repeated stop finds nobody online, so it returns an empty list.
    EXPECT_TRUE(reg.mark_all_offline(7000).empty());
}

// The token takes 1 and the connection takes 2, with the approval in between using no number.
// online() finds the approved key already there and goes straight to admission. A token and a
// serial can thus never have the same value.
TEST(RegistryTest, SerialsAndTokensShareOneCounter) {
    auto reg = empty_registry();
    auto wait = *reg.add_pending_device(request(kid(1), key(1)), 1000);
    EXPECT_EQ(wait.token, 1u);
    ASSERT_TRUE(reg.decide_pending(kid(1), proto::key_fingerprint(key(1)), PendingDecision::Approved, 1100));
    EXPECT_EQ(online(reg, kid(1), 1200), 2u);
}

// Going offline clears the connection but not the report. The snapshot keeps the two times apart:
// the report was received at 1500, while the device was last seen at 1600, when its link ended.
TEST(RegistryTest, AnOfflineDeviceKeepsItsLastReport) {
    Registry reg({}, {record(kid(1), proto::Channel::Prod)}, {});
    auto serial = online(reg, kid(1), 1000);
    ASSERT_TRUE(reg.store_report(kid(1), serial, report("last words"), 1500));
    ASSERT_TRUE(reg.mark_device_offline(kid(1), serial, 1600));
    auto snap = reg.build_fleet_snapshot(2000);
    ASSERT_EQ(snap.devices.size(), 1u);
    EXPECT_FALSE(snap.devices[0].online_since);
    ASSERT_TRUE(snap.devices[0].report);
    EXPECT_EQ(snap.devices[0].report->value->launcher_version, "last words");
    EXPECT_EQ(snap.devices[0].report->received_at, 1500);
    EXPECT_EQ(snap.devices[0].last_seen, 1600);

    // Connecting again keeps it until a newer report replaces it.
    online(reg, kid(1), 3000);
    snap = reg.build_fleet_snapshot(3100);
    // The connection time is that of the new link, while the report still comes from the one
    // before. The two therefore need not belong to the same connection.
    EXPECT_EQ(snap.devices[0].online_since, 3000);
    EXPECT_EQ(snap.devices[0].report->value->launcher_version, "last words");
}

// Reports as kiosks may send them: odd floats, escaped and non-ASCII texts, nulls, members
// out of order and unknown ones.
const char* const kOddReports[] = {
    R"({"launcher_version":"0.1.0","host":{"hostname":"a","os":"b"},)"
    R"("metrics":{"cpu_pct":0.1,"mem_used_mb":1,"mem_total_mb":2,"disk_free_mb":3,"uptime_s":4}})",
    R"({"launcher_version":"x","host":{"hostname":"h","os":"o"},)"
    R"("metrics":{"cpu_pct":1e-45,"mem_used_mb":0,"mem_total_mb":0,"disk_free_mb":0,"uptime_s":0}})",
    R"({"launcher_version":"x","host":{"hostname":"h","os":"o"},)"
    R"("metrics":{"cpu_pct":3.4028235e38,"mem_used_mb":0,"mem_total_mb":0,"disk_free_mb":0,"uptime_s":0}})",
    R"({"launcher_version":"x","host":{"hostname":"h","os":"o"},)"
    R"("metrics":{"cpu_pct":-0.0,"mem_used_mb":0,"mem_total_mb":0,"disk_free_mb":0,"uptime_s":0}})",
    R"({"launcher_version":"x","host":{"hostname":"h","os":"o"},)"
    R"("metrics":{"cpu_pct":16777217,"mem_used_mb":18446744073709551615,"mem_total_mb":0,"disk_free_mb":0,)"
    R"("uptime_s":0}})",
    R"({"metrics":{"uptime_s":9,"cpu_pct":12.30000019,"mem_used_mb":1,"mem_total_mb":2,"disk_free_mb":3},)"
    R"("host":{"os":"Windows \"11\" \\ \u0001\u001f\t\n","hostname":"\ud55c\uae00 \u2028 \ud83d\ude00 </script>"},)"
    R"("launcher_version":"\u0000\u007f\u00e9","future":[1,{"a":null}]})",
    R"({"launcher_version":"0.1.0","host":{"hostname":"a","os":"b"},)"
    R"("metrics":{"cpu_pct":1.5e-7,"mem_used_mb":1,"mem_total_mb":2,"disk_free_mb":3,"uptime_s":4},)"
    R"("app":null,"patch":null,"iot_api":null,"agent":null,"launcher_update":null,"agent_update":null,)"
    R"("server":null,"media":null})",
    R"({"launcher_version":"0.1.0","host":{"hostname":"a","os":"b"},)"
    R"("metrics":{"cpu_pct":99.9,"mem_used_mb":1,"mem_total_mb":2,"disk_free_mb":3,"uptime_s":4},)"
    R"("app":{"state":"running","version":"2026.11.09-1","restarts_24h":3},"iot_api":"https://iot.example/\u002f?a=1&b"})",
};

// Writes the answer the plain way, from a newly built snapshot. The request number 7 and the time
// 2000 are part of the text, so whatever is compared with this has to be made with the same two
// values.
std::string fleet_answer(const Registry& reg) {
    return proto::encode_operator_down(
        proto::OperatorDown(proto::OperatorDownResponse{7, proto::OperatorResponse(reg.build_fleet_snapshot(2000))}));
}

// The fleet view keeps a report as its written text and splices it into the answer: the
// answer is byte for byte the one the decoded report gives.
TEST(RegistryTest, AReportKeptAsTextIsAnsweredAsTheReportItself) {
    for (const char* sent : kOddReports) {
        SCOPED_TRACE(sent);
        auto decoded = hv::json::decode<proto::LauncherReport>(sent);
        ASSERT_TRUE(decoded) << decoded.error().text();
        // A device without a report between two with one, so the splice meets its neighbours.
        auto fleet = [&](bool as_text) {
            // Each call starts from a fresh registry, so serials and times come out alike in both
            // runs. Any difference between the two answers can then only come from the form in
            // which the reports were stored.
            Registry reg({},
                         {record(kid(1), proto::Channel::Prod), record(kid(2), proto::Channel::Dev),
                          record(kid(3), proto::Channel::Prod, "nowhere")},
                         {});
            for (int n : {1, 3}) {
                auto serial = online(reg, kid(n), 1000);
                // The text form is written from the decoded report, not taken from the sent text,
                // whose member order, escapes and unknown members may differ from what the encoder
                // writes.
                proto::SharedReport r = as_text
                                            ? proto::SharedReport::canonical(*decoded)
                                            : proto::SharedReport(std::make_shared<proto::LauncherReport>(*decoded));
                EXPECT_TRUE(reg.store_report(kid(n), serial, std::move(r), 1500));
            }
            return fleet_answer(reg);
        };
        const std::string spliced = fleet(true);
        // Compares bytes, not values, which also catches a float or an escape that is written
        // differently but reads back the same.
        EXPECT_EQ(spliced, fleet(false));
        // The text handle stands for the same report.
        EXPECT_EQ(proto::SharedReport::canonical(*decoded),
                  proto::SharedReport(std::make_shared<proto::LauncherReport>(*decoded)));
        // And operators read back the report the kiosk sent.
        auto read = proto::decode_operator_down(spliced);
        ASSERT_TRUE(read) << read.error().text();
        // The decoded message is a variant within a variant, so each layer is checked before the
        // next is opened. An error response or another kind of answer fails here instead of being
        // dereferenced.
        auto* response = std::get_if<proto::OperatorDownResponse>(&*read);
        ASSERT_TRUE(response);
        auto* ok = std::get_if<proto::OperatorResponse>(&response->result);
        ASSERT_TRUE(ok);
        auto* snapshot = std::get_if<proto::FleetSnapshot>(ok);
        ASSERT_TRUE(snapshot);
        ASSERT_EQ(snapshot->devices.size(), 3u);
        // The handle and the report behind it are both checked, because the next line dereferences
        // both.
        ASSERT_TRUE(snapshot->devices[0].report && snapshot->devices[0].report->value.get());
        EXPECT_EQ(*snapshot->devices[0].report->value, *decoded);
        EXPECT_FALSE(snapshot->devices[1].report);
    }
}

// The answer joined from the kept entries is the one the OperatorDown writer makes of the
// snapshot, after every kind of change a device's entry goes through.
TEST(RegistryTest, TheKeptFleetAnswerFollowsEveryChange) {
    // Kiosk 1 starts with an approved key and can be admitted directly, while 2 and 3 have none.
    // Kiosk 3 names an endpoint that is not configured, so the answer also holds an entry of that
    // kind.
    Registry reg({api("dev", "https://dev.example")},
                 {record(kid(1), proto::Channel::Prod), record(kid(2), proto::Channel::Dev, "dev"),
                  record(kid(3), proto::Channel::Prod, "gone")},
                 {}, {ApprovedKey{kid(1), key(1)}});
    std::uint64_t re = 0;
    // Compares the kept answer with one written from scratch at the same time. Calling it after
    // each step matters: the kept entries are then brought up to date one change at a time, so an
    // entry that misses its update shows at the step that caused it. The request number rises with
    // each call, which shows that the kept part does not hold on to an earlier one.
    auto same = [&](const char* step, std::int64_t now) {
        SCOPED_TRACE(step);
        ++re;
        const std::string expected = proto::encode_operator_down(proto::OperatorDown(
            proto::OperatorDownResponse{re, proto::OperatorResponse(reg.build_fleet_snapshot(now))}));
        EXPECT_EQ(encode_fleet_answer(re, reg.keep_fleet_snapshot(now)).text(), expected);
    };
    same("as read from the store", 1000);
    auto one = reg.admit(kid(1), key(1), 1100);
    ASSERT_TRUE(one.serial);
    same("admitted", 1150);
    auto two = online(reg, kid(2), 1200);
    same("online", 1250);
    const auto sent = *hv::json::decode<proto::LauncherReport>(kOddReports[1]);
    // One report goes in as text and the other decoded, so a single answer has to join entries of
    // both kinds.
    EXPECT_TRUE(reg.store_report(kid(1), *one.serial, proto::SharedReport::canonical(sent), 1300));
    EXPECT_TRUE(reg.store_report(kid(2), two, report("0.2.0"), 1310));
    same("reports as text and decoded", 1350);
    EXPECT_TRUE(reg.store_report(
        kid(1), *one.serial, proto::SharedReport::canonical(*hv::json::decode<proto::LauncherReport>(kOddReports[0])),
        1400));
    same("a newer report", 1450);
    EXPECT_TRUE(reg.set_device_channel(kid(1), proto::Channel::Dev));
    EXPECT_TRUE(reg.set_device_iot_api(kid(1), *proto::iot_api_name_from_str("dev")));
    EXPECT_TRUE(reg.set_device_iot_api(kid(2), std::nullopt));
    same("channel and endpoints", 1500);
    // Alters a channel's target with no call on any device, so this change has to reach the answer
    // by another way than an updated device entry.
    reg.set_channel_targets(proto::Channel::Dev,
                            ChannelTarget{*proto::release_version_from_str("2026.01.02-1"), std::nullopt});
    same("a channel target", 1550);
    EXPECT_TRUE(reg.mark_device_offline(kid(2), two, 1600));
    same("offline with its report", 1650);
    auto waiting = reg.add_pending_device(request(kid(4), key(4)), 1700);
    // Kiosk 1 already has key(1), so it now appears both as a device and as a waiting row. This
    // request is never decided, so the row has to stay in the answer through the steps that
    // follow.
    auto other = reg.add_pending_device(request(kid(1), key(9), true), 1710);
    ASSERT_TRUE(waiting && other);
    same("two waiting", 1750);
    ASSERT_TRUE(reg.decide_pending(kid(4), proto::key_fingerprint(key(4)), PendingDecision::Approved, 1800));
    same("approved", 1850);
    // Covers both outcomes of an import: kiosk 5 is new and needs an entry of its own, while kiosk
    // 3 came from the store and has its entry changed from Prod to Dev.
    reg.register_approved(kid(5), key(5), proto::Channel::Dev, 1900);
    reg.register_approved(kid(3), key(3), proto::Channel::Dev, 1910);
    same("imported", 1950);
    // Kiosk 1 is the only one still connected here: 2 has gone offline, and 3, 4 and 5 were
    // approved but never admitted.
    reg.mark_all_offline(2000);
    same("all offline", 2050);
}

// The same over a fleet of many blocks: a change anywhere in a block, at its edges included,
// and a device that comes later.
TEST(RegistryTest, TheKeptFleetAnswerFollowsChangesAcrossManyDevices) {
    std::vector<DeviceRecord> records;
    std::vector<ApprovedKey> keys;
    for (std::uint64_t n = 1; n <= 100; ++n) {
        records.push_back(record(kid(n), n % 3 ? proto::Channel::Prod : proto::Channel::Dev));
        // Each kiosk gets the key with its own number, which lets the loop below admit kiosk n
        // with key(n) and dereference the serial unchecked.
        keys.push_back(ApprovedKey{kid(n), key(static_cast<std::uint8_t>(n))});
    }
    Registry reg({}, records, {}, keys);
    std::uint64_t re = 0;
    auto same = [&](const char* step) {
        SCOPED_TRACE(step);
        ++re;
        const std::string expected = proto::encode_operator_down(proto::OperatorDown(
            proto::OperatorDownResponse{re, proto::OperatorResponse(reg.build_fleet_snapshot(5000))}));
        EXPECT_EQ(encode_fleet_answer(re, reg.keep_fleet_snapshot(5000)).text(), expected);
    };
    same("as read");
    const auto text = *hv::json::decode<proto::LauncherReport>(kOddReports[4]);
    std::map<std::uint64_t, std::uint64_t> serials;
    // Takes both ends of the fleet and neighbours in its middle, so that changes meet on either
    // side of a block's edge. The times carry the kiosk number, so an entry written in the wrong
    // place would show: kiosk 33 is admitted at 1033 and reports at 2033.
    for (std::uint64_t n : {1, 32, 33, 34, 64, 65, 100}) {
        serials[n] = *reg.admit(kid(n), key(static_cast<std::uint8_t>(n)), 1000 + n).serial;
        EXPECT_TRUE(reg.store_report(kid(n), serials[n], proto::SharedReport::canonical(text), 2000 + n));
    }
    same("online with reports");
    // Replaces a text report with a much shorter decoded one. The entry changes length, so
    // whatever follows it in the same block has to move up.
    EXPECT_TRUE(reg.store_report(kid(33), serials[33], report("short"), 3000));
    EXPECT_TRUE(reg.mark_device_offline(kid(64), serials[64], 3100));
    same("a report decoded, one offline");
    reg.register_approved(kid(200), key(7), proto::Channel::Dev, 3200);
    // Kiosk 0 falls before the first stored device and kiosk 200 after the last, so the fleet
    // grows at both ends before the next comparison.
    online(reg, kid(0), 3300);
    same("two more devices");
    // Kiosks 100 and 1 were the last and first devices until the two newcomers arrived. Their
    // changes must now land in the entries' new places.
    EXPECT_TRUE(reg.store_report(kid(100), serials[100], proto::SharedReport::canonical(text), 3400));
    EXPECT_TRUE(reg.set_device_channel(kid(1), proto::Channel::Dev));
    same("changes after the new layout");
}

// Devices that come after the first snapshot join the kept entries where their kiosk IDs
// fall: before every other, between two, after the last, and enough of them in one place
// that the blocks there split, again and again.
TEST(RegistryTest, TheKeptFleetAnswerTakesInDevicesThatComeLater) {
    std::vector<DeviceRecord> records;
    // Makes 100 devices numbered 10000 to 109000 in steps of 1000. The gaps leave room for later
    // kiosks between any two neighbours.
    for (std::uint64_t n = 10000; n < 110000; n += 1000) records.push_back(record(kid(n), proto::Channel::Prod));
    Registry reg({}, records, {});
    std::uint64_t re = 0;
    auto same = [&](const std::string& step) {
        SCOPED_TRACE(step);
        ++re;
        const std::string expected = proto::encode_operator_down(proto::OperatorDown(
            proto::OperatorDownResponse{re, proto::OperatorResponse(reg.build_fleet_snapshot(5000))}));
        const FleetAnswer answer = encode_fleet_answer(re, reg.keep_fleet_snapshot(5000));
        // Joins the pieces by hand, in contrast to the other tests, which call text(). The pieces
        // must make up the whole answer when written out one after another.
        std::string joined;
        for (const auto piece : answer.pieces()) joined += piece;
        EXPECT_EQ(joined, expected);
    };
    same("as read");
    const auto text = *hv::json::decode<proto::LauncherReport>(kOddReports[5]);
    struct Step {
        const char* what;
        std::vector<std::uint64_t> kiosks;
    };
    // The order counts, because each step builds on the fleet the earlier ones left: 5000 comes
    // before every other only because 9999 was added first and is higher.
    std::vector<Step> steps{
        {"before every other", {9999}},
        {"before that one too", {5000}},
        {"between two", {10500, 55500}},
        {"after the last", {200000}},
        {"at a block's edges", {41500, 42500, 73500, 74500}},
    };
    Step crowd{"many in one place, splitting blocks", {}};
    // Puts 300 devices between 60000 and 61000, where the kept entries had been direct neighbours.
    for (std::uint64_t n = 60001; n <= 60300; ++n) crowd.kiosks.push_back(n);  // between two neighbours
    steps.push_back(crowd);
    Step front{"many before every other", {}};
    // All of these are below 5000, the lowest number so far, and they come in rising order. Each
    // one after the first therefore lands between its predecessor and 5000.
    for (std::uint64_t n = 1; n < 50; ++n) front.kiosks.push_back(n);
    steps.push_back(front);
    // Raised before every use, so each action has a time of its own and an entry showing another
    // action's time would not match.
    std::int64_t t = 6000;
    for (const auto& step : steps) {
        for (std::uint64_t n : step.kiosks) {
            // Every road a device comes by: online, approved from the waiting list, imported.
            switch (n % 3) {
                // Kiosk 9999 comes this way, for example, as it divides by 3. online() approves it
                // with key(1) and admits it, and the report then makes its entry a long one.
                case 0: {
                    auto serial = online(reg, kid(n), ++t);
                    EXPECT_TRUE(reg.store_report(kid(n), serial, proto::SharedReport::canonical(text), ++t));
                    break;
                }
                case 1: {
                    // Kiosk 41500 leaves a remainder of 1 and so comes this way. Each entry is
                    // approved at once, so the waiting list never fills up, although the crowded
                    // step sends 100 kiosks along this road.
                    auto waiting = reg.add_pending_device(request(kid(n), key(3)), ++t);
                    ASSERT_TRUE(waiting);
                    ASSERT_TRUE(
                        reg.decide_pending(kid(n), proto::key_fingerprint(key(3)), PendingDecision::Approved, ++t));
                    break;
                }
                // Kiosk 5000 leaves a remainder of 2 and is imported. It has no connection and no
                // report, so its entry stays short beside those from the first case.
                default: reg.register_approved(kid(n), key(4), proto::Channel::Dev, ++t); break;
            }
        }
        same(step.what);
        // Every device's entry is still where its changes reach it.
        for (std::uint64_t n : step.kiosks) EXPECT_TRUE(reg.set_device_channel(kid(n), proto::Channel::Dev));
        // The first and last of the stored devices are changed in each round as well, since
        // newcomers before and between them keep shifting where their entries lie.
        EXPECT_TRUE(reg.set_device_channel(kid(10000), proto::Channel::Dev));
        EXPECT_TRUE(reg.set_device_channel(kid(109000), proto::Channel::Dev));
        same(std::string(step.what) + ", then changed");
    }
    reg.mark_all_offline(++t);
    same("all offline");
}

// A report kept as text is kept once, in the fleet answer's own text: neither the buffer it
// arrived in nor a copy of its own stays behind, before or after the first snapshot.
TEST(RegistryTest, AReportKeptAsTextIsKeptOnceInTheAnswer) {
    std::vector<DeviceRecord> records;
    // Numbers the devices 10 to 700 in tens, which leaves room for kiosk 325 between 320 and 330
    // later on.
    for (std::uint64_t n = 1; n <= 70; ++n) records.push_back(record(kid(n * 10), proto::Channel::Prod));
    for (bool from_start : {true, false}) {
        SCOPED_TRACE(from_start ? "laid out at start-up" : "laid out at the first snapshot");
        // Both rounds end up with the same 70 devices. In one they are handed to the constructor,
        // in the other they are registered one by one before any snapshot has been asked for.
        Registry reg({}, from_start ? records : std::vector<DeviceRecord>{}, {});
        if (!from_start)
            for (const auto& r : records) reg.register_approved(r.kiosk_id, key(1), proto::Channel::Prod, 100);
        std::map<std::uint64_t, std::uint64_t> serials;
        for (std::uint64_t n : {10, 320, 330, 700}) serials[n] = online(reg, kid(n), 1000);
        // Weak pointers watch the buffers without owning them, so one expires as soon as its last
        // real owner lets go.
        std::vector<std::weak_ptr<const std::string>> arrived;
        // Imitates a report arriving in a buffer of its own: canonical_text gets the owning
        // pointer together with the text inside it. The local owner ends with this call, so from
        // then on only something kept by the registry could hold the buffer alive.
        auto send = [&](std::uint64_t n, const char* sent) {
            auto frame =
                std::make_shared<const std::string>(hv::json::encode(*hv::json::decode<proto::LauncherReport>(sent)));
            arrived.push_back(frame);
            EXPECT_TRUE(reg.store_report(kid(n), serials[n], proto::SharedReport::canonical_text(frame, *frame), 1500));
        };
        send(10, kOddReports[0]);
        send(320, kOddReports[5]);
        // The first two reports arrive before any snapshot and the last two after it, so the
        // promise is tested on both sides of that point.
        reg.keep_fleet_snapshot(2000);
        send(330, kOddReports[7]);
        send(700, kOddReports[6]);
        reg.register_approved(kid(325), key(2), proto::Channel::Dev, 2100);  // a block that grows
        // An expired pointer shows that the arrival buffer is gone. It does not rule out a
        // separate copy of the text, which is what the address check below is for.
        for (const auto& a : arrived) EXPECT_TRUE(a.expired());
        // A device without a report renews its block: the reports kept there move with it.
        for (std::uint64_t n : {20, 340, 690}) online(reg, kid(n), 2150);

        // Taken after the last change, so the blocks searched below are the current ones.
        const auto kept = reg.keep_fleet_snapshot(2200);
        for (std::uint64_t n : {10, 320, 330, 700}) {
            const auto text = *reg.device(kid(n))->report->value.text();
            // Compares addresses, not contents: the report's text must begin no earlier than a
            // block's text and end no later. An equal copy stored elsewhere would fail, which is
            // how the test knows that the text is held once.
            const bool in_a_block = std::any_of(kept.blocks.begin(), kept.blocks.end(), [&](const auto& b) {
                return text.data() >= b->text.data() && text.data() + text.size() <= b->text.data() + b->text.size();
            });
            EXPECT_TRUE(in_a_block) << n;
        }
        // The request number and the time must match the ones written into fleet_answer(), or the
        // two texts would differ for that reason alone.
        EXPECT_EQ(encode_fleet_answer(7, reg.keep_fleet_snapshot(2000)).text(), fleet_answer(reg));
    }
}

// Covers three states of a device's endpoint: configured, named but not configured, and none. The
// second keeps its name in a member of its own, so operators can tell it from a device that was
// never given an endpoint.
TEST(RegistryTest, SnapshotShowsConfiguredAndUnconfiguredEndpoints) {
    Registry reg({api("dev", "https://dev.example"), api("prod", "https://prod.example")},
                 {record(kid(1), proto::Channel::Prod, "prod"), record(kid(2), proto::Channel::Prod, "gone"),
                  record(kid(3), proto::Channel::Dev)},
                 {});
    auto snap = reg.build_fleet_snapshot(1);
    ASSERT_EQ(snap.devices.size(), 3u);
    ASSERT_TRUE(snap.devices[0].iot_api);
    EXPECT_EQ(snap.devices[0].iot_api->url.str(), "https://prod.example");
    EXPECT_FALSE(snap.devices[0].iot_api_not_configured);
    EXPECT_FALSE(snap.devices[1].iot_api);
    EXPECT_EQ(snap.devices[1].iot_api_not_configured->str(), "gone");
    EXPECT_FALSE(snap.devices[2].iot_api);
    EXPECT_FALSE(snap.devices[2].iot_api_not_configured);

    EXPECT_EQ(reg.iot_api_of(kid(1))->name.str(), "prod");
    // This lookup gives nothing for an unconfigured name, for no name and for an unknown kiosk
    // alike. A caller who needs to tell these apart has to use the snapshot.
    EXPECT_FALSE(reg.iot_api_of(kid(2)));
    EXPECT_FALSE(reg.iot_api_of(kid(3)));
    EXPECT_FALSE(reg.iot_api_of(kid(4)));
    EXPECT_EQ(reg.iot_api_names(), (std::vector<std::string>{"dev", "prod"}));
}

// Both channel rows are there without any stored target or device, Dev before Prod, each with an
// empty target. Readers of the snapshot can count on finding them.
TEST(RegistryTest, FreshSnapshotHasBothChannelRowsAndTheEndpoints) {
    Registry reg({api("dev", "https://dev.example")}, {}, {});
    auto snap = reg.build_fleet_snapshot(42);
    EXPECT_EQ(snap.at, 42);
    EXPECT_TRUE(snap.devices.empty());
    EXPECT_TRUE(snap.pending.empty());
    ASSERT_EQ(snap.channels.size(), 2u);
    EXPECT_EQ(snap.channels[0].channel, proto::Channel::Dev);
    EXPECT_EQ(snap.channels[1].channel, proto::Channel::Prod);
    EXPECT_EQ(snap.channels[0].target, ChannelTarget{});
    EXPECT_EQ(snap.channels[1].target, ChannelTarget{});
    ASSERT_EQ(snap.iot_apis.size(), 1u);
    EXPECT_EQ(snap.iot_apis[0].name.str(), "dev");
}

// The entries are added with kiosk 2 first, so an order by arrival would fail here. Within kiosk 1
// the two rows are ordered by fingerprint.
TEST(RegistryTest, PendingRowsComeInKioskAndCodeOrderWithoutTheirKey) {
    auto reg = empty_registry();
    auto a = *reg.add_pending_device(request(kid(2), key(1)), 10);
    auto b = *reg.add_pending_device(request(kid(1), key(2), true), 20);
    auto c = *reg.add_pending_device(request(kid(1), key(3)), 30);
    auto snap = reg.build_fleet_snapshot(40);
    ASSERT_EQ(snap.pending.size(), 3u);
    EXPECT_EQ(snap.pending[0].kiosk_id, kid(1));
    EXPECT_EQ(snap.pending[1].kiosk_id, kid(1));
    EXPECT_LT(snap.pending[0].fingerprint, snap.pending[1].fingerprint);
    EXPECT_EQ(snap.pending[2].kiosk_id, kid(2));
    EXPECT_EQ(snap.pending[2].fingerprint, proto::key_fingerprint(key(1)));
    EXPECT_EQ(snap.pending[2].remote_addr, "192.0.2.7");
    EXPECT_EQ(snap.pending[2].host, (proto::HostInfo{"kiosk-pc", "Windows 11"}));
    // Which of kiosk 1's two rows comes first depends on the fingerprints, not on the key numbers.
    // The row of key(2), the request sent with the replaces flag, is therefore looked up by its
    // code.
    bool replaces = snap.pending[0].fingerprint == proto::key_fingerprint(key(2)) ? snap.pending[0].replaces_approved
                                                                                  : snap.pending[1].replaces_approved;
    EXPECT_TRUE(replaces);
}

TEST(RegistryTest, ChannelTargetsReachEveryDeviceOfTheChannel) {
    ChannelTargets stored;
    stored[proto::Channel::Dev] = ChannelTarget{*proto::release_version_from_str("1.0"), std::nullopt};
    Registry reg({},
                 {record(kid(3), proto::Channel::Prod), record(kid(1), proto::Channel::Prod),
                  record(kid(2), proto::Channel::Dev)},
                 stored);
    online(reg, kid(3), 1);
    EXPECT_EQ(reg.channel_target_of(kid(2))->app->str(), "1.0");
    // A known device on a channel without a target gives an empty target, whereas the unknown
    // kiosk 9 gives no value at all. Callers have to keep the two apart.
    EXPECT_EQ(reg.channel_target_of(kid(1)), ChannelTarget{});
    EXPECT_FALSE(reg.channel_target_of(kid(9)));

    ChannelTarget next{*proto::release_version_from_str("2.0"), *proto::release_version_from_str("m1")};
    // The answer names every device on the channel, in kiosk order although 3 was given before 1.
    // Kiosk 1 is listed while offline, so being in the list does not mean that a device can be
    // reached now.
    EXPECT_EQ(reg.set_channel_targets(proto::Channel::Prod, next), (std::vector<proto::KioskId>{kid(1), kid(3)}));
    EXPECT_EQ(reg.target_of_channel(proto::Channel::Prod), next);
    EXPECT_EQ(reg.channel_target_of(kid(3)), next);
}

// A change to an unknown kiosk is refused and does not create it. Only approval and import add
// devices in these tests.
TEST(RegistryTest, ChangesToUnknownDevicesAnswerFalse) {
    Registry reg({api("dev", "https://dev.example")}, {record(kid(1), proto::Channel::Prod)}, {});
    EXPECT_FALSE(reg.set_device_channel(kid(2), proto::Channel::Dev));
    EXPECT_FALSE(reg.set_device_iot_api(kid(2), *proto::iot_api_name_from_str("dev")));
    EXPECT_FALSE(reg.device_channel(kid(2)));
    EXPECT_FALSE(reg.online_serial(kid(2)));
    EXPECT_FALSE(reg.store_report(kid(2), 1, report("r"), 1));
    EXPECT_TRUE(reg.set_device_channel(kid(1), proto::Channel::Dev));
    EXPECT_EQ(reg.device_channel(kid(1)), proto::Channel::Dev);
    EXPECT_TRUE(reg.set_device_iot_api(kid(1), *proto::iot_api_name_from_str("dev")));
    EXPECT_EQ(reg.iot_api_of(kid(1))->url.str(), "https://dev.example");
    // Clearing the endpoint still answers true, because the result tells whether the device is
    // known and not whether it has an endpoint afterwards.
    EXPECT_TRUE(reg.set_device_iot_api(kid(1), std::nullopt));
    EXPECT_FALSE(reg.iot_api_of(kid(1)));
    EXPECT_FALSE(reg.find_iot_api(*proto::iot_api_name_from_str("prod")));
}

// An import settles a waiting entry only where both kiosk and key match, so that its session hears
// of the approval. The entry with key(2) goes on waiting, since nobody has approved that key.
TEST(RegistryTest, ImportWelcomesTheWaitingEntryWithThatKeyOnly) {
    Registry reg({}, {record(kid(2), proto::Channel::Prod)}, {});
    auto same = *reg.add_pending_device(request(kid(1), key(1)), 10);
    auto other = *reg.add_pending_device(request(kid(1), key(2)), 20);
    reg.register_approved(kid(1), key(1), proto::Channel::Dev, 30);
    EXPECT_EQ(same.decision.try_receive(), PendingDecision::Approved);
    EXPECT_FALSE(other.decision.is_closed());
    EXPECT_EQ(reg.waiting_count(), 1u);
    // The approval added it on prod; the import then set the imported channel.
    EXPECT_EQ(reg.device_channel(kid(1)), proto::Channel::Dev);

    // For a device already known, the import sets key and channel but keeps first_seen at 100. A
    // new one, such as kiosk 7 below, takes the time of the import instead.
    reg.register_approved(kid(2), key(5), proto::Channel::Dev, 40);
    EXPECT_EQ(reg.device_channel(kid(2)), proto::Channel::Dev);
    EXPECT_EQ(reg.device(kid(2))->first_seen, 100);

    reg.register_approved(kid(7), key(5), proto::Channel::Dev, 50);
    EXPECT_EQ(reg.device(kid(7))->first_seen, 50);
    EXPECT_EQ(reg.device_channel(kid(7)), proto::Channel::Dev);
}

TEST(RegistryTest, AdmissionWelcomesOnlyTheApprovedKey) {
    ChannelTargets targets;
    targets[proto::Channel::Dev] = ChannelTarget{*proto::release_version_from_str("2.0"), std::nullopt};
    Registry reg({api("home", "https://iot.example.kr")},
                 {record(kid(1), proto::Channel::Dev, "home"), record(kid(2), proto::Channel::Prod)}, targets,
                 {ApprovedKey{kid(1), key(1)}, ApprovedKey{kid(2), key(2)}});

    // A single call checks the key, puts the device online and returns its target and endpoint, so
    // the session needs no further lookups that might see a later state.
    auto in = reg.admit(kid(1), key(1), 5000);
    ASSERT_TRUE(in.serial);
    EXPECT_FALSE(in.other_key_approved);
    EXPECT_EQ(in.target, targets[proto::Channel::Dev]);
    EXPECT_EQ(in.iot_api, api("home", "https://iot.example.kr"));
    EXPECT_EQ(reg.online_serial(kid(1)), in.serial);
    EXPECT_EQ(reg.device(kid(1))->last_seen, 5000);

    // Another key of an approved kiosk changes nothing and says so; an unknown kiosk is not
    // approved at all.
    auto other = reg.admit(kid(2), key(9), 5000);
    // A missing serial has two reasons, told apart by other_key_approved: kiosk 2 is approved
    // under another key, whereas kiosk 3 is not approved under any. Neither attempt puts a device
    // online or adds one.
    EXPECT_FALSE(other.serial);
    EXPECT_TRUE(other.other_key_approved);
    EXPECT_FALSE(reg.online_serial(kid(2)));
    auto unknown = reg.admit(kid(3), key(3), 5000);
    EXPECT_FALSE(unknown.serial);
    EXPECT_FALSE(unknown.other_key_approved);
    EXPECT_FALSE(reg.knows_device(kid(3)));
}

// Both ways of approving must hand the key to the registry at once. If only the device were added,
// a kiosk approved a moment ago would be turned away by admit().
TEST(RegistryTest, ApprovalAndImportBringTheKeyAdmissionChecks) {
    auto reg = empty_registry();
    auto waiting = reg.add_pending_device(request(kid(1), key(1)), 1000);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(reg.decide_pending(kid(1), proto::key_fingerprint(key(1)), PendingDecision::Approved, 1100));
    EXPECT_TRUE(reg.admit(kid(1), key(1), 1200).serial);

    reg.register_approved(kid(2), key(2), proto::Channel::Prod, 1300);
    EXPECT_TRUE(reg.admit(kid(2), key(2), 1400).serial);
    EXPECT_TRUE(reg.admit(kid(2), key(1), 1400).other_key_approved);
}

// For an unknown kiosk, online() goes through an import on Prod and then an admission, both at
// 700. That is why first_seen and the connection's start agree here.
TEST(RegistryTest, OnlineMarksAnUnknownDeviceAsAFallback) {
    auto reg = empty_registry();
    auto serial = online(reg, kid(5), 700);
    const auto* d = reg.device(kid(5));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->online->serial, serial);
    EXPECT_EQ(d->online->since, 700);
    EXPECT_EQ(d->first_seen, 700);
    EXPECT_EQ(d->channel, proto::Channel::Prod);
}

}  // namespace
}  // namespace hv::server
