import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

Rectangle {
    id: sidebar
    objectName: "sidebar"
    implicitWidth: 220
    color: Theme.colours.SIDEBAR_BG
    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: Theme.colours.BORDER
    }
    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 16
        anchors.bottomMargin: 16
        anchors.leftMargin: 12
        anchors.rightMargin: 13
        spacing: 4
        BrandBlock {}
        Repeater {
            model: Monitor.sidebar.entries
            NavItem {
                entry: modelData
                Layout.fillWidth: true
            }
        }
        Item {
            Layout.fillHeight: true
        }
        Item {
            Layout.fillWidth: true
            implicitHeight: status.implicitHeight + 12
            Rectangle {
                width: parent.width
                height: 1
                color: Theme.colours.BORDER
            }
            ColumnLayout {
                id: status
                y: 12
                x: 10
                width: parent.width - 20
                spacing: 6
                Row {
                    spacing: 8
                    Dot {
                        objectName: "status-dot"
                        size: 8
                        color: Monitor.sidebar.statusDot
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Label {
                        objectName: "status-text"
                        text: Monitor.sidebar.statusText
                        px: 12
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                Label {
                    objectName: "server"
                    text: Monitor.sidebar.server
                    mono: true
                    px: 11
                    color: Theme.colours.FAINT
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }
        }
        Rectangle {
            objectName: "logout"
            Layout.fillWidth: true
            implicitHeight: 30
            radius: 8
            color: logoutArea.containsMouse ? Theme.colours.HOVER : "transparent"
            Label {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                text: "로그아웃"
                px: 12
                color: logoutArea.containsMouse ? Theme.colours.TEXT : Theme.colours.MUTED
            }
            MouseArea {
                id: logoutArea
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: Monitor.logout()
            }
        }
    }
}
