import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// The outcome of the last request, in its colours. The layout slot is folded to nothing when
// there is none.
Item {
    id: slot
    property var view
    property bool shown: true
    Layout.fillWidth: true
    Layout.preferredHeight: shown ? 16 + 39 : 0
    clip: true
    Rectangle {
        objectName: "notice"
        visible: slot.shown
        x: 24
        y: 16
        width: slot.width - 48
        height: 39
        radius: 8
        color: slot.view.bg
        Dot {
            id: dot
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            size: 8
            color: slot.view.fg
        }
        Label {
            objectName: "notice-text"
            anchors.left: dot.right
            anchors.leftMargin: 10
            anchors.right: parent.right
            anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            text: slot.view.text
            color: slot.view.fg
            elide: Text.ElideRight
        }
    }
}
