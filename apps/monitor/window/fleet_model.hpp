#pragma once
// The fleet table's rows for a virtualised ListView. A new snapshot changes rows in place when
// the kiosk IDs stay in their order, so a poll moves no delegate and rebuilds none.
#include <vector>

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

    void update(std::vector<FleetRowItem> items);

private:
    std::vector<FleetRowItem> items_;
};

}  // namespace hv::monitor
