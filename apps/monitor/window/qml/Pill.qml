import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// A badge, a status chip (with its dot) or a count pill.
Rectangle {
    id: pill
    property string label
    property color fg
    property color bg
    property bool withDot: false
    property real px: 11.5
    property int weight: Font.Normal
    property bool mono: false
    property real padding: 8
    implicitHeight: 20
    implicitWidth: Math.max(implicitHeight, row.implicitWidth + 2 * padding)
    height: implicitHeight
    width: implicitWidth
    radius: height / 2
    color: bg
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 6
        Dot {
            visible: pill.withDot
            size: 6
            color: pill.fg
            anchors.verticalCenter: parent.verticalCenter
        }
        Label {
            text: pill.label
            px: pill.px
            weight: pill.weight
            mono: pill.mono
            color: pill.fg
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
