#pragma once
// Finding and clicking items of a window test by name, popups and delegates included.

#include <QQuickItem>
#include <QQuickWindow>
#include <QtTest>

namespace WindowFixtures {

// The first visible item named `name` under `root`, by the visual tree.
inline QQuickItem* find(QQuickItem* root, const QString& name)
{
    if (!root)
        return nullptr;
    if (root->objectName() == name && root->isVisible())
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = find(child, name))
            return found;
    }
    return nullptr;
}

// A click at the item's centre, through the window.
inline void click(QQuickWindow* window, QQuickItem* target, Qt::MouseButton button = Qt::LeftButton)
{
    QVERIFY(target && target->isVisible());
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window, button, {}, centre.toPoint());
}

} // namespace WindowFixtures
