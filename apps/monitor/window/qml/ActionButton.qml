import QtQuick
import HvMonitor.Core

// kind: 0 primary, 1 secondary, 2 danger. A disabled button keeps its fill at opacity 0.4 and
// takes no click.
Rectangle {
    id: button
    property string label
    property int kind: 0
    property bool active: true
    property color inherited: Theme.colours.TEXT
    property real px: 13
    property real padding: 16
    signal pressed
    implicitWidth: text.implicitWidth + 2 * padding
    implicitHeight: 36
    radius: 8
    opacity: active ? 1.0 : 0.4
    border.width: kind === 1 ? 1 : 0
    border.color: Theme.colours.BORDER
    color: {
        const hover = active && area.containsMouse
        if (kind === 0) return hover ? Theme.colours.ACCENT_HOVER : Theme.colours.ACCENT
        if (kind === 2) return hover ? Theme.colours.DANGER_HOVER : Theme.colours.DANGER
        return hover ? Theme.colours.HOVER : "transparent"
    }
    Label {
        id: text
        anchors.centerIn: parent
        text: button.label
        px: button.px
        weight: Font.Medium
        color: button.kind === 1 ? button.inherited : Theme.colours.WHITE
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: button.active
        enabled: button.active
        cursorShape: button.active ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: button.pressed()
    }
}
