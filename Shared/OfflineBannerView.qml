import QtQuick
import QtQuick.Layouts

// A slim strip that says the application works offline.
Rectangle {
    id: banner
    objectName: "offlineBanner"

    implicitHeight: row.implicitHeight + 12
    color: DS.backgroundTertiary

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 8
        SymbolIcon {
            symbol: "wifi.slash"
            size: 13
            color: DS.textSecondary
        }
        Text {
            text: "Offline Mode: downloads are unavailable, your chats keep working."
            font.family: DS.fontFamily
            font.pixelSize: 12
            font.weight: Font.Medium
            color: DS.textSecondary
        }
    }
}
