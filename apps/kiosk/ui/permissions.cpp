#include "permissions.hpp"

#include <QMetaEnum>
#include <QObject>

#include "hv/log.hpp"
#include "page_scheme.hpp"

namespace hv::kiosk::ui {
namespace {

constexpr hv::log::Target logger("hv_kiosk::ui");

// The origin of our scheme at `host` exactly: the scheme and host, no port, no user, nothing
// after the host.
bool origin_at(const QUrl& origin, const char* host) {
    if (!origin.isValid() || origin.scheme() != QLatin1String(page_scheme) || origin.host() != QLatin1String(host))
        return false;
    // A port of -1 means that the address names none.
    if (origin.port() != -1 || !origin.userInfo().isEmpty() || origin.hasQuery() || origin.hasFragment()) return false;
    const QString path = origin.path();
    return path.isEmpty() || path == QLatin1String("/");
}

bool our_origin(const QUrl& origin) { return origin_at(origin, page_host); }

QUrl origin_of(const QUrl& url) { return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment); }

}  // namespace

bool on_our_pages(const QUrl& url) { return our_origin(origin_of(url)); }

bool on_map_frame(const QUrl& url) { return origin_at(origin_of(url), map_host); }

// A request for microphone and camera together is a different feature and is refused whole.
bool grants_feature(const QUrl& origin, QWebEnginePage::Feature feature) {
    return feature == QWebEnginePage::MediaAudioCapture && our_origin(origin);
}

void answer_permissions(QWebEnginePage* page) {
    QObject::connect(
        page, &QWebEnginePage::featurePermissionRequested, page,
        [page](const QUrl& origin, QWebEnginePage::Feature feature) {
            const bool granted = grants_feature(origin, feature);
            // valueToKey gives null for a value the enum does not name, hence the "?" in the log.
            const char* name = QMetaEnum::fromType<QWebEnginePage::Feature>().valueToKey(feature);
            const std::string asked = origin.toString().toStdString();
            if (granted)
                logger.info("화면에 권한을 주었다", {{"origin", asked}, {"feature", name ? name : "?"}});
            else
                logger.warn("화면이 청한 권한을 주지 않았다", {{"origin", asked}, {"feature", name ? name : "?"}});
            page->setFeaturePermission(
                origin, feature,
                granted ? QWebEnginePage::PermissionGrantedByUser : QWebEnginePage::PermissionDeniedByUser);
        });
}

}  // namespace hv::kiosk::ui
