// The iot-api view of one kiosk: what it shows and which sentence tells what a change does.
#include <gtest/gtest.h>

#include "hv/hvk/failure.hpp"
#include "hv/hvk/iot_api.hpp"
#include "hv/testing/kiosk.hpp"

namespace {

using namespace hv::hvk;
namespace proto = hv::proto;

// value() makes a badly written name or address fail in the test itself, before the view is built.
proto::IotApi endpoint(const char* name, const char* url) {
    return {proto::iot_api_name_new(name).value(), proto::iot_api_url_new(url).value()};
}
proto::ReleaseVersion version(const char* text) { return proto::release_version_from_str(text).value(); }

// Being on line is expressed only by online_since having a value. The report is independent of it,
// so an off-line device can still carry its last one.
proto::DeviceView device(bool online, std::optional<proto::LauncherReport> report) {
    std::optional<proto::Stamped> stamped;
    if (report) stamped = proto::Stamped{std::make_shared<const proto::LauncherReport>(*report), 1'000};
    return {.kiosk_id = proto::kiosk_id_from_str("KSK-7QF2K3M9").value(),
            .first_seen = 0,
            .online_since = online ? std::optional<std::int64_t>(500) : std::nullopt,
            .last_seen = 1'000,
            .report = stamped,
            .channel = proto::Channel::Prod,
            .iot_api = std::nullopt,
            .iot_api_not_configured = std::nullopt};
}

TEST(IotApiNotice, TheFirstThatAppliesDecides) {
    proto::FleetSnapshot fleet;
    // The cases below ask about a change to dev; prod is there so that one kiosk can be using
    // something else.
    fleet.iot_apis = {endpoint("dev", "https://dev.example"), endpoint("prod", "https://prod.example")};
    auto with_address = hv::testing::sample_report();
    with_address.iot_api = "https://dev.example";
    // Checking a newly applied release while the application runs.
    auto watched = hv::testing::sample_report();
    watched.app = proto::AppReport{proto::AppState::Running, std::nullopt, 0};
    watched.patch = proto::PatchReport{
        version("2.0"), version("2.0"), std::nullopt,
        std::nullopt,   std::nullopt,   proto::ApplyReport{version("2.0"), proto::ApplyPhase::Checking, std::nullopt}};
    // Differs from the address asked about. With dev here, the case would no longer be a real
    // change of address.
    watched.iot_api = "https://prod.example";

    // The first two cases carry the same report and differ only in the connection, which shows
    // that being off line is decided before the address is compared. The last one reports no
    // address at all and falls through to the general sentence.
    struct Case {
        const char* name;
        proto::DeviceView view;
        const char* notice;
    } cases[] = {
        {"off line, even with an address reported", device(false, with_address),
         "지금 꺼져 있어서 다음에 연결될 때 바뀝니다. 그때 앱이 받던 주소와 다르면 앱이 다시 뜹니다."},
        {"already in use", device(true, with_address), "앱은 이미 이 주소를 쓰고 있어서 다시 뜨지 않습니다."},
        {"watched", device(true, watched),
         "적용한 새 버전을 지켜보는 중이라, 판정이 난 뒤에 앱이 새 주소로 다시 떠서 손님 화면이 잠깐 꺼집니다."},
        {"an older launcher", device(true, hv::testing::sample_report()),
         "그 기기의 키오스크 앱이 새 주소로 바로 다시 떠서 손님 화면이 잠깐 꺼집니다."},
    };
    for (const auto& c : cases) {
        const IotApiView view = iot_api_view(fleet, c.view);
        EXPECT_EQ(iot_api_notice(view, "https://dev.example"), c.notice) << c.name;
    }
    // An address reported before the link closed says nothing certain about now, so off line there
    // is none in use.
    EXPECT_EQ(iot_api_view(fleet, device(false, with_address)).in_use, std::nullopt);
    EXPECT_EQ(iot_api_view(fleet, device(true, with_address)).in_use, "https://dev.example");
}

TEST(IotApiView, ChosenTextsAndAServerWithoutEndpoints) {
    proto::FleetSnapshot bare;
    auto view_of = [&](const proto::DeviceView& d) { return iot_api_view(bare, d); };
    auto forgotten = device(true, hv::testing::sample_report());
    // The name was chosen once but is missing from the server's list, which is empty here.
    forgotten.iot_api_not_configured = proto::iot_api_name_new("old").value();
    EXPECT_EQ(chosen_iot_api_text(view_of(forgotten)), "old (서버 설정에 없음. 기기는 마지막으로 들은 주소를 씀)");
    EXPECT_EQ(iot_api_view_text(view_of(forgotten)),
              "  기기             KSK-7QF2K3M9\n"
              "  고른 것          old (서버 설정에 없음. 기기는 마지막으로 들은 주소를 씀)\n"
              "  앱이 쓰는 주소   알 수 없음(이 값을 모르는 옛 런처)\n"
              "  고를 수 있는 것  없음(서버 설정에 없습니다)\n");

    // A launcher that reports having no address is not an old one that does not report it.
    auto without = hv::testing::sample_report();
    // An optional inside an optional: emplace fills the outer one with an empty inner one, meaning
    // "reported, and there is none". Assigning std::nullopt would clear the outer one and look
    // like a launcher that does not report the field.
    without.iot_api.emplace(std::nullopt);
    const IotApiView none = view_of(device(true, without));
    EXPECT_EQ(none.in_use, std::nullopt);
    EXPECT_EQ(iot_api_view_text(none),
              "  기기             KSK-7QF2K3M9\n"
              "  고른 것          고른 적 없음(설치할 때 받은 주소)\n"
              "  앱이 쓰는 주소   없음(앱이 기기 인증을 하지 않습니다)\n"
              "  고를 수 있는 것  없음(서버 설정에 없습니다)\n");
    // With no address in use there is nothing the new one could equal, so the restart is
    // announced.
    EXPECT_EQ(iot_api_notice(none, "https://dev.example"),
              "그 기기의 키오스크 앱이 새 주소로 바로 다시 떠서 손님 화면이 잠깐 꺼집니다.");
    // Off line wins over the report: the same "no address" now reads as unknown.
    EXPECT_NE(iot_api_view_text(view_of(device(false, without))).find("알 수 없음(꺼져 있음)"), std::string::npos);

    auto missing = find_iot_api(bare, proto::iot_api_name_new("dev").value());
    // Must stop the test here, because the lines below read the error.
    ASSERT_FALSE(missing);
    EXPECT_EQ(exit_code(missing.error()), 7);
    EXPECT_EQ(missing.error().text(),
              "서버에 정해 둔 iot-api 가 없습니다. 서버를 --iot-api 이름=주소 로 띄워야 합니다(옛 서버면 서버를 먼저 "
              "올립니다).");
}

}  // namespace
