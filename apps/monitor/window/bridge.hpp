#pragma once
// The QML side's one object: it owns the Monitor, turns its per-page views into values QML can
// bind to, and offers the actions a click or key runs. Every event batch and every action ends
// in exactly one changed(); QML only lays out what the properties hold.
#include <optional>
#include <string>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "hv/monitor/feed.hpp"
#include "hv/monitor/state.hpp"
#include "hv/monitor/views.hpp"

namespace hv::monitor {

class FleetModel;

QColor qcolour(Colour c);
QString qtext(std::string_view text);

// The theme's colours by name and its two faces, for QML.
class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap colours READ colours CONSTANT)
    Q_PROPERTY(QString uiFamily READ ui_family CONSTANT)
    Q_PROPERTY(QString monoFamily READ mono_family CONSTANT)

public:
    explicit Theme(QObject* parent = nullptr);
    QVariantMap colours() const { return colours_; }
    static QString ui_family() { return QStringLiteral("Noto Sans KR"); }
    static QString mono_family() { return QStringLiteral("Consolas"); }
    // A face at a size in logical pixels; a half pixel becomes a point size, which takes fractions.
    Q_INVOKABLE QFont font(double px, int weight = 400, bool mono = false) const;

private:
    QVariantMap colours_;
};

class Bridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showsLogin READ shows_login_ NOTIFY changed)
    Q_PROPERTY(int page READ page NOTIFY changed)
    Q_PROPERTY(bool deviceOpen READ device_open NOTIFY changed)
    Q_PROPERTY(QVariantMap sidebar READ sidebar NOTIFY changed)
    Q_PROPERTY(QVariantMap login READ login NOTIFY changed)
    Q_PROPERTY(QVariantMap fleet READ fleet NOTIFY changed)
    Q_PROPERTY(QObject* fleetRows READ fleet_rows CONSTANT)
    Q_PROPERTY(QVariantMap approvals READ approvals NOTIFY changed)

public:
    // Sends go nowhere until `start`: the window is drawn before the network thread runs.
    explicit Bridge(std::string server_address, QObject* parent = nullptr);
    ~Bridge() override;

    // The network thread's ends: commands go out, events are applied on this object's thread.
    void start(FeedEnds ends);
    // For tests: the same over another server's address, as a new start of the program would.
    void start(std::string server_address, FeedEnds ends);
    // For tests: a Monitor whose commands go to `commands`, events applied through `apply`.
    // Either start drops the events of a network thread started before.
    void start(CommandSender commands);
    void apply(FeedEvent event);

    const Monitor& monitor() const { return monitor_; }

    bool shows_login_() const { return shows_login(monitor_); }
    int page() const { return static_cast<int>(monitor_.page); }
    bool device_open() const { return monitor_.device_id.has_value(); }
    QVariantMap sidebar() const { return sidebar_; }
    QVariantMap login() const { return login_; }
    QVariantMap fleet() const { return fleet_; }
    QObject* fleet_rows() const;
    QVariantMap approvals() const { return approvals_; }

    Q_INVOKABLE void selectPage(int page);
    Q_INVOKABLE void logout();
    Q_INVOKABLE void openDevice(const QString& kiosk_id);
    Q_INVOKABLE void setFilter(int filter);
    Q_INVOKABLE void selectPending(const QString& kiosk_id, const QString& fingerprint);
    Q_INVOKABLE void submitLogin();
    // A key on the password field: Qt's key code, modifiers and text. True when it was taken.
    Q_INVOKABLE bool passwordKey(int key, int modifiers, const QString& text);
    Q_INVOKABLE void approve();
    Q_INVOKABLE void reject();

signals:
    void changed();

private:
    void drain();
    void refresh();
    void restart(std::string server_address, CommandSender commands);

    Monitor monitor_;
    std::optional<EventReceiver> events_;
    FleetModel* rows_;
    QVariantMap sidebar_;
    QVariantMap login_;
    QVariantMap fleet_;
    QVariantMap approvals_;
    // What the approvals buttons send, as the page was last drawn.
    std::optional<FeedRequest> approve_request_;
    std::optional<FeedRequest> reject_request_;
};

// The key name `edit_field` takes for a Qt key; empty for keys that name nothing it knows.
std::string key_name(int key, const QString& text);

}  // namespace hv::monitor
