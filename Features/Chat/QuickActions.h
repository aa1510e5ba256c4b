#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <optional>

// A common request that writes a fixed prefix in front of what the user types.
struct QuickAction {
    QUuid id; // fresh per process, stable while it runs
    QString icon;
    QString title;
    QString promptPrefix;

    // The seven actions, in the bar's order.
    static const QList<QuickAction>& allActions();
};

// The quick actions bar: its pills, which one is selected, and whether the pills are
// centred. The text belongs to the host: a tap takes it and returns what it becomes.
// A new bar starts with no selection and no measurements.
class QuickActionsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // Row of the selected action, or -1.
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectionChanged)
    Q_PROPERTY(qreal containerWidth READ containerWidth WRITE setContainerWidth NOTIFY layoutChanged)
    Q_PROPERTY(qreal contentWidth READ contentWidth WRITE setContentWidth NOTIFY layoutChanged)
    // The pills fit: the row takes the bar's width and sits in its middle.
    Q_PROPERTY(bool centresPills READ centresPills NOTIFY layoutChanged)

public:
    enum Role {
        IconSymbolRole = Qt::UserRole + 1, // the action's symbol name
        TitleRole,                         // the pill's label
        PromptPrefixRole,                  // the text put in front of the input
        SelectedRole,                      // the pill is the selected one
    };
    Q_ENUM(Role)

    explicit QuickActionsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    std::optional<QUuid> selectedActionId() const { return m_selected; }
    int selectedIndex() const;

    // A tap on the pill of `row`, with the host's `text`: selects or deselects the
    // action and returns the text with the prefixes swapped.
    Q_INVOKABLE QString selectAction(int row, const QString& text);

    qreal containerWidth() const { return m_containerWidth; }
    void setContainerWidth(qreal width);
    qreal contentWidth() const { return m_contentWidth; }
    // Measured once, when the row first shows; later values are ignored.
    void setContentWidth(qreal width);
    bool centresPills() const { return m_containerWidth > m_contentWidth; }

signals:
    void selectionChanged();
    void layoutChanged();

private:
    void select(std::optional<QUuid> id);

    std::optional<QUuid> m_selected;
    qreal m_containerWidth = 0;
    qreal m_contentWidth = 0;
    bool m_contentMeasured = false;
};
