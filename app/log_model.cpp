#include "log_model.h"

using namespace Qt::Literals::StringLiterals;

namespace tessaly::app {

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (role == Qt::AccessibleTextRole) return QStringListModel::data(index, Qt::DisplayRole);
    if (role != Qt::ToolTipRole) return QStringListModel::data(index, role);
    // A tooltip is rich text whenever Qt guesses so, and the lines carry the
    // server's words and contacts' calls: escaped, markup in them is shown,
    // never acted on (no link, no image read from a file). pre-wrap keeps
    // the columns' double spaces and still wraps a long line.
    const QString line = QStringListModel::data(index, Qt::DisplayRole).toString();
    if (line.isEmpty()) return {};
    return QVariant(u"<p style=\"white-space:pre-wrap\">"_s + line.toHtmlEscaped() + u"</p>"_s);
}

}  // namespace tessaly::app
