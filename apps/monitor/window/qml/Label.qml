import QtQuick
import HvMonitor.Core

// Every text of the window: plain, never rich, so a kiosk's reported names cannot bring markup,
// images or links into the window.
Text {
    property real px: 13
    property int weight: Font.Normal
    property bool mono: false
    textFormat: Text.PlainText
    font: Theme.font(px, weight, mono)
    color: Theme.colours.TEXT
    lineHeight: 1.0
    verticalAlignment: Text.AlignVCenter
}
