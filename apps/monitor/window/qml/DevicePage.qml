import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// One kiosk: its top bar and commands, the confirmation strip, notices, metrics, the media
// card, the launcher log and the information card. Every value comes from Monitor.device.
ColumnLayout {
    id: page
    objectName: "device-page"
    readonly property var view: Monitor.device
    spacing: 0

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 56
        color: "transparent"
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 1
            color: Theme.colours.BORDER
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 24
            anchors.rightMargin: 24
            spacing: 10
            Rectangle {
                objectName: "back-to-devices"
                implicitWidth: back.implicitWidth + 12
                implicitHeight: back.implicitHeight + 6
                radius: 6
                color: backArea.containsMouse ? Theme.colours.HOVER : "transparent"
                Label {
                    id: back
                    anchors.centerIn: parent
                    text: "기기"
                    color: backArea.containsMouse ? Theme.colours.TEXT : Theme.colours.MUTED
                }
                MouseArea {
                    id: backArea
                    anchors.fill: parent
                    hoverEnabled: true
                    cursorShape: Qt.PointingHandCursor
                    onClicked: Monitor.closeDevice()
                }
            }
            Label {
                text: "/"
                color: Theme.colours.FAINT
            }
            Label {
                objectName: "device-kiosk"
                text: page.view.kiosk
                mono: true
                px: 16
            }
            Pill {
                objectName: "device-chip"
                visible: page.view.chip !== ""
                label: page.view.chip
                fg: page.view.chipFg
                bg: page.view.chipBg
                withDot: true
                px: 12
                weight: Font.Medium
                padding: 9
                implicitHeight: 22
            }
            Item {
                Layout.fillWidth: true
            }
            ActionButton {
                objectName: page.view.fetchLog.id
                label: page.view.fetchLog.label
                kind: 1
                active: page.view.fetchLog.enabled
                onPressed: Monitor.fetchLog()
            }
            ActionButton {
                objectName: page.view.restartApp.id
                label: page.view.restartApp.label
                kind: 1
                active: page.view.restartApp.enabled
                onPressed: Monitor.askRestartApp()
            }
            ActionButton {
                objectName: page.view.reboot.id
                label: page.view.reboot.label
                kind: 1
                active: page.view.reboot.enabled
                onPressed: Monitor.askReboot()
            }
        }
    }
    Banner {
        visible: page.view.banner !== ""
        detail: page.view.banner
    }
    // Below the top bar the page scrolls when the window is too low for the whole of it.
    Flickable {
        id: scroll
        objectName: "device-scroll"
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        contentWidth: width
        contentHeight: Math.max(height, rest.implicitHeight)
        ColumnLayout {
            id: rest
            width: scroll.width
            height: scroll.contentHeight
            spacing: 0
            ConfirmStrip {
                visible: page.view.confirm !== ""
                question: page.view.confirm
                // The header's buttons arm it from anywhere down the page; it stands first in
                // the scrolled part, so the page goes back up to show it.
                onQuestionChanged: if (question !== "") scroll.contentY = 0
                cancel: page.view.confirmCancel
                go: page.view.confirmGo
                onCancelled: Monitor.cancelDevice()
                onConfirmed: Monitor.confirmDevice()
            }
            NoticeBanner {
                shown: page.view.notice.text !== ""
                view: page.view.notice
            }
            Card {
                visible: !page.view.listed
                Layout.fillWidth: true
                Layout.topMargin: 20
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                implicitHeight: absent.implicitHeight
                EmptyNote {
                    id: absent
                    objectName: "device-absent"
                    width: parent.width
                    text: page.view.absentNote
                }
            }
            Rectangle {
                objectName: "crash-loop"
                visible: page.view.listed && page.view.crashLoop
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                implicitHeight: warning.implicitHeight + 20
                radius: 8
                color: Theme.colours.RED_BG
                Dot {
                    x: 14
                    y: 10 + 5
                    size: 8
                    color: Theme.colours.RED
                }
                Label {
                    id: warning
                    x: 32
                    y: 10
                    width: parent.width - 46
                    text: "앱이 짧은 시간에 여러 번 죽어서 런처가 다시 띄우기를 멈췄습니다. 로그를 확인한 뒤 앱 재시작으로 다시 시도해 주세요."
                    color: Theme.colours.RED
                    wrapMode: Text.Wrap
                }
            }
            ColumnLayout {
                visible: page.view.listed
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 0
                opacity: page.view.opacity
                Card {
                    objectName: "metrics"
                    Layout.fillWidth: true
                    Layout.topMargin: 20
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    implicitHeight: cells.implicitHeight
                    RowLayout {
                        id: cells
                        anchors.left: parent.left
                        anchors.right: parent.right
                        spacing: 0
                        Repeater {
                            model: page.view.metrics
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
                                    width: parent.width - 36
                                    spacing: 6
                                    Label {
                                        text: modelData.label
                                        px: 12
                                        color: Theme.colours.MUTED
                                    }
                                    Label {
                                        objectName: "metric-" + index
                                        text: modelData.value
                                        mono: modelData.mono
                                        px: 20
                                    }
                                    Rectangle {
                                        visible: modelData.bar >= 0
                                        width: 80
                                        height: 4
                                        radius: 2
                                        color: Theme.colours.CHIP
                                        Rectangle {
                                            width: Math.max(0, Math.min(modelData.bar, 100)) * parent.width / 100
                                            height: 4
                                            radius: 2
                                            color: Theme.colours.MUTED
                                        }
                                    }
                                    Label {
                                        visible: modelData.note !== ""
                                        text: modelData.note
                                        px: 11.5
                                        color: Theme.colours.FAINT
                                    }
                                }
                            }
                        }
                    }
                }
                MediaPanel {
                    view: page.view
                    Layout.fillWidth: true
                    Layout.topMargin: 16
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.minimumHeight: 0
                    Layout.topMargin: 16
                    Layout.leftMargin: 24
                    Layout.rightMargin: 24
                    Layout.bottomMargin: 24
                    spacing: 16
                    Card {
                        objectName: "log-card"
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        Layout.minimumWidth: 0
                        ColumnLayout {
                            anchors.fill: parent
                            anchors.margins: 1
                            spacing: 0
                            Rectangle {
                                Layout.fillWidth: true
                                implicitHeight: logTitle.implicitHeight + 24
                                color: "transparent"
                                Rectangle {
                                    anchors.bottom: parent.bottom
                                    width: parent.width
                                    height: 1
                                    color: Theme.colours.BORDER
                                }
                                Row {
                                    x: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 10
                                    Label {
                                        id: logTitle
                                        text: "런처 로그"
                                        weight: Font.DemiBold
                                        anchors.verticalCenter: parent.verticalCenter
                                    }
                                    Label {
                                        text: page.view.logCaption
                                        px: 12
                                        color: Theme.colours.FAINT
                                        anchors.verticalCenter: parent.verticalCenter
                                    }
                                }
                            }
                            EmptyNote {
                                objectName: "log-note"
                                visible: page.view.logNote !== ""
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                text: page.view.logNote
                            }
                            ListView {
                                id: log
                                objectName: "log-lines"
                                visible: page.view.logNote === ""
                                Layout.fillWidth: true
                                Layout.fillHeight: true
                                Layout.minimumHeight: 0
                                clip: true
                                boundsBehavior: Flickable.StopAtBounds
                                topMargin: 12
                                bottomMargin: 12
                                spacing: 2
                                model: Monitor.logLines
                                // Each log that arrives opens on its newest line, the first.
                                readonly property real received: page.view.logsReceived
                                onReceivedChanged: {
                                    positionViewAtBeginning()
                                    // Which leaves the top margin above the view.
                                    contentY = originY - topMargin
                                }
                                delegate: Label {
                                    objectName: "log-line-" + index
                                    x: 16
                                    width: ListView.view.width - 32
                                    text: model.item.text
                                    mono: true
                                    px: 12
                                    color: Theme.colours.MUTED
                                    // Between words; only a word wider than the card is cut.
                                    wrapMode: Text.Wrap
                                    verticalAlignment: Text.AlignTop
                                }
                            }
                        }
                    }
                    Card {
                        objectName: "device-info"
                        Layout.preferredWidth: 320
                        Layout.alignment: Qt.AlignTop
                        implicitHeight: info.implicitHeight + 2
                        Column {
                            id: info
                            x: 1
                            y: 1
                            width: parent.width - 2
                            Rectangle {
                                width: parent.width
                                height: infoTitle.implicitHeight + 24
                                color: "transparent"
                                Rectangle {
                                    anchors.bottom: parent.bottom
                                    width: parent.width
                                    height: 1
                                    color: Theme.colours.BORDER
                                }
                                Label {
                                    id: infoTitle
                                    x: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: "기기 정보"
                                    weight: Font.DemiBold
                                }
                            }
                            Repeater {
                                model: page.view.info
                                Rectangle {
                                    width: info.width
                                    height: row.implicitHeight + 22
                                    color: "transparent"
                                    Rectangle {
                                        visible: index > 0
                                        width: parent.width
                                        height: 1
                                        color: Theme.colours.BORDER
                                    }
                                    Column {
                                        id: row
                                        x: 16
                                        y: 11
                                        width: parent.width - 32
                                        spacing: 3
                                        Label {
                                            text: modelData.label
                                            px: 12
                                            color: Theme.colours.MUTED
                                        }
                                        Label {
                                            objectName: "info-" + index
                                            width: parent.width
                                            text: modelData.value
                                            color: modelData.colour
                                            elide: Text.ElideRight
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
