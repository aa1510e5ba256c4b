import QtQuick
import QtQuick.Controls.Basic
import Quorlin.Shared

// Opens the image importer; the symbol and a faint square follow the pointer.
Rectangle {
    id: button

    signal clicked()

    readonly property bool hovered: hover.hovered

    implicitWidth: 28
    implicitHeight: 28
    radius: 6
    color: hovered ? Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.1) : "transparent"

    SymbolIcon {
        anchors.centerIn: parent
        symbol: "photo.badge.plus"
        size: 16
        font.weight: Font.Medium
        color: button.hovered ? DS.accent : DS.textMuted
    }

    HoverHandler {
        id: hover
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        onTapped: button.clicked()
    }

    ToolTip.visible: hovered
    ToolTip.delay: 600
    ToolTip.text: "Add image for vision analysis"
}
