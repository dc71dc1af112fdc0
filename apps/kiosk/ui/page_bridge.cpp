#include "page_bridge.hpp"

#include <exception>
#include <utility>

#include <QMetaObject>
#include <QWebEngineHistory>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "hv/log.hpp"
#include "hv/text.hpp"
#include "permissions.hpp"
#include "window_page.hpp"

namespace hv::kiosk::ui {
namespace {

constexpr hv::log::Target logger("hv_kiosk::ui");

QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

// The window as the core's Windows sees it while its page is connected.
class PageBridge::Sink final : public WindowSink {
public:
    explicit Sink(hv::async::PushSender<ToPage> to_page) : to_page_(std::move(to_page)) {}
    Status deliver(std::string_view event, std::string_view payload_json) override {
        if (!to_page_.push(Event{std::string(event), std::string(payload_json)})) return fail("창이 닫혔다");
        return {};
    }

private:
    hv::async::PushSender<ToPage> to_page_;
};

PageBridge::PageBridge(std::string label, Shared& shared, const CommandTable& commands, QWebEnginePage* page)
    : QObject(page), label_(std::move(label)), page_(*page), shared_(shared), commands_(commands) {
    auto [tx, rx] = hv::async::push_channel<ToPage>();
    to_page_ = std::move(tx);
    from_loop_ = std::move(rx);
    from_loop_.set_waker([this] { QMetaObject::invokeMethod(this, &PageBridge::drain, Qt::QueuedConnection); });
}

PageBridge::~PageBridge() {
    page_gone();
    from_loop_.close();
}

bool PageBridge::serving(const QString& what) const {
    // The address of the document the top frame committed last, as the web view knows it at this
    // very call. The page's url() follows a commit only on a later turn of the event loop, so the
    // first calls of a new document could still find the one before it there.
    const QUrl at = page_.history()->currentItem().url();
    if (on_our_pages(at)) return true;
    std::string call = what.toStdString();
    call.resize(hv::shown_prefix(call));
    logger.warn("우리 화면이 아닌 곳의 브리지 호출을 받지 않았다",
                {{"window", label_}, {"url", shown_address(at)}, {"call", call}});
    return false;
}

void PageBridge::ready() {
    page_gone();
    if (!serving(QStringLiteral("ready"))) return;
    sink_ = std::make_shared<Sink>(to_page_.clone());
    shared_.windows.connect(label_, sink_);
    logger.debug("화면의 브리지가 이어졌다", {{"window", label_}});
}

void PageBridge::page_gone() {
    if (!sink_) return;
    shared_.windows.disconnect(label_, sink_.get());
    sink_.reset();
}

void PageBridge::invoke(const QString& id, const QString& name, const QString& args) {
    if (!serving(name)) {
        to_page_.push(Answer{id, false, "이 화면에서는 명령을 실행하지 않는다"});
        return;
    }
    std::string command = name.toStdString();
    std::string text = args.toStdString();
    // Each command on a strand of its own: its waits race deadlines and channels, and a race's
    // cancelled side must not run on the loop's other thread beside the winner.
    boost::asio::co_spawn(boost::asio::make_strand(shared_.executor),
                          commands_.run(shared_, std::move(command), std::move(text)),
                          [to_page = to_page_.clone(), id](std::exception_ptr failure, CommandReply reply) mutable {
                              Answer answer{id, false, {}};
                              if (failure) {
                                  try {
                                      std::rethrow_exception(failure);
                                  } catch (const std::exception& e) {
                                      answer.text = std::string("명령을 끝내지 못했다: ") + e.what();
                                  } catch (...) {
                                      answer.text = "명령을 끝내지 못했다";
                                  }
                              } else if (reply) {
                                  answer.ok = true;
                                  answer.text = std::move(*reply);
                              } else {
                                  answer.text = reply.error().text();
                              }
                              to_page.push(std::move(answer));
                          });
}

void PageBridge::drain() {
    while (auto next = from_loop_.try_receive()) {
        if (auto* a = std::get_if<Answer>(&*next)) {
            emit answered(a->id, a->ok, qtext(a->text));
            logger.debug("명령에 답했다", {{"window", label_}, {"ok", a->ok}});
        } else if (auto* e = std::get_if<Event>(&*next))
            emit event(qtext(e->name), qtext(e->payload));
    }
}

}  // namespace hv::kiosk::ui
