pragma Singleton
import QtQuick

// The design tokens: the light palette and the type scale every view uses.
QtObject {
    // Palette
    readonly property color backgroundPrimary: "#ffffff"
    readonly property color backgroundSecondary: "#f7f7f8"
    readonly property color backgroundTertiary: "#ececf1"
    readonly property color backgroundElevated: "#ffffff"
    readonly property color textPrimary: "#1a1a1a"
    readonly property color textSecondary: "#6b6b6b"
    readonly property color textMuted: "#9a9a9a"
    readonly property color border: "#e5e5e5"
    readonly property color borderLight: "#f0f0f0"
    readonly property color accent: "#10a37f"
    readonly property color accentLight: "#1a7f64"
    readonly property color success: "#10a37f"
    readonly property color error: "#ef4444"
    readonly property color assistantMessage: "#ffffff"
    readonly property color codeBackground: "#1e1e1e"
    readonly property color codeText: "#d4d4d4"
    readonly property color systemOrange: "#ff9500"
    readonly property color systemPurple: "#af52de"
    readonly property color systemBlue: "#007aff"

    // Families
    readonly property string fontFamily: "Inter"
    readonly property string monoFontFamily: "JetBrains Mono"
    readonly property string emojiFontFamily: "Noto Color Emoji"

    // Type scale (a point of the design is one pixel here)
    readonly property font largeTitle: Qt.font({ family: fontFamily, pixelSize: 44, weight: Font.Bold })
    readonly property font title: Qt.font({ family: fontFamily, pixelSize: 36, weight: Font.DemiBold })
    readonly property font headline: Qt.font({ family: fontFamily, pixelSize: 24, weight: Font.DemiBold })
    readonly property font body: Qt.font({ family: fontFamily, pixelSize: 21, weight: Font.Normal })
    readonly property font callout: Qt.font({ family: fontFamily, pixelSize: 19, weight: Font.Normal })
    readonly property font caption: Qt.font({ family: fontFamily, pixelSize: 17, weight: Font.Normal })
    readonly property font captionBold: Qt.font({ family: fontFamily, pixelSize: 17, weight: Font.DemiBold })
    readonly property font code: Qt.font({ family: monoFontFamily, pixelSize: 17, weight: Font.Normal })
}
