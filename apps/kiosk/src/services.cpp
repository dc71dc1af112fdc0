/*
 * Prepares what the kiosk's services need at start and offers a command that stores the AI service
 * keys. load_keys_at_start fills the app folder and the keys in Shared, and build_place_services
 * depends on it because the Kakao client is built with one of those keys. The command works
 * without Shared: it takes keys from the environment, merges them with the stored ones and writes
 * the same file that the next start reads.
 */
#include "hv/kiosk/services.hpp"

#include <fmt/format.h>

#include "hv/atomic_file.hpp"
#include "hv/kiosk/ai/keys.hpp"
#include "hv/kiosk/app_folder.hpp"
#include "hv/kiosk/feeds/market.hpp"
#include "hv/kiosk/feeds/news.hpp"
#include "hv/kiosk/feeds/pictures.hpp"
#include "hv/kiosk/feeds/places.hpp"
#include "hv/kiosk/iot/session.hpp"
#include "hv/log.hpp"

namespace hv::kiosk {
namespace {

constexpr hv::log::Target kiosk_log("hv_kiosk");

}  // namespace

// An unknown app folder is no failure: the keys are left empty and the start goes on.
void load_keys_at_start(Shared& shared) {
    shared.app_data_dir = find_app_data_dir();
    if (!shared.app_data_dir) {
        kiosk_log.warn("앱 폴더를 알 수 없어 AI 서비스 키를 읽지 않는다");
        shared.keys = {};
        return;
    }
    // A save cut short by a crash or a power cut leaves its partial file; nothing reads it.
    for (const std::string_view name : {ai::keys_file_name, iot::session_file_name})
        for (const auto& left : hv::remove_leftover_partials(*shared.app_data_dir / name))
            kiosk_log.info("저장하다 남은 임시 파일을 지웠다", {{"path", left.string()}});
    shared.keys = ai::load_ai_keys(*shared.app_data_dir / ai::keys_file_name);
    kiosk_log.info("AI 서비스 키를 읽었다", {{"keys", ai::present_key_names(shared.keys)}});
}

// Both clients get a pointer to the clock in shared, so shared must outlive them and stay in
// place. If the market client fails, the news client is already set.
Status build_home_services(Shared& shared) {
    auto news = feeds::news_settings_from_env();
    news.client.clock = &shared.clock;
    shared.news = HV_TRY(feeds::build_news_client(shared.shown_images, std::move(news)));
    auto market = feeds::market_settings_from_env();
    market.client.clock = &shared.clock;
    shared.market = HV_TRY(feeds::build_market_client(std::move(market)));
    return {};
}

// Call after load_keys_at_start, or the Kakao client is built without its stored key.
Status build_place_services(Shared& shared, ServiceSettings settings) {
    auto kakao_settings = feeds::kakao_settings_from_env();
    if (!kakao_settings)
        return fail(std::move(kakao_settings.error()).context("카카오를 부를 HTTP 클라이언트를 만들지 못했습니다"));
    shared.kakao =
        HV_TRY(feeds::build_kakao_client(shared.shown_images, shared.keys.kakao_rest, std::move(*kakao_settings)));
    shared.remote_images = HV_TRY(feeds::build_remote_images(shared.shown_images, std::move(settings.pictures)));
    return {};
}

// Returns 0 when the keys are saved, 1 when the folder is unknown or saving fails, and 2 when the
// environment holds no key.
int save_ai_keys_command(std::FILE* out, std::FILE* err) {
    const auto dir = find_app_data_dir();
    if (!dir) {
        std::fputs("오류: 앱 폴더를 알 수 없다(HV_APP_DATA_DIR, XDG_DATA_HOME, HOME 이 모두 없다)\n", err);
        return 1;
    }
    const Keys from_env = ai::keys_from_env();
    if (from_env == Keys{}) {
        std::fputs(
            fmt::format("보관할 AI 서비스 키가 없다. 환경 변수 {}, {}, {}, {} 가운데 하나 이상에 키를 넣고 "
                        "다시 실행한다\n",
                        ai::anthropic_variable, ai::openai_variable, ai::kakao_rest_variable, ai::kakao_js_variable)
                .c_str(),
            err);
        return 2;
    }
    const auto path = *dir / ai::keys_file_name;
    // The stored keys go into the merge too, so the file is not rewritten from the environment
    // alone.
    const Keys merged = ai::merge_keys(ai::load_ai_keys(path), from_env);
    if (auto saved = ai::save_ai_keys(path, merged); !saved) {
        std::fputs(fmt::format("오류: {}\n", saved.error().text()).c_str(), err);
        return 1;
    }
    std::fputs(
        fmt::format("AI 서비스 키를 보관했다: {}\n파일: {}\n", ai::present_key_names(from_env), path.string()).c_str(),
        out);
    return 0;
}

}  // namespace hv::kiosk
