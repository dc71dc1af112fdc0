#pragma once
// The pictures the pages show: fetched for them by the application, and only those addresses
// it handed out itself (news and place pictures), so a page cannot make it fetch just anything.
// The addresses come from feeds and searches, so none may lead into this machine or its LAN:
// the client's strict connect policy refuses those on every hop, before connecting.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "hv/error.hpp"
#include "hv/http/client.hpp"
#include "hv/kiosk/shown_images.hpp"

namespace hv::kiosk::feeds {

inline constexpr std::chrono::seconds picture_timeout{8};
inline constexpr int picture_redirects = 3;
inline constexpr std::uint64_t picture_cap = hv::http::picture_body_cap;

struct RemoteImages {
    std::shared_ptr<ShownImages> shown_images;
    std::shared_ptr<hv::http::Client> client;
};

// `client` keeps its strict connect policy in the program; tests of fetching from loopback
// loosen it to strict_but_loopback. A failure: "사진을 받을 HTTP 클라이언트를 만들지 못했습니다"
// with the cause.
Result<std::shared_ptr<RemoteImages>> build_remote_images(std::shared_ptr<ShownImages> shown,
                                                          hv::http::ClientSettings client);

struct Picture {
    std::string content_type;  // image/jpeg, image/png, image/gif or image/webp
    std::string bytes;
};

// The picture at `url` when it was handed out as exactly that text ("찾아 준 적이 없는 사진
// 주소다" otherwise, nothing fetched): a 2xx answer of one of the four picture types, at most
// picture_cap bytes, after at most picture_redirects redirects.
boost::asio::awaitable<Result<Picture>> fetch_remote_image(RemoteImages& images, std::string url);

// `remote_image`'s answer: {"content_type": ..., "base64": ...}.
std::string write_picture(const Picture& picture);

// RFC 4648 base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace hv::kiosk::feeds
