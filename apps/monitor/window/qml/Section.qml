import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// A block of the detail panel over a 1 px rule.
Rectangle {
    Layout.fillWidth: true
    color: "transparent"
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.colours.BORDER
    }
}
