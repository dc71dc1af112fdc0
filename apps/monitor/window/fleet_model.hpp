#pragma once
// The fleet table's rows for a virtualised ListView, formatted only as its delegates ask for
// them. A new snapshot changes rows in place when the kiosk IDs stay in their order, so a poll
// moves no delegate and rebuilds none, and formats only the rows on screen.
#include <cstddef>
#include <unordered_map>

#include <QAbstractListModel>

#include "hv/monitor/views.hpp"

namespace hv::monitor {

class FleetModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        ElementId = Qt::UserRole + 1,
        Opens,
        Kiosk,
        Subline,
        Connection,
        ConnectionFg,
        ConnectionBg,
        App,
        AppColour,
        AppDot,
        Cpu,
        HasCpu,
        CpuPct,
        Memory,
        DiskFree,
        Uptime,
        LastReport,
        TextColour,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void update(FleetRows rows);

private:
    const FleetRowItem& item(std::size_t at) const;

    FleetRows rows_;
    // The rows formatted from `rows_.snapshot` so far, by position; a new snapshot drops them.
    mutable std::unordered_map<std::size_t, FleetRowItem> formatted_;
};

}  // namespace hv::monitor
