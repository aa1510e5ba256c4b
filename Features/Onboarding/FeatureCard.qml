import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// One of the welcome step's three features.
Rectangle {
    id: card

    property string iconSymbol
    property string title
    property string description

    implicitHeight: row.implicitHeight + 40
    radius: 14
    color: DS.backgroundSecondary

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 20
        spacing: 20

        Rectangle {
            implicitWidth: 44
            implicitHeight: 44
            radius: 22
            color: Qt.rgba(DS.accent.r, DS.accent.g, DS.accent.b, 0.15)
            SymbolIcon {
                anchors.centerIn: parent
                symbol: card.iconSymbol
                size: 18
                font.weight: Font.Medium
                color: DS.accent
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                text: card.title
                font.family: DS.fontFamily
                font.pixelSize: DS.callout.pixelSize
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            Text {
                Layout.fillWidth: true
                text: card.description
                wrapMode: Text.WordWrap
                font: DS.caption
                color: DS.textMuted
            }
        }
    }
}
