import QtQuick
import QtQuick.Layouts
import Quorlin
import Quorlin.Shared

// A screen that is not built yet: its name, centred on the page.
Rectangle {
    id: root

    property string title
    property string subtitle

    color: DS.backgroundPrimary

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 10

        Text {
            Layout.alignment: Qt.AlignHCenter
            text: root.title
            font: DS.title
            color: DS.textPrimary
        }

        Text {
            Layout.alignment: Qt.AlignHCenter
            text: root.subtitle
            font: DS.body
            color: DS.textSecondary
        }

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 6
            implicitWidth: 48
            implicitHeight: 4
            radius: 2
            color: DS.accent
        }
    }
}
