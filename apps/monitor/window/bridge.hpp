#pragma once
// The QML side's one object: it owns the Monitor, turns its per-page views into values QML can
// bind to, and offers the actions a click or key runs. Every event batch and every action ends
// in exactly one changed(); QML only lays out what the properties hold. A page's values notify
// only when they differ from the last drawn, so a snapshot or a typed character re-evaluates
// only the bindings (and rebuilds only the repeaters) of what it changed.
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include "hv/monitor/feed.hpp"
#include "hv/monitor/state.hpp"
#include "hv/monitor/views.hpp"
#include "qt_values.hpp"
#include "rows_model.hpp"

namespace hv::monitor {

class FleetModel;
class PatchModel;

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
    Q_PROPERTY(QVariantMap sidebar READ sidebar NOTIFY sidebarChanged)
    Q_PROPERTY(QVariantMap login READ login NOTIFY loginChanged)
    Q_PROPERTY(QVariantMap fleet READ fleet NOTIFY fleetChanged)
    Q_PROPERTY(QObject* fleetRows READ fleet_rows CONSTANT)
    Q_PROPERTY(QVariantMap approvals READ approvals NOTIFY approvalsChanged)
    // The device and patch pages (bridge_pages.cpp).
    Q_PROPERTY(QVariantMap device READ device NOTIFY deviceChanged)
    Q_PROPERTY(QVariantMap patch READ patch NOTIFY patchChanged)
    Q_PROPERTY(QObject* logLines READ log_lines CONSTANT)
    Q_PROPERTY(QObject* musicRows READ music_rows CONSTANT)
    Q_PROPERTY(QObject* videoRows READ video_rows CONSTANT)
    Q_PROPERTY(QObject* patchRows READ patch_rows CONSTANT)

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

    // ---- the device and patch pages (bridge_pages.cpp) ----
    // Each acts only when the control was drawn enabled, with what it carried then.
    QVariantMap device() const { return device_; }
    QVariantMap patch() const { return patch_; }
    QObject* log_lines() const;
    QObject* music_rows() const;
    QObject* video_rows() const;
    QObject* patch_rows() const;
    Q_INVOKABLE void closeDevice();
    Q_INVOKABLE void fetchLog();
    Q_INVOKABLE void askRestartApp();
    Q_INVOKABLE void askReboot();
    Q_INVOKABLE void confirmDevice();
    Q_INVOKABLE void cancelDevice();
    Q_INVOKABLE void readMedia();
    Q_INVOKABLE void playMedia(const QString& element_id);
    Q_INVOKABLE void stopMedia(const QString& element_id);
    Q_INVOKABLE void editTarget(const QString& channel);
    Q_INVOKABLE bool targetKey(int key, int modifiers, const QString& text);
    Q_INVOKABLE void saveTarget();
    Q_INVOKABLE void clearTarget();
    Q_INVOKABLE void closeTargetEditor();
    Q_INVOKABLE void askApply(const QString& kiosk_id);
    Q_INVOKABLE void askRollback(const QString& kiosk_id);
    Q_INVOKABLE void patchGo();
    Q_INVOKABLE void patchCancel();
    Q_INVOKABLE void moveChannel(const QString& kiosk_id);

signals:
    void changed();
    void sidebarChanged();
    void loginChanged();
    void fleetChanged();
    void approvalsChanged();
    void deviceChanged();
    void patchChanged();

private:
    void drain();
    void refresh();
    void restart(std::string server_address, CommandSender commands);
    void refresh_pages();
    // Takes `next` when it differs from `held` and then emits `notify` (after the whole redraw).
    void redraw(QVariantMap& held, QVariantMap next, void (Bridge::*notify)());
    void notify_redrawn();
    // The patch list's row of that kiosk as last drawn.
    std::optional<PatchRowItem> patch_row(const QString& kiosk_id) const;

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
    // The device and patch pages as last drawn: what their enabled controls send.
    QVariantMap device_;
    QVariantMap patch_;
    DeviceView device_view_;
    PatchView patch_view_;
    // The pages' scrolling lists, kept in place across redraws.
    RowsModel* log_rows_ = new RowsModel(this);
    RowsModel* music_rows_ = new RowsModel(this);
    RowsModel* video_rows_ = new RowsModel(this);
    PatchModel* patch_rows_;
    std::vector<void (Bridge::*)()> redrawn_;
};

// The key name `edit_field` takes for a Qt key; empty for keys that name nothing it knows.
std::string key_name(int key, const QString& text);

}  // namespace hv::monitor
