import QtQuick
import HvMonitor.Core

Rectangle {
    id: item
    property var card
    objectName: card.id
    implicitHeight: column.implicitHeight + 28
    color: card.highlighted || area.containsMouse ? Theme.colours.HOVER : "transparent"
    Rectangle {
        visible: !item.card.first
        width: parent.width
        height: 1
        color: Theme.colours.BORDER
    }
    Column {
        id: column
        x: 16
        y: 14
        width: parent.width - 32
        spacing: 6
        Item {
            width: parent.width
            height: kiosk.implicitHeight
            Label {
                id: kiosk
                text: item.card.kiosk
                mono: true
                px: 13.5
            }
            Label {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: item.card.waited
                px: 11.5
                color: Theme.colours.MUTED
            }
        }
        Label {
            width: parent.width
            text: item.card.line2
            color: Theme.colours.MUTED
            elide: Text.ElideRight
        }
        Pill {
            label: item.card.badge
            fg: item.card.badgeFg
            bg: item.card.badgeBg
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: Monitor.selectPending(item.card.kiosk, item.card.fingerprint)
    }
}
