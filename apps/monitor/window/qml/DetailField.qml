import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

Rectangle {
    id: field
    property string label
    property string value
    property bool divided: false
    property bool mono: true
    property real px: 12.5
    Layout.fillWidth: true
    Layout.preferredWidth: 1
    implicitHeight: column.implicitHeight + 24
    color: "transparent"
    Rectangle {
        visible: field.divided
        width: 1
        height: parent.height
        color: Theme.colours.BORDER
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.colours.BORDER
    }
    Column {
        id: column
        x: 20
        y: 12
        width: parent.width - 40
        spacing: 3
        Label {
            text: field.label
            px: 12
            color: Theme.colours.MUTED
        }
        Label {
            width: parent.width
            text: field.value
            mono: field.mono
            px: field.px
            elide: Text.ElideRight
        }
    }
}
