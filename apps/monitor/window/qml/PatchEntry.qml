import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// One kiosk of the patch list: its versions, its state chip and its three buttons, with the
// problem under the row when there is one.
Rectangle {
    id: entry
    property var spec
    property var columns
    objectName: "patch-" + spec.kiosk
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
                Label {
                    text: entry.spec.kiosk
                    mono: true
                    color: entry.spec.textColour
                }
                Label {
                    width: parent.width
                    text: entry.spec.host
                    px: 11.5
                    color: Theme.colours.FAINT
                    elide: Text.ElideRight
                }
            }
            Label {
                Layout.preferredWidth: entry.columns[0][0]
                text: entry.spec.channel
                color: entry.spec.textColour
                clip: true
            }
            Repeater {
                model: [entry.spec.running, entry.spec.target, entry.spec.staged]
                Label {
                    objectName: "patch-" + entry.spec.kiosk + "-version-" + index
                    Layout.preferredWidth: 108
                    text: modelData
                    mono: modelData !== "-"
                    px: modelData !== "-" ? 12.5 : 13
                    color: modelData !== "-" ? entry.spec.textColour : Theme.colours.FAINT
                    clip: true
                }
            }
            Item {
                Layout.preferredWidth: entry.columns[4][0]
                implicitHeight: 22
                clip: true
                Pill {
                    objectName: "state-" + entry.spec.kiosk
                    anchors.verticalCenter: parent.verticalCenter
                    label: entry.spec.stateLabel
                    fg: entry.spec.stateFg
                    bg: entry.spec.stateBg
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
                    objectName: entry.spec.move.id
                    label: entry.spec.move.label
                    kind: 1
                    active: entry.spec.move.enabled
                    onPressed: Monitor.moveChannel(entry.spec.kiosk)
                }
                SmallButton {
                    objectName: entry.spec.rollback.id
                    label: entry.spec.rollback.label
                    kind: 1
                    active: entry.spec.rollback.enabled
                    onPressed: Monitor.askRollback(entry.spec.kiosk)
                }
                SmallButton {
                    objectName: entry.spec.apply.id
                    label: entry.spec.apply.label
                    kind: 0
                    active: entry.spec.apply.enabled
                    onPressed: Monitor.askApply(entry.spec.kiosk)
                }
            }
        }
        RowLayout {
            visible: entry.spec.problem !== ""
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
                objectName: "problem-" + entry.spec.kiosk
                text: entry.spec.problem
                px: 12
                color: Theme.colours.RED
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Layout.minimumWidth: 0
            }
        }
    }
}
