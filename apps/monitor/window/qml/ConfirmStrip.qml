import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// The red strip a dangerous command waits in: the question, cancel, and the red go button.
Rectangle {
    id: strip
    property string question
    property var cancel
    property var go
    signal cancelled
    signal confirmed
    objectName: "confirm-strip"
    Layout.fillWidth: true
    Layout.topMargin: 16
    Layout.leftMargin: 24
    Layout.rightMargin: 24
    implicitHeight: Math.max(question.implicitHeight, 36) + 20
    radius: 8
    color: Theme.colours.RED_BG
    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10
        Dot {
            size: 8
            color: Theme.colours.RED
        }
        Label {
            id: question
            objectName: "confirm-question"
            text: strip.question
            color: Theme.colours.RED
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            Layout.minimumWidth: 0
        }
        ActionButton {
            objectName: strip.cancel.id
            label: strip.cancel.label
            kind: 1
            active: strip.cancel.enabled
            onPressed: strip.cancelled()
        }
        ActionButton {
            objectName: strip.go.id
            label: strip.go.label
            kind: 2
            active: strip.go.enabled
            onPressed: strip.confirmed()
        }
    }
}
