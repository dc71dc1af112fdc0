import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// One kiosk of the patch list: its versions, its state chip and its three buttons, with the
// problem under the row when there is one.
Rectangle {
    id: entry
    property var item
    property var columns
    objectName: "patch-" + item.kiosk
    implicitHeight: body.implicitHeight
    color: "transparent"
    Rectangle {
        width: parent.width
        height: 1
        color: Theme.colours.BORDER
    }
    ColumnLayout {
        id: body
        width: parent.width
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 9
            Layout.bottomMargin: 9
            spacing: 12
            Column {
                Layout.fillWidth: true
                Layout.minimumWidth: 140
                spacing: 2
                clip: true
                ElidedLabel {
                    objectName: "patch-" + entry.item.kiosk + "-id"
                    width: parent.width
                    text: entry.item.kiosk
                    mono: true
                    color: entry.item.textColour
                }
                Label {
                    width: parent.width
                    text: entry.item.host
                    px: 11.5
                    color: Theme.colours.FAINT
                    elide: Text.ElideRight
                }
            }
            Label {
                Layout.preferredWidth: entry.columns[0][0]
                text: entry.item.channel
                color: entry.item.textColour
                clip: true
            }
            Repeater {
                model: [entry.item.running, entry.item.target, entry.item.staged]
                ElidedLabel {
                    objectName: "patch-" + entry.item.kiosk + "-version-" + index
                    Layout.preferredWidth: 108
                    Layout.maximumWidth: 108
                    text: modelData
                    mono: modelData !== "-"
                    px: modelData !== "-" ? 12.5 : 13
                    color: modelData !== "-" ? entry.item.textColour : Theme.colours.FAINT
                }
            }
            Item {
                Layout.preferredWidth: entry.columns[4][0]
                implicitHeight: 22
                clip: true
                Pill {
                    objectName: "state-" + entry.item.kiosk
                    anchors.verticalCenter: parent.verticalCenter
                    label: entry.item.stateLabel
                    fg: entry.item.stateFg
                    bg: entry.item.stateBg
                    withDot: true
                    px: 12
                    weight: Font.Medium
                    padding: 9
                    implicitHeight: 22
                }
            }
            Row {
                Layout.preferredWidth: entry.columns[5][0]
                layoutDirection: Qt.RightToLeft
                spacing: 6
                clip: true
                SmallButton {
                    objectName: entry.item.move.id
                    label: entry.item.move.label
                    kind: 1
                    active: entry.item.move.enabled
                    onPressed: Monitor.moveChannel(entry.item.kiosk)
                }
                SmallButton {
                    objectName: entry.item.rollback.id
                    label: entry.item.rollback.label
                    kind: 1
                    active: entry.item.rollback.enabled
                    onPressed: Monitor.askRollback(entry.item.kiosk)
                }
                // With nothing to apply it looks like the idle buttons beside it, not like an
                // apply that only waits.
                SmallButton {
                    objectName: entry.item.apply.id
                    label: entry.item.apply.label
                    kind: entry.item.applies ? 0 : 1
                    active: entry.item.apply.enabled
                    onPressed: Monitor.askApply(entry.item.kiosk)
                }
            }
        }
        RowLayout {
            visible: entry.item.problem !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 10
            spacing: 8
            Dot {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 5
                size: 6
                color: Theme.colours.RED
            }
            Label {
                objectName: "problem-" + entry.item.kiosk
                text: entry.item.problem
                px: 12
                color: Theme.colours.RED
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.minimumWidth: 0
            }
        }
    }
}
