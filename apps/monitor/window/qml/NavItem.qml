import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// One sidebar entry; state 0 selected, 1 normal, 2 not ready (no page, no click).
Rectangle {
    id: item
    property var entry
    readonly property bool selected: entry.state === 0
    readonly property bool clickable: entry.page >= 0
    readonly property bool hovered: entry.state === 1 && area.containsMouse
    objectName: entry.id
    implicitHeight: 36
    radius: 8
    color: selected || hovered ? Theme.colours.HOVER : "transparent"
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 10
        Image {
            source: item.hovered ? item.entry.icon.replace(/icon\/[0-9A-F]{6}\//, "icon/" + Theme.colours.TEXT.toString().substring(1).toUpperCase() + "/") : item.entry.icon
            sourceSize.width: 16
            sourceSize.height: 16
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
        }
        Label {
            text: item.entry.id
            color: item.hovered ? Theme.colours.TEXT : item.entry.colour
            weight: item.selected ? Font.Medium : Font.Normal
            Layout.fillWidth: true
        }
        Label {
            visible: item.entry.count !== ""
            objectName: item.entry.id + "-count"
            text: item.entry.count
            mono: true
            px: 12
            color: Theme.colours.MUTED
        }
        Pill {
            visible: item.entry.badge !== ""
            objectName: item.entry.id + "-badge"
            label: item.entry.badge
            mono: true
            px: 11
            padding: 5
            implicitHeight: 18
            fg: Theme.colours.BLUE
            bg: Theme.colours.BLUE_BG
        }
        Label {
            visible: item.entry.trailing !== ""
            text: item.entry.trailing
            px: 11
            color: Theme.colours.FAINT
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: item.clickable
        hoverEnabled: item.clickable
        cursorShape: item.entry.state === 1 ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: Monitor.selectPage(item.entry.page)
    }
}
