import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

Rectangle {
    id: bar
    property string title
    property string caption
    Layout.fillWidth: true
    implicitHeight: 56
    color: "transparent"
    Row {
        x: 24
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        Label {
            text: bar.title
            px: 18
            weight: Font.DemiBold
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: bar.caption
            px: 12
            color: Theme.colours.FAINT
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.colours.BORDER
    }
}
