#include "page_scheme.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <QBuffer>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace hv::kiosk::ui {
namespace {

// An empty result is a refusal: requestStarted fails a resource without a type, so a new kind of
// page file needs a line here before it can be served. The endings are case-sensitive.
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
    const QString path = url.path();
    const bool map_file = path == QLatin1String("/map.html") || path == QLatin1String("/map.js");
    if (url.host() == QLatin1String(map_host)) return map_file ? QStringLiteral(":/hv-kiosk/web") + path : QString();
    if (url.host() != QLatin1String(page_host) || map_file) return {};
    // The web channel's client comes with Qt; it is served from here so that the pages' policy
    // can name this origin alone.
    if (path == QLatin1String("/qtwebchannel/qwebchannel.js")) return QStringLiteral(":/qtwebchannel/qwebchannel.js");
    // The path is appended to the resource prefix unchanged, so it must bring its own slash and
    // must not climb: "/../x" would become ":/hv-kiosk/web/../x". A name such as "/a..b.js" is
    // refused too.
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QLatin1String("..")) || path.contains(QLatin1Char('\\')))
        return {};
    return QStringLiteral(":/hv-kiosk/web") + path;
}

QByteArray media_type(const std::filesystem::path& file) {
    static constexpr std::pair<std::string_view, const char*> types[] = {
        {".wav", "audio/wav"},  {".mp3", "audio/mpeg"},  {".ogg", "audio/ogg"},   {".oga", "audio/ogg"},
        {".opus", "audio/ogg"}, {".m4a", "audio/mp4"},   {".flac", "audio/flac"}, {".webm", "video/webm"},
        {".mp4", "video/mp4"},  {".m4v", "video/mp4"},   {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
        {".png", "image/png"},  {".webp", "image/webp"}, {".gif", "image/gif"},
    };
    std::string ext = file.extension().string();
    // The table holds lower case, so ".MP3" must become ".mp3" to match. The unsigned char keeps
    // tolower defined for bytes above 127.
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, type] : types)
        if (ext == e) return type;
    return "application/octet-stream";  // the player tells the format from the bytes
}

// The file of the catalog entry a media address names: "/media/track/<id>" (a track's audio),
// "/media/cover/<id>" (its cover), "/media/video/<id>"; none for anything else.
const std::filesystem::path* media_file_of(const media::LoadedMedia& media, const QString& path) {
    const auto id_after = [&](QLatin1String prefix) -> std::optional<std::string> {
        if (!path.startsWith(prefix)) return std::nullopt;
        return path.mid(prefix.size()).toStdString();
    };
    // The returned pointer leads into the catalog itself. A known track without a cover falls
    // through to nullptr, just like an unknown id.
    if (auto id = id_after(QLatin1String("/media/track/"))) {
        auto it = std::ranges::find(media.music.tracks, *id, &media::Track::id);
        if (it != media.music.tracks.end()) return &it->file.value;
    } else if (auto cover = id_after(QLatin1String("/media/cover/"))) {
        auto it = std::ranges::find(media.music.tracks, *cover, &media::Track::id);
        if (it != media.music.tracks.end() && it->cover) return &it->cover->value;
    } else if (auto video = id_after(QLatin1String("/media/video/"))) {
        auto it = std::ranges::find(media.video.videos, *video, &media::Video::id);
        if (it != media.video.videos.end()) return &it->file.value;
    }
    return nullptr;
}

}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(page_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // A secure scheme lets the pages use what browsers keep for secure contexts, microphone
    // capture among them.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void PageScheme::requestStarted(QWebEngineUrlRequestJob* job) {
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QUrl url = job->requestUrl();
    if (url.host() == QLatin1String(page_host) && url.path().startsWith(QLatin1String("/media/"))) {
        const std::filesystem::path* path = media_file_of(media_, url.path(QUrl::FullyDecoded));
        if (!path) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // A file the web view can seek in: a player asks for byte ranges as it seeks.
        auto* file = new QFile(QFile::decodeName(path->c_str()), job);
        if (!file->open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        job->reply(media_type(*path), file);
        return;
    }
    const QString resource = resource_of(url);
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
