import QtQuick
import QtQuick.Layouts
import Quorlin.Shared

// The notice that no API keys are needed.
Rectangle {
    id: root
    objectName: "privacySettingsView"

    signal backRequested()

    color: DS.backgroundPrimary

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ScreenHeader {
            title: "API Keys"
            onBackRequested: root.backRequested()
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 28

            Item { Layout.fillHeight: true }
            SymbolIcon {
                Layout.alignment: Qt.AlignHCenter
                symbol: "checkmark.seal.fill"
                size: 48
                color: DS.accent
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "No API Keys Required"
                font.family: DS.fontFamily
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: DS.textPrimary
            }
            Text {
                objectName: "apiKeysNotice"
                Layout.fillWidth: true
                Layout.leftMargin: 40
                Layout.rightMargin: 40
                text: "All models are public and can be downloaded without authentication."
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                font.family: DS.fontFamily
                font.pixelSize: 14
                color: DS.textMuted
            }
            Item { Layout.fillHeight: true }
        }
    }
}
