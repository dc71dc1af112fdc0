/*
 * Fetches a picture from an address the kiosk has handed out before and packs it as JSON text.
 * build_remote_images joins the record of shown addresses with an HTTP client. fetch_remote_image
 * looks the address up in that record, sends the request with limits on time, size and redirects,
 * and lets the body through when both the status and the media type are acceptable. write_picture
 * then turns the bytes into base64 beside their type.
 */
#include "hv/kiosk/feeds/pictures.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "hv/json/writer.hpp"
#include "hv/kiosk/feeds/user_agent.hpp"
#include "hv/text.hpp"

namespace hv::kiosk::feeds {
namespace {

// Matched exactly against what media_type returns, so an entry must be lower case and without
// parameters.
constexpr std::array<std::string_view, 4> picture_types = {"image/jpeg", "image/png", "image/gif", "image/webp"};

// The media type of a Content-Type value, lower case, without its parameters.
std::string media_type(std::string_view value) {
    // "Image/PNG; q=1" is cut to "Image/PNG" here and ends as "image/png".
    if (auto semi = value.find(';'); semi != std::string_view::npos) value = value.substr(0, semi);
    std::string out(hv::trim_unicode_space(value));
    // Lowers ASCII letters by hand, so the result does not depend on the locale: 'P' is 80 and
    // becomes 112, 'p'.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

}  // namespace

Result<std::shared_ptr<RemoteImages>> build_remote_images(std::shared_ptr<ShownImages> shown,
                                                          hv::http::ClientSettings client) {
    client.user_agent = std::string(browser_user_agent);
    auto built = hv::http::Client::build(std::move(client));
    if (!built) return fail(std::move(built.error()).context("사진을 받을 HTTP 클라이언트를 만들지 못했습니다"));
    auto images = std::make_shared<RemoteImages>();
    images->shown_images = std::move(shown);
    images->client = std::move(*built);
    return images;
}

boost::asio::awaitable<Result<Picture>> fetch_remote_image(RemoteImages& images, std::string url) {
    // Comes before the request is built, so an address that was not recorded causes no traffic at
    // all.
    if (!images.shown_images->contains(url)) co_return fail("찾아 준 적이 없는 사진 주소다");
    hv::http::Request request;
    request.url = url;
    request.timeout = picture_timeout;
    request.body_cap = picture_cap;
    request.max_redirects = picture_redirects;
    auto answer = co_await images.client->fetch(request);
    if (!answer) {
        // Told apart from other failures so that the message can name the limit. The shift by 20
        // turns bytes into whole MiB: 8388608 gives 8.
        if (hv::http::failure_of(answer.error()) == hv::http::Failure::TooBig)
            co_return fail(
                std::move(answer.error()).context(fmt::format("사진이 {} MiB 보다 크다", picture_cap >> 20)));
        co_return fail(std::move(answer.error()).context("사진을 받지 못했다"));
    }
    if (answer->status < 200 || answer->status > 299)
        co_return fail(fmt::format("사진 주소가 {} 로 답했다: {}", hv::http::status_text(answer->status), answer->url));
    // A missing header becomes an empty type, which matches no entry and is refused below like any
    // other unlisted type.
    const std::string type = media_type(answer->header("Content-Type").value_or(""));
    if (std::find(picture_types.begin(), picture_types.end(), type) == picture_types.end())
        co_return fail(fmt::format("사진이 아닌 답이다({}): {}", type.empty() ? "종류 없음" : type, answer->url));
    co_return Picture{type, std::move(answer->body)};
}

std::string write_picture(const Picture& picture) {
    hv::json::Writer w;
    w.begin_object();
    w.key("content_type");
    w.string(picture.content_type);
    w.key("base64");
    w.string(base64_encode(picture.bytes));
    w.end_object();
    return w.take();
}

// Takes three bytes as one 24-bit number and writes it as four 6-bit letters: "Man" is 0x4D616E,
// split into 19, 22, 5 and 46, which gives "TWFu". Empty input gives an empty text.
std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact final length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Without the casts a byte of 0x80 or more could be negative as a char, and its sign bits
        // would spoil the rest of the number.
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One byte left gives two letters and "==", two give three letters and "=". "M" alone is
    // 0x4D0000, so 19 and 16, which gives "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace hv::kiosk::feeds
