#pragma once
// A list of QML values for a ListView that keeps its delegates, and so its scroll position,
// while a redraw brings the same rows: the device log's lines, the patch list's kiosks, a
// media column's entries. Each row is one map, the role "item".
#include <QAbstractListModel>
#include <QString>
#include <QVariantList>

namespace hv::monitor {

class RowsModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { Item = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Rows whose `key` member comes in the same order change in place, only where they differ;
    // rows that came, went or moved lay the list out anew. An empty `key` keys rows by place.
    void update(QVariantList rows, const QString& key);

private:
    QVariantList rows_;
};

}  // namespace hv::monitor
