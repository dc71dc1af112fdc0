#include "permissions.hpp"

#include <QMetaEnum>
#include <QObject>

#include "hv/log.hpp"
#include "page_scheme.hpp"

namespace hv::kiosk::ui {
namespace {

constexpr hv::log::Target logger("hv_kiosk::ui");

// Our pages' origin exactly: the scheme and host, no port, no user, nothing after the host.
bool our_origin(const QUrl& origin) {
    if (!origin.isValid() || origin.scheme() != QLatin1String(page_scheme) || origin.host() != QLatin1String(page_host))
        return false;
    if (origin.port() != -1 || !origin.userInfo().isEmpty() || origin.hasQuery() || origin.hasFragment()) return false;
    const QString path = origin.path();
    return path.isEmpty() || path == QLatin1String("/");
}

}  // namespace

bool grants_feature(const QUrl& origin, QWebEnginePage::Feature feature) {
    return feature == QWebEnginePage::MediaAudioCapture && our_origin(origin);
}

void answer_permissions(QWebEnginePage* page) {
    QObject::connect(
        page, &QWebEnginePage::featurePermissionRequested, page,
        [page](const QUrl& origin, QWebEnginePage::Feature feature) {
            const bool granted = grants_feature(origin, feature);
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
