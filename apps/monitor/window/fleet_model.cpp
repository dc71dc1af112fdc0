#include "fleet_model.hpp"

#include <utility>

#include "qt_values.hpp"

namespace hv::monitor {
namespace {

using client::ColumnKind;

// The same kiosks in the same order: the rows keep their places. Snapshots of one order need
// no look at their thousands of IDs.
bool same_keys(const FleetRows& a, const FleetRows& b) {
    if (a.size() != b.size()) return false;
    if (a.order == b.order && a.shown == b.shown) return true;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a.device(i).kiosk_id != b.device(i).kiosk_id) return false;
    return true;
}

QString cell(const FleetRowItem& item, ColumnKind kind) { return qtext(item.row[kind]); }

}  // namespace

int FleetModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

const FleetRowItem& FleetModel::item(std::size_t at) const {
    auto found = formatted_.find(at);
    if (found == formatted_.end()) found = formatted_.emplace(at, rows_[at]).first;
    return found->second;
}

QVariant FleetModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size()) return {};
    const FleetRowItem& item = this->item(static_cast<std::size_t>(index.row()));
    switch (role) {
        case ElementId: return qtext(item.id);
        case Opens: return item.opens ? QVariant(qtext(*item.opens)) : QVariant(QString());
        case Kiosk: return cell(item, ColumnKind::KioskId);
        case Subline: return qtext(item.subline);
        case Connection: return cell(item, ColumnKind::Status);
        case ConnectionFg: return qcolour(item.connection);
        case ConnectionBg: return qcolour(item.connection_bg);
        case App: return cell(item, ColumnKind::App);
        case AppColour: return qcolour(item.app);
        case AppDot: return item.app_dot;
        case Cpu: return cell(item, ColumnKind::Cpu);
        case HasCpu: return item.row.cpu_bar.has_value();
        case CpuPct: return item.row.cpu_bar ? static_cast<int>(*item.row.cpu_bar) : 0;
        case Memory: return cell(item, ColumnKind::Memory);
        case DiskFree: return cell(item, ColumnKind::DiskFree);
        case Uptime: return cell(item, ColumnKind::Uptime);
        case LastReport: return cell(item, ColumnKind::LastReport);
        case TextColour: return qcolour(item.text);
        default: return {};
    }
}

QHash<int, QByteArray> FleetModel::roleNames() const {
    return {
        {ElementId, "elementId"},
        {Opens, "opens"},
        {Kiosk, "kiosk"},
        {Subline, "subline"},
        {Connection, "connection"},
        {ConnectionFg, "connectionFg"},
        {ConnectionBg, "connectionBg"},
        {App, "app"},
        {AppColour, "appColour"},
        {AppDot, "appDot"},
        {Cpu, "cpu"},
        {HasCpu, "hasCpu"},
        {CpuPct, "cpuPct"},
        {Memory, "memory"},
        {DiskFree, "diskFree"},
        {Uptime, "uptime"},
        {LastReport, "lastReport"},
        {TextColour, "textColour"},
    };
}

void FleetModel::update(FleetRows rows) {
    // A redraw for anything else (a typed character, a page change) brings the same rows.
    if (rows.snapshot == rows_.snapshot && rows.shown == rows_.shown) return;
    if (!same_keys(rows, rows_)) {
        // A kiosk came, went or moved: the list's shape changed, so the view lays it out again.
        beginResetModel();
        rows_ = std::move(rows);
        formatted_.clear();
        endResetModel();
        return;
    }
    // Any row may have changed; the view asks again only for the delegates it has.
    rows_ = std::move(rows);
    formatted_.clear();
    if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
}

}  // namespace hv::monitor
