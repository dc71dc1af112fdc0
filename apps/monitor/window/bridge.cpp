/*
 * Turns the monitor's state into property maps and row models for the window, and the window's
 * actions into calls on the monitor. Feed events arrive through a queue whose waker posts `drain`
 * to this object's thread, so the monitor is not touched from the network thread. An event that
 * changes something, like nearly every action, ends in `refresh`, which rebuilds the views, stores
 * the maps that differ and only then emits their signals. The requests behind the approve and
 * reject buttons are kept from the same refresh, so a press sends what was last drawn.
 */
#include "bridge.hpp"

#include <utility>

#include <QClipboard>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QVariantList>

#include "fleet_model.hpp"
#include "patch_model.hpp"

namespace hv::monitor {
namespace {

// Pads with zeros to six digits, so a colour with little red keeps its place: 0x00ABCD becomes
// "00ABCD", not "ABCD".
QString hex(Colour c) { return QStringLiteral("%1").arg(colour_value(c), 6, 16, QLatin1Char('0')).toUpper(); }

// The sidebar's icons come tinted from the image provider: "image://icon/<RRGGBB>/<path>".
QString icon_source(std::string_view path, Colour c) {
    return QStringLiteral("image://icon/") + hex(c) + QLatin1Char('/') + qtext(path);
}

// An absent text becomes an empty string and not an invalid variant, so a binding can use it as
// text without a check. The window can't tell absent from empty.
QVariant optional_text(const std::optional<std::string>& text) {
    return text ? QVariant(qtext(*text)) : QVariant(QString());
}

// No notice gives an empty map, without even the keys.
QVariantMap notice_map(const std::optional<NoticeView>& n) {
    if (!n) return {};
    return {{"text", qtext(n->text)}, {"fg", qcolour(n->foreground)}, {"bg", qcolour(n->background)}};
}

}  // namespace

Theme::Theme(QObject* parent) : QObject(parent) {
    // Walks the enumerators as integers, which needs them to be consecutive with BG first and
    // RED_BG last. A colour added after RED_BG would be missing from the table until this bound
    // moves.
    for (auto c = static_cast<int>(Colour::BG); c <= static_cast<int>(Colour::RED_BG); ++c)
        colours_.insert(qtext(colour_name(static_cast<Colour>(c))), qcolour(static_cast<Colour>(c)));
}

QFont Theme::font(double px, int weight, bool mono) const {
    QFont f(mono ? mono_family() : ui_family());
    // Pixel sizes are whole numbers in QFont, so a fractional size goes through points, which may
    // be fractional: 13.5 px at 96 dpi is 13.5 * 72 / 96 = 10.125 pt.
    if (px == static_cast<int>(px)) {
        f.setPixelSize(static_cast<int>(px));
    } else {
        const QScreen* screen = QGuiApplication::primaryScreen();
        // Without a screen, 96 dpi is assumed, which also avoids a null dereference.
        const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
        f.setPointSizeF(px * 72.0 / dpi);
    }
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

// Begins with an empty command sender and no event queue; `start` brings the real ones. Both
// models are children of this object, so Qt deletes them with it.
Bridge::Bridge(std::string server_address, QObject* parent)
    : QObject(parent),
      monitor_(std::move(server_address), CommandSender{}),
      rows_(new FleetModel(this)),
      patch_rows_(new PatchModel(this)) {
    // Fills every map at once, so the window has values to bind to before a feed exists.
    refresh();
}

Bridge::~Bridge() {
    // The waker holds a bare pointer to this object, so the queue is ended before the object goes.
    if (events_) events_->close();
}

void Bridge::start(FeedEnds ends) { start(monitor_.server_address, std::move(ends)); }

void Bridge::start(std::string server_address, FeedEnds ends) {
    // Must come before `events_` is set, because `restart` closes and clears whatever queue is
    // there.
    restart(std::move(server_address), std::move(ends.commands));
    events_ = std::move(ends.events);
    // Runs on the network thread: it only posts the drain to this object's thread.
    events_->set_waker([this] { QMetaObject::invokeMethod(this, &Bridge::drain, Qt::QueuedConnection); });
}

// Without an event queue `drain` has nothing to read; events then come in through `apply`.
void Bridge::start(CommandSender commands) { restart(monitor_.server_address, std::move(commands)); }

// Replaces the monitor as a whole, so nothing of the previous session's state carries over. The
// address is taken by value, as callers pass the one inside the monitor being replaced.
void Bridge::restart(std::string server_address, CommandSender commands) {
    // A drain already posted finds no events, or the new thread's.
    if (events_) events_->close();
    events_.reset();
    Monitor fresh(std::move(server_address), std::move(commands));
    monitor_ = std::move(fresh);
    refresh();
}

void Bridge::apply(FeedEvent event) {
    monitor_.apply_feed_event(std::move(event));
    refresh();
}

void Bridge::drain() {
    // The queue may have been cleared between the posting and this call, hence the first check.
    // Nothing is redrawn when `pump` reports no change.
    if (events_ && monitor_.pump(*events_)) refresh();
}

QObject* Bridge::fleet_rows() const { return rows_; }

// Safe to call after any change, however small: maps equal to the held ones cause no signal of
// their own. `changed` is emitted every time.
void Bridge::refresh() {
    const SidebarView s = sidebar_view(monitor_);
    QVariantList entries;
    for (const NavEntry& e : s.entries) {
        // An entry without a page gets -1, which `selectPage` ignores.
        entries.push_back(QVariantMap{
            {"id", qtext(e.id)},
            {"icon", icon_source(e.icon, e.colour)},
            {"state", static_cast<int>(e.state)},
            {"colour", qcolour(e.colour)},
            {"page", e.page ? static_cast<int>(*e.page) : -1},
            {"count", optional_text(e.count)},
            {"badge", e.badge ? QVariant(QString::number(*e.badge)) : QVariant(QString())},
            {"trailing", optional_text(e.trailing)},
        });
    }
    redraw(sidebar_,
           {{"entries", entries},
            {"statusText", qtext(s.status_text)},
            {"statusDot", qcolour(s.status_dot)},
            {"server", qtext(s.server)}},
           &Bridge::sidebarChanged);

    // Only the mask goes to the window, not the typed password.
    const LoginView l = login_view(monitor_);
    redraw(login_,
           {{"server", qtext(l.server)},
            {"placeholder", optional_text(l.placeholder)},
            {"mask", qtext(l.mask)},
            {"error", optional_text(l.error)},
            {"button", qbutton(l.login)}},
           &Bridge::loginChanged);

    // Not const, because the rows are moved out of it below.
    FleetView f = fleet_view(monitor_);
    QVariantList chips;
    for (const Chip& c : f.chips)
        chips.push_back(QVariantMap{{"id", qtext(c.id)},
                                    {"filter", static_cast<int>(c.filter)},
                                    {"count", c.count ? QVariant(QString::number(*c.count)) : QVariant(QString())},
                                    {"chosen", c.chosen},
                                    {"text", qcolour(c.text)}});
    redraw(fleet_,
           {{"banner", optional_text(f.banner)},
            {"counters", QVariantList{qtext(f.counters[0]), qtext(f.counters[1]), qtext(f.counters[2])}},
            {"chips", chips},
            {"note", optional_text(f.note)},
            {"listOpacity", f.list_opacity}},
           &Bridge::fleetChanged);
    // The rows go to a list model and not into the map, so they take no part in the comparison
    // made by `redraw`.
    rows_->update(std::move(f.rows));

    ApprovalsView a = approvals_view(monitor_);
    QVariantList cards;
    // The kiosk and fingerprint are handed out so that the window can pass the same pair back to
    // `selectPending`.
    for (const PendingCard& c : a.cards)
        cards.push_back(QVariantMap{{"id", qtext(c.id)},
                                    {"kiosk", qtext(c.key.kiosk_id)},
                                    {"fingerprint", qtext(c.key.fingerprint)},
                                    {"waited", qtext(c.waited)},
                                    {"line2", qtext(c.line2)},
                                    {"badge", qtext(c.badge)},
                                    {"badgeFg", qcolour(c.badge_fg)},
                                    {"badgeBg", qcolour(c.badge_bg)},
                                    {"highlighted", c.highlighted},
                                    {"first", c.first}});
    // Stays empty when no card is chosen or the chosen one has left the list.
    QVariantMap detail;
    if (a.detail)
        detail = {{"kiosk", qtext(a.detail->kiosk_id)},
                  {"waiting", qtext(a.detail->waiting)},
                  {"code", qtext(a.detail->code)},
                  {"hostname", qtext(a.detail->hostname)},
                  {"remoteAddr", qtext(a.detail->remote_addr)},
                  {"os", qtext(a.detail->os)},
                  {"launcher", qtext(a.detail->launcher)},
                  {"replaces", a.detail->replaces_approved}};
    redraw(approvals_,
           {{"banner", optional_text(a.banner)},
            {"notice", notice_map(a.notice)},
            {"note", optional_text(a.note)},
            {"cards", cards},
            {"detail", detail},
            {"selectionGone", optional_text(a.selection_gone)},
            {"hint", qtext(a.hint)},
            {"reject", qbutton(a.reject)},
            {"approve", qbutton(a.approve)},
            {"opacity", a.body_opacity}},
           &Bridge::approvalsChanged);
    // Set before any signal goes out, so a handler that reacts to the new card already finds the
    // request that belongs to it. Both are emptied when the view offers none.
    approve_request_ = std::move(a.approve_request);
    reject_request_ = std::move(a.reject_request);
    refresh_pages();
    notify_redrawn();
    emit changed();
}

// Stores the map and queues its signal, but does not emit it. When a password grows by one
// character, for example, the mask makes the login map differ, while a map that came out the same
// is left alone.
void Bridge::redraw(QVariantMap& held, QVariantMap next, void (Bridge::*notify)()) {
    if (next == held) return;
    held = std::move(next);
    redrawn_.push_back(notify);
}

void Bridge::notify_redrawn() {
    // Every value is in place before any binding runs: one may read another page's values.
    const auto redrawn = std::exchange(redrawn_, {});
    // The list was emptied beforehand, so a handler that leads to another `refresh` starts a new
    // list and doesn't alter the one being walked.
    for (auto notify : redrawn) emit(this->*notify)();
}

void Bridge::selectPage(int page) {
    // The number comes from the window and is cast to an enumerator, so it is checked first. Patch
    // has to remain the last page for this bound to hold.
    if (page < 0 || page > static_cast<int>(Page::Patch)) return;
    monitor_.select_page(static_cast<Page>(page));
    refresh();
}

void Bridge::logout() {
    monitor_.logout();
    refresh();
}

void Bridge::openDevice(const QString& kiosk_id) {
    if (kiosk_id.isEmpty()) return;
    monitor_.open_device(kiosk_id.toStdString());
    refresh();
}

void Bridge::setFilter(int filter) {
    // The same check as for pages, with Offline as the last filter.
    if (filter < 0 || filter > static_cast<int>(FleetFilter::Offline)) return;
    monitor_.set_filter(static_cast<FleetFilter>(filter));
    refresh();
}

// Takes both parts because one kiosk may be waiting with two keys, and the id alone would not say
// which.
void Bridge::selectPending(const QString& kiosk_id, const QString& fingerprint) {
    monitor_.select_pending(kiosk_id.toStdString(), fingerprint.toStdString());
    refresh();
}

void Bridge::submitLogin() {
    monitor_.submit_login();
    refresh();
}

// Gives a key the name the monitor's password handling expects. Both Enter keys share one name.
std::string key_name(int key, const QString& text) {
    switch (key) {
        case Qt::Key_Return:
        case Qt::Key_Enter: return "enter";
        case Qt::Key_Escape: return "escape";
        case Qt::Key_Backspace: return "backspace";
        case Qt::Key_Space: return "space";
        default: break;
    }
    // Letters go by key code and not by text, since with Ctrl held the text may be a control
    // character. Ctrl+V gives 'a' + 21, which is "v".
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
    // A key that types nothing, such as Shift on its own, ends up with an empty name.
    return text.toLower().toStdString();
}

// The result says whether the key had a name, not whether anything was redrawn, so a named key
// that changes nothing still returns true.
bool Bridge::passwordKey(int key, int modifiers, const QString& text) {
    // Shift alone types capitals; Ctrl, Alt and the system key make a command.
    const bool command = (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
    const std::string name = key_name(key, text);
    std::optional<std::string> typed;
    if (!text.isEmpty()) typed = text.toStdString();
    // The clipboard is passed as a function, so it is read only if the monitor asks for it. An
    // empty clipboard counts as none.
    const bool redraw = monitor_.password_key(name, command, typed, []() -> std::optional<std::string> {
        const QClipboard* clipboard = QGuiApplication::clipboard();
        if (!clipboard) return std::nullopt;
        const QString pasted = clipboard->text();
        if (pasted.isEmpty()) return std::nullopt;
        return pasted.toStdString();
    });
    if (redraw) refresh();
    return !name.empty();
}

void Bridge::approve() {
    // The button may be pressed when the last view offered no request; then nothing is sent or
    // redrawn.
    if (!approve_request_) return;
    monitor_.send_request(*approve_request_);
    refresh();
}

// Works like `approve` with a request of its own. The refresh afterwards redraws the buttons for a
// request that is out.
void Bridge::reject() {
    if (!reject_request_) return;
    monitor_.send_request(*reject_request_);
    refresh();
}

}  // namespace hv::monitor
