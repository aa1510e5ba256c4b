import QtQuick
import QtQuick.Controls
import Quorlin
import Quorlin.Shared

// The one window: the root layout over the whole content area.
ApplicationWindow {
    id: window

    required property AppState appState
    required property var conversations

    width: 1200
    height: 800
    minimumWidth: 800
    minimumHeight: 560
    visible: true
    title: "Quorlin"
    color: DS.backgroundPrimary
    font: DS.body

    palette.highlight: DS.accent
    palette.window: DS.backgroundPrimary
    palette.windowText: DS.textPrimary
    palette.base: DS.backgroundPrimary
    palette.text: DS.textPrimary
    palette.button: DS.backgroundSecondary
    palette.buttonText: DS.textPrimary

    ContentView {
        objectName: "contentView"
        anchors.fill: parent
        appState: window.appState
        conversations: window.conversations
    }
}
