import QtQuick
import HvMonitor.Core

Item {
    implicitHeight: 6 + 28 + 18
    implicitWidth: 8 + 28 + 10 + names.implicitWidth + 8
    Rectangle {
        id: mark
        x: 8
        y: 6
        width: 28
        height: 28
        radius: 7
        color: Theme.colours.ACCENT
        Label {
            anchors.centerIn: parent
            text: "HV"
            px: 12
            weight: Font.Bold
            color: Theme.colours.WHITE
        }
    }
    Column {
        id: names
        anchors.left: mark.right
        anchors.leftMargin: 10
        anchors.verticalCenter: mark.verticalCenter
        spacing: 1
        Label {
            text: "Halvora Kiosk"
            px: 14
            weight: Font.DemiBold
        }
        Label {
            text: "MONITOR"
            px: 11
            color: Theme.colours.FAINT
        }
    }
}
