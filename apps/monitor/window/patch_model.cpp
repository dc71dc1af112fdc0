/*
 * Hands the patch rows to a list view, building a row's map only when data() asks for it. New rows
 * come in through update(), which ignores a repeat, resets the model when the kiosks or their
 * order changed, and otherwise swaps the rows and reports them all as changed. Both swaps empty
 * the cache, since its positions belong to the old rows.
 */
#include "patch_model.hpp"

#include <utility>

#include "qt_values.hpp"

namespace hv::monitor {
namespace {

// The cheap tests come first: an equal snapshot or order settles it without reading IDs. Otherwise
// position counts, so A, B against B, A is false and leads to a reset.
bool same_keys(const PatchRows& a, const PatchRows& b) {
    if (a.size() != b.size()) return false;
    if (a.snapshot == b.snapshot || a.order == b.order) return true;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a.device(i).kiosk_id != b.device(i).kiosk_id) return false;
    return true;
}

QVariantMap item_map(const PatchRowItem& r) {
    return {{"kiosk", qtext(r.row.kiosk_id)},
            {"host", qtext(r.host)},
            {"channel", qtext(r.row.channel)},
            {"running", qtext(r.row.running)},
            {"target", qtext(r.row.target)},
            {"staged", qtext(r.row.staged)},
            {"stateLabel", qtext(r.state_label)},
            {"stateFg", qcolour(r.state_fg)},
            {"stateBg", qcolour(r.state_bg)},
            {"problem", r.row.detail ? qtext(*r.row.detail) : QString()},
            {"textColour", qcolour(r.text)},
            {"apply", qbutton(r.apply)},
            {"applies", r.applies},
            {"rollback", qbutton(r.rollback)},
            {"move", qbutton(r.move)}};
}

}  // namespace

int PatchModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

// The reference lasts until the next update() clears the cache.
const PatchRowItem& PatchModel::item(std::size_t at) const {
    auto found = formatted_.find(at);
    if (found == formatted_.end()) found = formatted_.emplace(at, rows_[at]).first;
    return found->second;
}

QVariant PatchModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= rows_.size() || role != Item)
        return {};
    return item_map(item(static_cast<std::size_t>(index.row())));
}

QHash<int, QByteArray> PatchModel::roleNames() const { return {{Item, "item"}}; }

void PatchModel::update(PatchRows rows) {
    // A redraw for anything else (a typed target, a notice) brings the same rows.
    if (rows.snapshot == rows_.snapshot && rows.context == rows_.context) return;
    if (!same_keys(rows, rows_)) {
        beginResetModel();
        rows_ = std::move(rows);
        formatted_.clear();
        endResetModel();
        return;
    }
    rows_ = std::move(rows);
    formatted_.clear();
    // An empty list has no last row to name: its index would be -1.
    if (!rows_.empty()) emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1), {Item});
}

}  // namespace hv::monitor
