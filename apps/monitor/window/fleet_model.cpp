#include "fleet_model.hpp"

#include "bridge.hpp"

namespace hv::monitor {
namespace {

using client::ColumnKind;

bool same_row(const FleetRowItem& a, const FleetRowItem& b) {
    return a.row.cells == b.row.cells && a.row.cpu_bar == b.row.cpu_bar && a.row.online == b.row.online &&
           a.row.app_state == b.row.app_state && a.opens == b.opens && a.subline == b.subline;
}

QString cell(const FleetRowItem& item, ColumnKind kind) { return qtext(item.row[kind]); }

}  // namespace

int FleetModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant FleetModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= items_.size()) return {};
    const FleetRowItem& item = items_[static_cast<std::size_t>(index.row())];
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

void FleetModel::update(std::vector<FleetRowItem> items) {
    bool same_keys = items.size() == items_.size();
    for (std::size_t i = 0; same_keys && i < items.size(); ++i) same_keys = items[i].id == items_[i].id;
    if (!same_keys) {
        // A kiosk came, went or moved: the list's shape changed, so the view lays it out again.
        beginResetModel();
        items_ = std::move(items);
        endResetModel();
        return;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (same_row(items[i], items_[i])) continue;
        items_[i] = std::move(items[i]);
        const auto at = index(static_cast<int>(i));
        emit dataChanged(at, at);
    }
}

}  // namespace hv::monitor
