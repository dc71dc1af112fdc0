#include "page_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace hv::kiosk::ui {
namespace {

QByteArray content_type(const QString& path) {
    if (path.endsWith(QLatin1String(".html"))) return "text/html; charset=utf-8";
    if (path.endsWith(QLatin1String(".css"))) return "text/css; charset=utf-8";
    if (path.endsWith(QLatin1String(".js"))) return "text/javascript; charset=utf-8";
    if (path.endsWith(QLatin1String(".svg"))) return "image/svg+xml";
    if (path.endsWith(QLatin1String(".png"))) return "image/png";
    return {};
}

// The resource behind a page path; empty for anything that is not one of the pages' files.
QString resource_of(const QUrl& url) {
    if (url.host() != QLatin1String(page_host)) return {};
    const QString path = url.path();
    // The web channel's client comes with Qt; it is served from here so that the pages' policy
    // can name this origin alone.
    if (path == QLatin1String("/qtwebchannel/qwebchannel.js")) return QStringLiteral(":/qtwebchannel/qwebchannel.js");
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QLatin1String("..")) || path.contains(QLatin1Char('\\')))
        return {};
    return QStringLiteral(":/hv-kiosk/web") + path;
}

}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(page_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void PageScheme::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString resource = resource_of(job->requestUrl());
    const QByteArray type = content_type(resource);
    if (resource.isEmpty() || type.isEmpty() || !QFile::exists(resource)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* file = new QFile(resource, job);
    if (!file->open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    job->reply(type, file);
}

}  // namespace hv::kiosk::ui
