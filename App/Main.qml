import QtQuick
import QtQuick.Window
import Quorlin

Window {
    width: 1000; height: 700; visible: true
    title: "Quorlin"
    color: DS.background
}
