import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// One half of the media card: what plays now with its stop button, then the list to play from.
Item {
    id: column
    property var spec
    property var rows
    property bool divided: false
    Rectangle {
        visible: column.divided
        width: 1
        height: parent.height
        color: Theme.colours.BORDER
    }
    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: column.divided ? 1 : 0
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            spacing: 10
            Label {
                text: column.spec.title
                px: 12
                color: Theme.colours.MUTED
            }
            Label {
                objectName: "now-" + column.spec.title
                text: column.spec.label
                color: column.spec.labelColour
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.minimumWidth: 0
            }
            SmallButton {
                objectName: column.spec.stop.id
                label: column.spec.stop.label
                kind: 1
                active: column.spec.stop.enabled
                onPressed: Monitor.stopMedia(column.spec.stop.id)
            }
        }
        EmptyNote {
            visible: column.spec.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: column.spec.emptyText
        }
        ListView {
            objectName: column.spec.listId
            visible: !column.spec.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 0
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: column.rows
            header: Rectangle {
                width: ListView.view.width
                height: 1
                color: Theme.colours.BORDER
            }
            delegate: Rectangle {
                width: ListView.view.width
                height: 36
                color: "transparent"
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: Theme.colours.BORDER
                }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 16
                    anchors.rightMargin: 16
                    spacing: 10
                    Label {
                        text: model.spec.name
                        elide: Text.ElideRight
                        Layout.preferredWidth: implicitWidth
                        Layout.minimumWidth: 0
                    }
                    Label {
                        text: model.spec.id
                        mono: true
                        px: 11.5
                        color: Theme.colours.FAINT
                        elide: Text.ElideRight
                        Layout.preferredWidth: implicitWidth
                        Layout.minimumWidth: 0
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                    Pill {
                        objectName: "playing-" + model.spec.id
                        visible: model.spec.playing
                        label: "트는 중"
                        fg: Theme.colours.GREEN
                        bg: Theme.colours.GREEN_BG
                    }
                    Label {
                        visible: model.spec.count !== ""
                        text: model.spec.count
                        px: 12
                        color: Theme.colours.FAINT
                    }
                    SmallButton {
                        objectName: model.spec.button.id
                        label: model.spec.button.label
                        kind: 1
                        active: model.spec.button.enabled
                        onPressed: Monitor.playMedia(model.spec.button.id)
                    }
                }
            }
        }
    }
}
