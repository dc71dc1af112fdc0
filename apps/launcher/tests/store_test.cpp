// The release store: --releases as it is read, addresses as they are built, and the HTTP
// client against a store on loopback that goes wrong in each way it can.
#include "hv/launcher/store.hpp"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "hv/crypto/test_pki.hpp"
#include "hv/launcher/runtime.hpp"
#include "hv/release/pack.hpp"
#include "hv/testing/clocks.hpp"
#include "hv/testing/store_server.hpp"
#include "hv/testing/temp_dir.hpp"
#include "hv/testing/tls_front.hpp"
#include "release_support.hpp"

namespace hv::launcher {
namespace {

namespace fs = std::filesystem;
using hv::testing::ManualSteadyClock;
using hv::testing::StoreServer;
using hv::testing::TempDir;
using Fault = StoreServer::Fault;
using namespace std::chrono_literals;

struct StoreCase {
    const char* name;
    std::optional<std::string> value;
    std::optional<ReleaseStore> store;
    std::string reason;
};

TEST(ReleasesOption, ReadsEachFormAsTheTableSays) {
    const std::string refused = "릴리스 보관소(--releases)를 쓸 수 없다. ";
    const StoreCase cases[] = {
        {"https in capitals, spaces around", "  HTTPS://Store.Example/base/ \t",
         HttpStore{"https://Store.Example/base/"}, ""},
        {"http without a path", "http://127.0.0.1:8080", HttpStore{"http://127.0.0.1:8080"}, ""},
        {"ftp is a folder", "ftp://host/releases", FolderStore{"ftp://host/releases"}, ""},
        {"a share path is a folder", R"(\\fileserver\share\releases)", FolderStore{R"(\\fileserver\share\releases)"},
         ""},
        {"a plain folder", " /srv/releases ", FolderStore{"/srv/releases"}, ""},
        {"user name", "https://deploy@store.example/", std::nullopt,
         refused + "보관소 주소에 사용자 이름이나 비밀번호를 넣을 수 없다. 런처는 보관소에 아무것도 증명하지 않는다"},
        {"user and password", "http://deploy:secret@store.example/", std::nullopt,
         refused + "보관소 주소에 사용자 이름이나 비밀번호를 넣을 수 없다. 런처는 보관소에 아무것도 증명하지 않는다"},
        {"query", "https://store.example/r?token=1", std::nullopt,
         refused + "보관소 주소에 `?` 나 `#` 을 붙일 수 없다. 이 주소 아래에 app/<버전>/… 을 이어 붙여 받는다"},
        {"fragment", "https://store.example/r#top", std::nullopt,
         refused + "보관소 주소에 `?` 나 `#` 을 붙일 수 없다. 이 주소 아래에 app/<버전>/… 을 이어 붙여 받는다"},
        {"unset", std::nullopt, std::nullopt, "이 런처에는 릴리스 보관소가 정해져 있지 않다(--releases)"},
        {"no text",
         std::string("/srv/\xff"
                     "r"),
         std::nullopt, "릴리스 보관소(--releases)를 쓸 수 없다. 글자로 읽을 수 없는 값이다: /srv/\xEF\xBF\xBDr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = open_release_store(c.value);
        if (c.store) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.store);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.reason);
        }
    }
}

TEST(ReleasesOption, AnAddressThatCannotBeReadGivesTheParsersMessage) {
    auto got = open_release_store(std::string("https://[::1/"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("릴리스 보관소(--releases)를 쓸 수 없다. 보관소 주소로 읽을 수 없다: "))
        << got.error();
}

TEST(StoreAddress, EachPartIsOneSegmentAfterTheBasePath) {
    struct Case {
        const char* base;
        const char* want;
    };
    const Case cases[] = {
        {"https://h", "https://h/app/1.2/manifest.json"},
        {"https://h/", "https://h/app/1.2/manifest.json"},
        {"https://h/base/", "https://h/base//app/1.2/manifest.json"},
        {"https://h/base", "https://h/base/app/1.2/manifest.json"},
    };
    for (const auto& c : cases) EXPECT_EQ(store_url(c.base, {"app", "1.2", "manifest.json"}), c.want) << c.base;
    EXPECT_EQ(store_url("http://h:81/s", {"app", "1.2", "files"}, "bin/./hv-kiosk.exe"),
              "http://h:81/s/app/1.2/files/bin/hv-kiosk.exe");
    EXPECT_EQ(store_url("http://h", {"app", "a b#?%"}), "http://h/app/a%20b%23%3F%25");
}

// One file `app/1.0/files/data.bin` of `size` bytes in a store folder, served on loopback.
struct ServedFile {
    TempDir dir;
    std::string content;
    std::unique_ptr<StoreServer> server;
    explicit ServedFile(std::size_t size) {
        content.resize(size);
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        const fs::path file = dir.path() / "store/app/1.0/files/data.bin";
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
        server = std::make_unique<StoreServer>(dir.path() / "store");
    }
    std::string file_url() const { return server->url("/app/1.0/files/data.bin"); }
};

StoreServer::Switches switches(Fault fault, int redirects = 0) {
    StoreServer::Switches s;
    s.fault = fault;
    s.redirects = redirects;
    return s;
}

FetchSettings on_clock(ManualSteadyClock& clock) {
    FetchSettings s;
    s.clock = &clock;
    return s;
}

release::FileEntry entry_of(std::uint64_t size) { return release::FileEntry{"data.bin", size, ""}; }

struct Client {
    Runtime runtime{2};
    StopFlag stop;
    std::shared_ptr<const HttpSource> source;
    Client(const std::string& base, FetchSettings settings = {}) {
        auto client = build_store_client(runtime.io().get_executor(), settings);
        source = std::make_shared<HttpSource>(base, settings, *client, runtime.io().get_executor(), stop);
    }
    // The client's kept connections are sockets of the run time: gone before it is.
    ~Client() {
        source.reset();
        runtime.shutdown();
    }
    Status fetch(const fs::path& to, std::uint64_t size) const {
        return fetch_release_file(*source, "app", release_support::version("1.0"), entry_of(size), to);
    }
};

TEST(StoreClient, FetchesAFileWholeWithItsUserAgentOverOneConnection) {
    ServedFile served(300'000);
    Client client(served.server->url());
    TempDir out;
    ASSERT_TRUE(client.fetch(out.path() / "a", 300'000));
    ASSERT_TRUE(client.fetch(out.path() / "b", 300'000));
    std::ifstream in(out.path() / "b", std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, served.content);
    const auto requests = served.server->requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.user_agent, "hv-launcher/0.1.0");
        EXPECT_EQ(r.target, "/app/1.0/files/data.bin");
        EXPECT_EQ(r.range, "");
    }
}

struct FaultCase {
    const char* name;
    Fault fault;
    int redirects;
    std::string (*want)(const std::string& url);  // empty: success
};

TEST(StoreClient, EachStoreFaultGivesItsText) {
    const FaultCase cases[] = {
        {"404", Fault::NotFound, 0,
         [](const std::string& url) { return "보관소가 HTTP 404 Not Found 로 답했다: " + url; }},
        {"one byte short", Fault::OneByteShort, 0,
         [](const std::string& url) {
             return "보관소의 파일이 목록에 적힌 크기(1000바이트)보다 작다. 999바이트에서 끝났다: " + url;
         }},
        {"one byte long", Fault::OneByteLong, 0,
         [](const std::string&) { return std::string("보관소의 파일이 목록에 적힌 크기(1000바이트)보다 크다"); }},
        {"announced one byte long", Fault::AnnouncedLong, 0,
         [](const std::string& url) {
             return "보관소의 파일이 목록에 적힌 크기(1000바이트)보다 크다. 받지 않았다: " + url;
         }},
        {"five redirects", Fault::None, 5, [](const std::string&) { return std::string(); }},
        {"six redirects", Fault::None, 6,
         [](const std::string&) {
             return std::string("보관소가 다른 주소로 넘기기를 5번 넘게 했다: ");  // the client's text follows
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedFile served(1000);
        served.server->set(switches(c.fault, c.redirects));
        Client client(served.server->url());
        TempDir out;
        auto got = client.fetch(out.path() / "data.bin", 1000);
        const std::string want = c.want(served.file_url());
        if (want.empty()) {
            EXPECT_TRUE(got) << got.error().text();
            continue;
        }
        ASSERT_FALSE(got);
        if (want.ends_with(": "))
            EXPECT_TRUE(got.error().text().starts_with(want)) << got.error().text();
        else
            EXPECT_EQ(got.error().text(), want);
    }
}

TEST(StoreClient, AResumedRequestIsCheckedForItsRange) {
    struct Case {
        const char* name;
        Fault fault;
        bool ignored;
        std::string want;
    };
    const Case cases[] = {
        {"206 from the asked byte", Fault::None, false, ""},
        {"200 to a range request", Fault::IgnoreRange, true, ""},
        {"206 from byte 0", Fault::WrongContentRange, false,
         "보관소가 달라고 한 자리(100바이트)가 아닌 곳부터 보냈다: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedFile served(1000);
        served.server->set(switches(c.fault));
        Client client(served.server->url());
        std::string got;
        auto n = client.source->download_to_sink(served.file_url(), 100, 1000, "too big",
                                                 [&](std::span<const char> b) -> Status {
                                                     got.append(b.data(), b.size());
                                                     return {};
                                                 });
        EXPECT_EQ(served.server->requests().at(0).range, "bytes=100-");
        if (c.ignored) {
            ASSERT_FALSE(n);
            EXPECT_NE(n.error().find_kind<RangeIgnored>(), nullptr);
        } else if (!c.want.empty()) {
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error().text(), c.want + served.file_url());
            EXPECT_EQ(n.error().find_kind<RangeIgnored>(), nullptr);
        } else {
            ASSERT_TRUE(n) << n.error().text();
            EXPECT_EQ(*n, 900u);
            EXPECT_EQ(got, served.content.substr(100));
        }
    }
}

TEST(StoreClient, AManifestAboveOneMebibyteIsRefusedUnread) {
    TempDir dir;
    const fs::path manifest = dir.path() / "store/app/1.0/manifest.json";
    fs::create_directories(manifest.parent_path());
    std::ofstream(manifest) << std::string(1'048'577, ' ');
    StoreServer server(dir.path() / "store");
    Client client(server.url());
    auto got = store_file_url(*client.source, "app", release_support::version("1.0"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              "목록이 한도(1048576바이트)보다 크다. 받지 않았다: " + server.url("/app/1.0/manifest.json"));
}

TEST(StoreClient, AStoreNobodyListensOnIsAConnectFailure) {
    std::string url;
    {
        ServedFile served(10);
        url = served.server->url();
    }
    Client client(url);
    TempDir out;
    auto got = client.fetch(out.path() / "x", 10);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("보관소에 연결하지 못했다: 127.0.0.1:")) << got.error().text();
}

TEST(StoreClient, SilencePastThirtySecondsEndsTheTransfer) {
    ServedFile served(1000);
    served.server->set(switches(Fault::Silent));
    ManualSteadyClock clock;
    Client client(served.server->url(), on_clock(clock));
    TempDir out;
    auto got = std::async(std::launch::async, [&] { return client.fetch(out.path() / "x", 1000); });
    clock.wait_for_sleeper(ManualSteadyClock::start + 30s);
    clock.advance(29s);
    EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
    clock.advance(1s);
    auto r = got.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "보관소가 30초 동안 답하지 않았다: " + served.file_url());
}

TEST(StoreClient, TheStopFlagEndsASilentTransferAtOnce) {
    ServedFile served(1000);
    served.server->set(switches(Fault::Silent));
    ManualSteadyClock clock;
    Client client(served.server->url(), on_clock(clock));
    TempDir out;
    auto got = std::async(std::launch::async, [&] { return client.fetch(out.path() / "x", 1000); });
    clock.wait_for_sleeper(ManualSteadyClock::start + 30s);
    EXPECT_FALSE(set_stop_flag(client.stop, true));
    auto r = got.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "받기를 그만두라는 말을 들었다: " + served.file_url());
}

// 60 pieces a second apart on the hand-moved clock: each is sent only once the client waits
// for it, so the 60 s of the window are time spent waiting for the store.
class RateRule : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RateRule, BelowTheMinimumOverSixtySecondsIsAborted) {
    const std::size_t per_second = GetParam();
    constexpr std::size_t size = 60 * 4096;
    ServedFile served(size);
    ManualSteadyClock clock;
    // What comes after the 60th second is held until the client is done, so it cannot join
    // the 60th piece.
    std::promise<void> finished;
    std::shared_future<void> client_done = finished.get_future().share();
    StoreServer::Switches paced;
    paced.piece = per_second;
    paced.before_piece = [&, client_done](std::uint64_t offset, std::size_t) {
        const auto k = offset / per_second;
        if (k >= 60) return client_done.wait();
        const auto at = ManualSteadyClock::start + std::chrono::seconds(k) + 30s;
        // The first piece: the header's wait and the first body read share the point.
        clock.wait_for_sleepers(at, k == 0 ? 2 : 1);
        clock.advance(1s);
    };
    served.server->set(paced);
    Client client(served.server->url(), on_clock(clock));
    std::uint64_t bytes = 0;
    auto got = client.source->download_to_sink(served.file_url(), 0, size, "too big", [&](std::span<const char> b) {
        bytes += b.size();
        return Status{};
    });
    finished.set_value();
    if (per_second >= 4096) {
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, size);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(),
                  fmt::format("보관소에서 오는 것이 너무 느리다. 60초 동안 {}바이트가 왔다. 1초에 4096바이트는 와야 "
                              "한다: {}",
                              60 * per_second, served.file_url()));
    }
}

INSTANTIATE_TEST_SUITE_P(PerSecond, RateRule, ::testing::Values(4095, 4096));

// The store behind a TLS front whose certificate the test's own root issued.
struct HttpsStore {
    ServedFile served{5000};
    boost::asio::io_context io;
    std::optional<hv::testing::TlsFront> front;
    std::thread thread;
    HttpsStore(const hv::crypto::testing::TestCa& issuer) {
        front.emplace(io,
                      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), served.server->port()),
                      hv::crypto::testing::server_context(issuer.issue({.dns_names = {"localhost"}})));
        thread = std::thread([this] {
            auto work = boost::asio::make_work_guard(io);
            io.run();
        });
    }
    ~HttpsStore() {
        io.stop();
        thread.join();
    }
    std::string base() const { return "https://localhost:" + std::to_string(front->port()); }
};

TEST(StoreClient, AnHttpsStoreIsReachedThroughTheTrustedRootsOnly) {
    hv::crypto::testing::TestCa trusted{"hv store test root"};
    hv::crypto::testing::TestCa other{"hv other root"};
    for (const bool trusted_issuer : {true, false}) {
        SCOPED_TRACE(trusted_issuer);
        HttpsStore https(trusted_issuer ? trusted : other);
        FetchSettings settings;
        settings.roots = *crypto::TlsContext::client(trusted.cert_pem());
        Client client(https.base(), settings);
        TempDir out;
        auto got = client.fetch(out.path() / "data.bin", 5000);
        if (trusted_issuer) {
            EXPECT_TRUE(got) << got.error().text();
            EXPECT_EQ(https.served.server->requests().size(), 1u);
        } else {
            ASSERT_FALSE(got);
            EXPECT_TRUE(got.error().text().starts_with("보관소에 연결하지 못했다: localhost:")) << got.error().text();
            EXPECT_TRUE(https.served.server->requests().empty());
        }
    }
}

TEST(StoreClient, AReleaseInstallsFromTheHttpStore) {
    TempDir dir;
    release_support::write_tree(dir.path() / "src",
                                {{"hv-kiosk.exe", "program"}, {"lib/a.dat", std::string(70000, 'z')}});
    ASSERT_TRUE(release::pack_release(dir.path() / "store", "app", dir.path() / "src", release_support::version("2.0"),
                                      0, release_support::dev_key()));
    StoreServer server(dir.path() / "store");
    Client client(server.url() + "/");
    auto installed = release::install_release(client.source, release_support::dev_key().public_key, "app",
                                              release_support::version("2.0"), dir.path() / "releases");
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_TRUE(installed->installed);
    EXPECT_TRUE(release::verify_release_dir(dir.path() / "releases/app/2.0", release_support::dev_key().public_key,
                                            "app", release_support::version("2.0")));
    EXPECT_EQ(server.requests().at(0).target, "/app/2.0/manifest.json");
}

}  // namespace
}  // namespace hv::launcher
