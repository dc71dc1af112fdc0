import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// Release steering: a target card per channel, then every kiosk's release state with apply,
// roll back and channel moves. Every value comes from Monitor.patch.
ColumnLayout {
    id: page
    objectName: "patch-page"
    readonly property var view: Monitor.patch
    // The list's fixed columns after the flexible "기기" one: width and title.
    readonly property var columns: [[56, "채널"], [108, "실행 중"], [108, "목표"], [108, "받아 둔 버전"],
                                    [104, "상태"], [236, ""]]
    readonly property var blankButton: ({"id": "", "label": "", "enabled": false, "opacity": 0.4})
    readonly property var blankCard: ({"name": "", "description": "", "target": "", "editing": false,
                                       "edit": blankButton, "set": blankButton, "hasClear": false,
                                       "clear": blankButton, "cancel": blankButton, "fieldId": "",
                                       "text": "", "hint": "", "counters": []})
    spacing: 0
    TopBar {
        title: "패치·점검"
        caption: "기기는 목표 버전을 미리 받아 두고, 적용을 누를 때 바꿔 띄웁니다"
    }
    Banner {
        visible: page.view.banner !== ""
        detail: page.view.banner
    }
    ConfirmStrip {
        visible: page.view.confirm !== ""
        question: page.view.confirm
        cancel: page.view.patchCancel
        go: page.view.patchGo
        onCancelled: Monitor.patchCancel()
        onConfirmed: Monitor.patchGo()
    }
    NoticeBanner {
        shown: page.view.notice.text !== ""
        view: page.view.notice
    }
    Card {
        visible: page.view.note !== ""
        Layout.fillWidth: true
        Layout.topMargin: 20
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        implicitHeight: waiting.implicitHeight
        EmptyNote {
            id: waiting
            objectName: "patch-note"
            width: parent.width
            text: page.view.note
        }
    }
    RowLayout {
        objectName: "channel-cards"
        visible: page.view.note === ""
        Layout.fillWidth: true
        Layout.topMargin: 20
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        spacing: 16
        opacity: page.view.opacity
        // Two cards that stay while the page is shown, so an open editor keeps its field.
        ChannelCard {
            item: page.view.channels[0] || page.blankCard
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
        }
        ChannelCard {
            item: page.view.channels[1] || page.blankCard
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
        }
    }
    Card {
        objectName: "patch-table"
        visible: page.view.note === ""
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.topMargin: 16
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.bottomMargin: 24
        EmptyNote {
            objectName: "patch-empty"
            anchors.fill: parent
            visible: page.view.noDevicesNote !== ""
            text: page.view.noDevicesNote
        }
        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 1
            spacing: 0
            visible: page.view.noDevicesNote === ""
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
                objectName: "patch-rows"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                opacity: page.view.opacity
                boundsBehavior: Flickable.StopAtBounds
                model: Monitor.patchRows
                // The strip takes its room from the list: the row it asks about stays in sight.
                readonly property int asked: page.view.confirmRow ?? -1
                function keepAsked() {
                    if (asked >= 0)
                        positionViewAtIndex(asked, ListView.Contain)
                }
                onAskedChanged: keepAsked()
                onHeightChanged: keepAsked()
                delegate: PatchEntry {
                    item: model.item
                    columns: page.columns
                    width: ListView.view.width
                }
            }
        }
    }
}
