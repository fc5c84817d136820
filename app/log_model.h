#pragma once

#include <QStringListModel>

namespace tessaly::app {

// The Registro's lines. A row wider than the list is read whole in its
// tooltip, and a screen reader reads it as it stands.
class LogModel final : public QStringListModel {
    Q_OBJECT

public:
    using QStringListModel::QStringListModel;

    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
};

}  // namespace tessaly::app
