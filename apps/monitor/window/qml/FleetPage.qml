import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

ColumnLayout {
    id: page
    objectName: "fleet-page"
    // The table's fixed columns after the flexible "기기" one: width and title.
    readonly property var columns: [[104, "상태"], [96, "앱"], [112, "CPU"], [124, "메모리"],
                                    [92, "디스크 여유"], [104, "켜진 시간"], [84, "마지막 보고"]]
    spacing: 0
    TopBar {
        title: "기기"
        caption: "2초마다 갱신"
    }
    Banner {
        visible: Monitor.fleet.banner !== ""
        detail: Monitor.fleet.banner
    }
    Card {
        objectName: "fleet-counters"
        Layout.fillWidth: true
        Layout.topMargin: 20
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        implicitHeight: counters.implicitHeight
        RowLayout {
            id: counters
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 0
            Repeater {
                model: [["전체 기기", "", "등록된 기기"], ["온라인", "GREEN", "지금 연결돼 있음"],
                        ["오프라인", "FAINT", "연결이 끊김"]]
                Item {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    implicitHeight: cell.implicitHeight + 28
                    Rectangle {
                        visible: index > 0
                        width: 1
                        height: parent.height
                        color: Theme.colours.BORDER
                    }
                    Column {
                        id: cell
                        x: 18
                        y: 14
                        spacing: 6
                        Row {
                            spacing: 6
                            Dot {
                                visible: modelData[1] !== ""
                                size: 7
                                color: modelData[1] !== "" ? Theme.colours[modelData[1]] : "transparent"
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            Label {
                                text: modelData[0]
                                px: 12
                                color: Theme.colours.MUTED
                            }
                        }
                        Label {
                            objectName: "counter-" + index
                            text: Monitor.fleet.counters[index]
                            mono: true
                            px: 26
                        }
                        Label {
                            text: modelData[2]
                            px: 11.5
                            color: Theme.colours.FAINT
                        }
                    }
                }
            }
        }
    }
    Item {
        Layout.fillWidth: true
        implicitHeight: 16 + 36 + 12
        Rectangle {
            x: 24
            y: 16
            width: chips.implicitWidth + 6
            height: 36
            radius: 9
            color: Theme.colours.PANEL
            border.color: Theme.colours.BORDER
            Row {
                id: chips
                anchors.centerIn: parent
                spacing: 2
                Repeater {
                    model: Monitor.fleet.chips
                    Rectangle {
                        objectName: modelData.id
                        height: 28
                        width: chipRow.implicitWidth + 24
                        radius: 6
                        color: modelData.chosen ? Theme.colours.CHIP : chipArea.containsMouse ? Theme.colours.HOVER : "transparent"
                        Row {
                            id: chipRow
                            anchors.centerIn: parent
                            spacing: 6
                            Label {
                                text: modelData.id
                                color: modelData.text
                                weight: modelData.chosen ? Font.Medium : Font.Normal
                            }
                            Label {
                                visible: modelData.count !== ""
                                objectName: modelData.id + "-count"
                                text: modelData.count
                                mono: true
                                px: 12
                                color: Theme.colours.MUTED
                                anchors.verticalCenter: parent.verticalCenter
                            }
                        }
                        MouseArea {
                            id: chipArea
                            anchors.fill: parent
                            hoverEnabled: !modelData.chosen
                            cursorShape: Qt.PointingHandCursor
                            onClicked: Monitor.setFilter(modelData.filter)
                        }
                    }
                }
            }
        }
    }
    Card {
        objectName: "fleet-table"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.bottomMargin: 24
        EmptyNote {
            objectName: "fleet-note"
            anchors.fill: parent
            visible: Monitor.fleet.note !== ""
            text: Monitor.fleet.note
        }
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 1
            spacing: 0
            visible: Monitor.fleet.note === ""
            RowLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.topMargin: 9
                Layout.bottomMargin: 9
                spacing: 12
                Label {
                    text: "기기"
                    px: 12
                    color: Theme.colours.MUTED
                    Layout.fillWidth: true
                    Layout.minimumWidth: 140
                }
                Repeater {
                    model: page.columns
                    Label {
                        text: modelData[1]
                        px: 12
                        color: Theme.colours.MUTED
                        Layout.preferredWidth: modelData[0]
                        clip: true
                    }
                }
            }
            ListView {
                objectName: "device-rows"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                opacity: Monitor.fleet.listOpacity
                boundsBehavior: Flickable.StopAtBounds
                model: Monitor.fleetRows
                delegate: FleetRow {
                    width: ListView.view.width
                    columns: page.columns
                }
            }
        }
    }
}
