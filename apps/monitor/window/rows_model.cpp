/*
 * Holds a list of QVariant rows for a QML view and tells that view no more than it must redo.
 * update() compares the incoming rows with the held ones by key, then either resets the model or
 * replaces single rows, with one dataChanged for each replaced row.
 */
#include "rows_model.hpp"

#include <utility>

namespace hv::monitor {

int RowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_.size(); }

QVariant RowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size() || role != Item) return {};
    return rows_[index.row()];
}

QHash<int, QByteArray> RowsModel::roleNames() const { return {{Item, "item"}}; }

void RowsModel::update(QVariantList rows, const QString& key) {
    bool same_keys = rows.size() == rows_.size();
    // An empty key skips this loop, so equal length alone keeps rows in place; with a key, 1, 2
    // against 2, 1 fails at the first pair and resets.
    for (qsizetype i = 0; same_keys && !key.isEmpty() && i < rows.size(); ++i)
        same_keys = rows[i].toMap().value(key) == rows_[i].toMap().value(key);
    if (!same_keys) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
        return;
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i] == rows_[i]) continue;
        rows_[i] = std::move(rows[i]);
        const auto at = index(static_cast<int>(i));
        emit dataChanged(at, at, {Item});
    }
}

}  // namespace hv::monitor
