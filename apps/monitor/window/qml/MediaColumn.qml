import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// One half of the media card: what plays now with its stop button, then the list to play from.
Item {
    id: column
    property var item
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
                text: column.item.title
                px: 12
                color: Theme.colours.MUTED
            }
            Label {
                objectName: "now-" + column.item.title
                text: column.item.label
                color: column.item.labelColour
                elide: Text.ElideRight
                Layout.fillWidth: true
                Layout.minimumWidth: 0
            }
            SmallButton {
                objectName: column.item.stop.id
                label: column.item.stop.label
                kind: 1
                active: column.item.stop.enabled
                onPressed: Monitor.stopMedia(column.item.stop.id)
            }
        }
        EmptyNote {
            visible: column.item.empty
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: column.item.emptyText
        }
        ListView {
            objectName: column.item.listId
            visible: !column.item.empty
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
                        text: model.item.name
                        elide: Text.ElideRight
                        Layout.preferredWidth: implicitWidth
                        Layout.minimumWidth: 0
                    }
                    Label {
                        text: model.item.id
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
                        objectName: "playing-" + model.item.id
                        visible: model.item.playing
                        label: "트는 중"
                        fg: Theme.colours.GREEN
                        bg: Theme.colours.GREEN_BG
                    }
                    Label {
                        visible: model.item.count !== ""
                        text: model.item.count
                        px: 12
                        color: Theme.colours.FAINT
                    }
                    SmallButton {
                        objectName: model.item.button.id
                        label: model.item.button.label
                        kind: 1
                        active: model.item.button.enabled
                        onPressed: Monitor.playMedia(model.item.button.id)
                    }
                }
            }
        }
    }
}
