import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

Rectangle {
    id: row
    required property string elementId
    required property string opens
    required property string kiosk
    required property string subline
    required property string connection
    required property color connectionFg
    required property color connectionBg
    required property string app
    required property color appColour
    required property bool appDot
    required property string cpu
    required property bool hasCpu
    required property int cpuPct
    required property string memory
    required property string diskFree
    required property string uptime
    required property string lastReport
    required property color textColour
    property var columns
    objectName: elementId
    implicitHeight: cells.implicitHeight + 18
    color: area.containsMouse ? Theme.colours.HOVER : "transparent"
    Rectangle {
        width: parent.width
        height: 1
        color: Theme.colours.BORDER
    }
    RowLayout {
        id: cells
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12
        Column {
            Layout.fillWidth: true
            Layout.minimumWidth: 140
            spacing: 2
            clip: true
            Label {
                text: row.kiosk
                mono: true
                color: row.textColour
            }
            Label {
                width: parent.width
                text: row.subline
                px: 11.5
                color: Theme.colours.FAINT
                elide: Text.ElideRight
            }
        }
        Item {
            Layout.preferredWidth: row.columns[0][0]
            implicitHeight: 22
            Pill {
                anchors.verticalCenter: parent.verticalCenter
                label: row.connection
                fg: row.connectionFg
                bg: row.connectionBg
                withDot: true
                px: 12
                weight: Font.Medium
                padding: 9
                implicitHeight: 22
            }
        }
        Row {
            Layout.preferredWidth: row.columns[1][0]
            spacing: 6
            clip: true
            Dot {
                visible: row.appDot
                size: 6
                color: Theme.colours.RED
                anchors.verticalCenter: parent.verticalCenter
            }
            Label {
                text: row.app
                color: row.appColour
            }
        }
        Row {
            Layout.preferredWidth: row.columns[2][0]
            spacing: 8
            Label {
                width: 36
                text: row.cpu
                mono: true
                px: 12.5
                color: row.textColour
            }
            Rectangle {
                visible: row.hasCpu
                anchors.verticalCenter: parent.verticalCenter
                width: 44
                height: 4
                radius: 2
                color: Theme.colours.CHIP
                Rectangle {
                    width: Math.min(row.cpuPct, 100) * 44 / 100
                    height: 4
                    radius: 2
                    color: Theme.colours.MUTED
                }
            }
        }
        Label {
            Layout.preferredWidth: row.columns[3][0]
            text: row.memory
            mono: true
            px: 12.5
            color: row.textColour
            clip: true
        }
        Label {
            Layout.preferredWidth: row.columns[4][0]
            text: row.diskFree
            mono: true
            px: 12.5
            color: row.textColour
            clip: true
        }
        Label {
            Layout.preferredWidth: row.columns[5][0]
            text: row.uptime
            color: row.textColour
            clip: true
        }
        Label {
            Layout.preferredWidth: row.columns[6][0]
            text: row.lastReport
            color: Theme.colours.MUTED
            clip: true
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: row.opens !== ""
        hoverEnabled: row.opens !== ""
        cursorShape: row.opens !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: Monitor.openDevice(row.opens)
    }
}
