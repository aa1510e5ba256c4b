import QtQuick
import Quorlin.Shared

// The application's logo: a speech bubble on the accent gradient. One mark for every
// place that shows it; the frame sets its size, `radius` how round its corners are.
Rectangle {
    id: logo
    implicitWidth: 80
    implicitHeight: 80
    radius: width * 0.225
    gradient: Gradient {
        GradientStop { position: 0; color: DS.accent }
        GradientStop { position: 1; color: DS.accentLight }
    }
    SymbolIcon {
        anchors.centerIn: parent
        symbol: "bubble.left.fill"
        size: Math.round(logo.width * 0.5)
        color: "white"
    }
}
