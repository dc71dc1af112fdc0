#pragma once
// A window's page talks to the application through one object on its web channel. The page
// calls `invoke(id, name, args)` and gets `answered(id, ok, text)`; events reach it as
// `event(name, payload)`. JSON crosses as text both ways. Commands run on the Asio loop; their
// answers and the events come back to the Qt thread through a channel that wakes it.
//
// The bridge serves our pages alone: it runs a command, or lets events through, only while the
// page's top frame shows one of them. Only the top frame's own document reaches it (the web view
// drops what frames inside the page send), so the address the top frame committed last is the
// caller's.
#include <memory>
#include <string>
#include <variant>

#include <QObject>
#include <QString>
#include <QWebEnginePage>

#include "hv/async/channel.hpp"
#include "hv/kiosk/commands.hpp"
#include "hv/kiosk/shared.hpp"

namespace hv::kiosk::ui {

class PageBridge : public QObject {
    Q_OBJECT

public:
    // Serves `page`, its parent.
    PageBridge(std::string label, Shared& shared, const CommandTable& commands, QWebEnginePage* page);
    ~PageBridge() override;

    const std::string& label() const { return label_; }

    // The page's bridge is up: events to this window reach it from now on.
    Q_INVOKABLE void ready();
    Q_INVOKABLE void invoke(const QString& id, const QString& name, const QString& args);

    // The page went away (a new load, a crashed renderer): events fail until it is ready again.
    void page_gone();

signals:
    void answered(const QString& id, bool ok, const QString& text);
    void event(const QString& name, const QString& payload);

private:
    struct Answer {
        QString id;
        bool ok = false;
        std::string text;
    };
    struct Event {
        std::string name;
        std::string payload;
    };
    using ToPage = std::variant<Answer, Event>;
    class Sink;

    void drain();
    // Whether the page shows one of ours now; a WARN naming `what` was asked when it does not.
    bool serving(const QString& what) const;

    std::string label_;
    const QWebEnginePage& page_;
    Shared& shared_;
    const CommandTable& commands_;
    hv::async::PushSender<ToPage> to_page_;
    hv::async::ChannelReceiver<ToPage> from_loop_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace hv::kiosk::ui
