#pragma once
// The patch list's rows for its ListView, formatted only as its delegates ask for them, as the
// fleet table's are: a snapshot, a command sent or a request out changes the rows in place
// while the kiosks keep their order, and every delegate keeps its place. Each row is one map,
// the role "item".
#include <cstddef>
#include <unordered_map>

#include <QAbstractListModel>

#include "hv/monitor/views.hpp"

namespace hv::monitor {

class PatchModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { Item = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void update(PatchRows rows);

private:
    const PatchRowItem& item(std::size_t at) const;

    PatchRows rows_;
    // The rows formatted from `rows_` so far, by position; new rows drop them.
    mutable std::unordered_map<std::size_t, PatchRowItem> formatted_;
};

}  // namespace hv::monitor
