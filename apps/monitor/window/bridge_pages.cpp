// The bridge's device and patch pages: their views as QML values, and the actions their
// controls run. Each action looks its control up in the view last drawn and acts only when it
// was enabled there, with the command it carried.
#include <utility>

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantList>

#include "bridge.hpp"
#include "patch_model.hpp"

namespace hv::monitor {
namespace {

// A missing notice still yields all three keys, with empty text and transparent colours, so a
// binding to fg or bg finds a colour in both cases.
QVariantMap notice(const std::optional<NoticeView>& n) {
    if (!n) return {{"text", QString()}, {"fg", QColor(Qt::transparent)}, {"bg", QColor(Qt::transparent)}};
    return {{"text", qtext(n->text)}, {"fg", qcolour(n->foreground)}, {"bg", qcolour(n->background)}};
}

// targetKey hands this function itself to the Monitor, so the clipboard is read only if it gets
// called. No clipboard, an empty one and one without text all come back as nullopt, never as an
// empty string.
std::optional<std::string> clipboard_text() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return std::nullopt;
    const QString pasted = clipboard->text();
    if (pasted.isEmpty()) return std::nullopt;
    return pasted.toStdString();
}

// An absent text and an empty one look the same to QML: both are an empty string.
QString text(const std::optional<std::string>& t) { return t ? qtext(*t) : QString(); }

// A row has two IDs: "id" is the item's own, the key refresh_pages names when it updates the list,
// while the button carries element_id, the one playMedia looks up. Renaming "id" here means
// renaming it there too.
QVariantList media_list(const MediaColumn& c) {
    QVariantList rows;
    for (const PlayButton& b : c.rows)
        rows.push_back(QVariantMap{{"id", qtext(b.item.id)},
                                   {"name", qtext(b.item.name)},
                                   {"count", qtext(b.item.label)},
                                   {"playing", b.item.playing},
                                   {"button", qbutton(Button{b.element_id, "틀기", b.enabled})}});
    return rows;
}

// The rows themselves stay out of this map, which only says whether there are any; they reach QML
// through the music and video row models.
QVariantMap media_column(const MediaColumn& c) {
    return {{"title", qtext(c.title)},    {"label", qtext(c.label)},          {"labelColour", qcolour(c.label_colour)},
            {"listId", qtext(c.list_id)}, {"emptyText", qtext(c.empty_text)}, {"stop", qbutton(c.stop)},
            {"empty", c.rows.empty()}};
}

// A log line has no ID of its own, which is why refresh_pages passes an empty key name for this
// list.
QVariantList log_list(const DeviceView& v) {
    QVariantList rows;
    for (const std::string& line : v.log_lines) rows.push_back(QVariantMap{{"text", qtext(line)}});
    return rows;
}

// Also run on a default DeviceView while no device is open, so the map has the same keys either
// way. A metric without a bar gets -1, which keeps it apart from a bar at 0.
QVariantMap device_map(const DeviceView& v) {
    QVariantList metrics;
    for (const MetricCell& c : v.metrics)
        metrics.push_back(QVariantMap{{"label", qtext(c.label)},
                                      {"value", qtext(c.value)},
                                      {"mono", c.mono},
                                      {"bar", c.bar ? QVariant(static_cast<int>(*c.bar)) : QVariant(-1)},
                                      {"note", text(c.note)}});
    QVariantList info;
    for (const InfoRow& r : v.info)
        info.push_back(
            QVariantMap{{"label", qtext(r.label)}, {"value", qtext(r.value)}, {"colour", qcolour(r.colour)}});
    QVariantList media;
    for (const MediaColumn& c : v.media) media.push_back(media_column(c));
    // Log lines go out only as a count here, their text through log_rows_. logsReceived becomes a
    // double, JavaScript's own number type, which holds whole numbers exactly up to 2^53.
    return {{"kiosk", qtext(v.kiosk_id)},
            {"listed", v.listed},
            {"absentNote", text(v.absent_note)},
            {"chip", text(v.chip)},
            {"chipFg", qcolour(v.chip_fg)},
            {"chipBg", qcolour(v.chip_bg)},
            {"banner", text(v.banner)},
            {"notice", notice(v.notice)},
            {"confirm", text(v.confirm)},
            {"fetchLog", qbutton(v.fetch_log)},
            {"restartApp", qbutton(v.restart_app)},
            {"reboot", qbutton(v.reboot)},
            {"confirmGo", qbutton(v.confirm_go)},
            {"confirmCancel", qbutton(v.confirm_cancel)},
            {"crashLoop", v.crash_loop},
            {"metrics", metrics},
            {"logCaption", qtext(v.log_caption)},
            {"logNote", text(v.log_note)},
            {"logCount", static_cast<int>(v.log_lines.size())},
            {"logsReceived", static_cast<double>(v.logs_received)},
            {"info", info},
            {"mediaRead", qbutton(v.media_read)},
            {"mediaNote", text(v.media_note)},
            {"media", media},
            {"opacity", v.body_opacity}};
}

// Holds the page's banner, confirmation and channel cards; the kiosk rows go to PatchModel
// instead. A card without a clear button gets hasClear false and an empty map, so QML must test
// hasClear before it reads the button's keys.
QVariantMap patch_map(const PatchView& v) {
    QVariantList channels;
    for (const ChannelCard& c : v.channels) {
        QVariantList counters;
        for (const CountBadge& b : c.counters)
            counters.push_back(QVariantMap{{"text", qtext(b.text)}, {"fg", qcolour(b.fg)}, {"bg", qcolour(b.bg)}});
        channels.push_back(QVariantMap{{"name", qtext(c.name)},
                                       {"description", qtext(c.description)},
                                       {"target", text(c.target)},
                                       {"editing", c.editing},
                                       {"edit", qbutton(c.edit)},
                                       {"set", qbutton(c.set)},
                                       {"hasClear", c.clear.has_value()},
                                       {"clear", c.clear ? qbutton(*c.clear) : QVariantMap{}},
                                       {"cancel", qbutton(c.cancel)},
                                       {"fieldId", qtext(c.field_id)},
                                       {"text", qtext(c.text)},
                                       {"hint", text(c.hint)},
                                       {"counters", counters}});
    }
    // The page's notice takes precedence, and request_notice shows only when there is none.
    // confirmRow is -1 when no row is meant, since 0 is a valid value.
    return {{"banner", text(v.banner)},       {"notice", notice(v.notice ? v.notice : v.request_notice)},
            {"confirm", text(v.confirm)},     {"confirmRow", v.confirm_row ? static_cast<int>(*v.confirm_row) : -1},
            {"patchGo", qbutton(v.patch_go)}, {"patchCancel", qbutton(v.patch_cancel)},
            {"note", text(v.note)},           {"noDevicesNote", text(v.no_devices_note)},
            {"channels", channels},           {"opacity", v.body_opacity}};
}

}  // namespace

// Replaces both stored views, which the actions below check their clicks against, so references
// into the old views are dead once this has run.
void Bridge::refresh_pages() {
    // Each page is worked out only while it is shown: a snapshot of thousands of kiosks must
    // not be turned into patch rows every poll for a page nobody looks at.
    device_view_ = monitor_.device_id ? device_view(monitor_) : DeviceView{};
    redraw(device_, device_map(device_view_), &Bridge::deviceChanged);
    patch_view_ = monitor_.page == Page::Patch ? patch_view(monitor_) : PatchView{};
    redraw(patch_, patch_map(patch_view_), &Bridge::patchChanged);
    log_rows_->update(log_list(device_view_), QString());
    const MediaColumn none;
    // The first media column fills the music list and the second the video list. A column that is
    // missing empties its list: with one column, size 1 is below 2, so music gets media[0] and
    // video gets `none`.
    music_rows_->update(media_list(device_view_.media.empty() ? none : device_view_.media[0]), QStringLiteral("id"));
    video_rows_->update(media_list(device_view_.media.size() < 2 ? none : device_view_.media[1]), QStringLiteral("id"));
    // The rows are passed on without a move because patch_row() still looks them up in
    // patch_view_.
    patch_rows_->update(patch_view_.rows);
}

QObject* Bridge::log_lines() const { return log_rows_; }
QObject* Bridge::music_rows() const { return music_rows_; }
QObject* Bridge::video_rows() const { return video_rows_; }
QObject* Bridge::patch_rows() const { return patch_rows_; }

void Bridge::closeDevice() {
    monitor_.close_device();
    refresh();
}

void Bridge::fetchLog() {
    if (!device_view_.fetch_log.enabled) return;
    monitor_.send_device_command(fetch_log_command());
    refresh();
}

// Sends nothing yet: the Monitor is only asked, and the command goes out through confirmDevice
// once a redrawn view carries it as confirm_command. askReboot takes the same two steps, while
// fetchLog sends at once.
void Bridge::askRestartApp() {
    if (!device_view_.restart_app.enabled) return;
    monitor_.ask_device_command(proto::DeviceCommandRestartApp{});
    refresh();
}

void Bridge::askReboot() {
    if (!device_view_.reboot.enabled) return;
    monitor_.ask_device_command(proto::DeviceCommandReboot{});
    refresh();
}

// Sends the command held by the confirmation as drawn, so the operator confirms what was on
// screen. The presence of confirm_command stands in for the enabled check the other buttons use.
void Bridge::confirmDevice() {
    if (!device_view_.confirm_command) return;
    monitor_.send_device_command(*device_view_.confirm_command);
    refresh();
}

void Bridge::cancelDevice() {
    monitor_.cancel_device_command();
    refresh();
}

void Bridge::readMedia() {
    if (!device_view_.media_read.enabled) return;
    monitor_.send_media(proto::MediaCommandStatus{});
    refresh();
}

// An ID that matches no enabled button does nothing. The return after refresh() is required:
// refreshing replaces device_view_, so `c`, `b` and both loops would go on over rows that no
// longer exist.
void Bridge::playMedia(const QString& element_id) {
    const std::string id = element_id.toStdString();
    for (const MediaColumn& c : device_view_.media)
        for (const PlayButton& b : c.rows)
            if (b.element_id == id && b.enabled) {
                monitor_.send_media(b.command);
                refresh();
                return;
            }
}

// Leaves the loop straight after refresh() for the same reason as playMedia.
void Bridge::stopMedia(const QString& element_id) {
    const std::string id = element_id.toStdString();
    for (const MediaColumn& c : device_view_.media)
        if (c.stop.id == id && c.stop.enabled) {
            monitor_.send_media(c.stop_command);
            refresh();
            return;
        }
}

// A card already being edited is passed over, so asking again does not reopen its editor. The name
// only finds the card; the Monitor gets the card's own channel value.
void Bridge::editTarget(const QString& channel) {
    const std::string name = channel.toStdString();
    for (const ChannelCard& c : patch_view_.channels)
        if (c.name == name && !c.editing && c.edit.enabled) {
            monitor_.edit_target(c.channel);
            refresh();
            return;
        }
}

// With no editor open the key is refused. Otherwise the result says whether key_name knew the key,
// even when nothing had to be redrawn, so a known key that changes nothing still counts as taken.
bool Bridge::targetKey(int key, int modifiers, const QString& typed) {
    if (!monitor_.patch_page.editing) return false;
    // Ctrl, Alt or Meta marks the key as a command; Shift alone does not. Ctrl+V gives true,
    // Shift+V false.
    const bool command = (modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) != 0;
    const std::string name = key_name(key, typed);
    std::optional<std::string> text;
    if (!typed.isEmpty()) text = typed.toStdString();
    const bool redraw = monitor_.target_key(name, command, text, clipboard_text);
    if (redraw) refresh();
    return !name.empty();
}

void Bridge::saveTarget() {
    if (!patch_view_.target_set.enabled) return;
    monitor_.save_target();
    refresh();
}

// Takes no channel: it finds the card being edited and clears that one's target, if its clear
// button exists and is enabled.
void Bridge::clearTarget() {
    for (const ChannelCard& c : patch_view_.channels)
        if (c.editing && c.clear && c.clear->enabled) {
            monitor_.clear_target(c.channel);
            refresh();
            return;
        }
}

void Bridge::closeTargetEditor() {
    monitor_.close_target_editor();
    refresh();
}

// Gives nullopt for a kiosk that is not in the rows last drawn. The row is returned by value, so a
// caller's copy stays valid when refresh() replaces patch_view_.
std::optional<PatchRowItem> Bridge::patch_row(const QString& kiosk_id) const {
    const auto at = patch_view_.rows.find(kiosk_id.toStdString());
    if (!at) return std::nullopt;
    return patch_view_.rows[*at];
}

// Only asks; patchGo sends. The row must carry a command as well as an enabled button, because the
// command is dereferenced here.
void Bridge::askApply(const QString& kiosk_id) {
    const auto r = patch_row(kiosk_id);
    if (!r || !r->apply.enabled || !r->apply_command) return;
    monitor_.ask_patch_command(r->row.kiosk_id, *r->apply_command);
    refresh();
}

// Unlike askApply it needs no command from the row, as a rollback is built here without any data.
void Bridge::askRollback(const QString& kiosk_id) {
    const auto r = patch_row(kiosk_id);
    if (!r || !r->rollback.enabled) return;
    monitor_.ask_patch_command(r->row.kiosk_id, proto::DeviceCommandRollbackRelease{});
    refresh();
}

// Kiosk and command both come from the confirmation as drawn, so rows that have moved since cannot
// redirect it to another kiosk.
void Bridge::patchGo() {
    if (!patch_view_.go_command) return;
    const PatchCommand go = *patch_view_.go_command;
    monitor_.send_patch_command(go.kiosk_id, go.command);
    refresh();
}

void Bridge::patchCancel() {
    monitor_.cancel_patch_command();
    refresh();
}

// The destination is the drawn row's other_channel, so the move goes where the row said it would
// when clicked.
void Bridge::moveChannel(const QString& kiosk_id) {
    const auto r = patch_row(kiosk_id);
    if (!r || !r->move.enabled) return;
    monitor_.move_channel(r->row.kiosk_id, r->other_channel);
    refresh();
}

}  // namespace hv::monitor
