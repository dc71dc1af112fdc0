import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

ColumnLayout {
    id: page
    objectName: "approvals-page"
    readonly property var view: Monitor.approvals
    readonly property var detail: view.detail
    readonly property bool hasDetail: detail.kiosk !== undefined
    spacing: 0
    TopBar {
        title: "승인 대기"
        caption: "처음 접속한 기기는 승인하기 전까지 아무것도 하지 않습니다"
    }
    Banner {
        visible: page.view.banner !== ""
        detail: page.view.banner
    }
    NoticeBanner {
        shown: page.view.notice.text !== undefined
        view: page.view.notice.text !== undefined ? page.view.notice : {"text": "", "fg": "transparent", "bg": "transparent"}
    }
    Card {
        objectName: "approvals-note-card"
        visible: page.view.note !== ""
        Layout.fillWidth: true
        Layout.topMargin: 20
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        implicitHeight: note.implicitHeight
        EmptyNote {
            id: note
            objectName: "approvals-note"
            width: parent.width
            text: page.view.note
        }
    }
    // With the note alone the column has nothing that grows: this takes the rest, so the top
    // bar and the note stay at the top instead of being spread over the page.
    Item {
        visible: page.view.note !== ""
        Layout.fillWidth: true
        Layout.fillHeight: true
    }
    RowLayout {
        objectName: "approvals-body"
        visible: page.view.note === ""
        Layout.fillWidth: true
        Layout.fillHeight: true
        // The panels keep their own heights at the top; the body takes the rest of the page.
        Layout.maximumHeight: Number.POSITIVE_INFINITY
        Layout.topMargin: 20
        Layout.leftMargin: 24
        Layout.rightMargin: 24
        Layout.bottomMargin: 24
        spacing: 16
        opacity: page.view.opacity
        Card {
            Layout.preferredWidth: 340
            Layout.alignment: Qt.AlignTop
            Layout.maximumHeight: parent.height
            implicitHeight: list.contentHeight + 2
            ListView {
                id: list
                objectName: "pending-list"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: page.view.cards
                delegate: PendingCard {
                    card: modelData
                    width: ListView.view.width
                }
            }
        }
        Card {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            implicitHeight: detailColumn.implicitHeight + 2
            Label {
                objectName: "selection-gone"
                visible: !page.hasDetail
                anchors.fill: parent
                anchors.margins: 40
                text: page.view.selectionGone
                color: Theme.colours.MUTED
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }
            ColumnLayout {
                id: detailColumn
                visible: page.hasDetail
                x: 1
                y: 1
                width: parent.width - 2
                spacing: 0
                Section {
                    implicitHeight: identity.implicitHeight + 32
                    Row {
                        id: identity
                        x: 20
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Label {
                            objectName: "detail-kiosk"
                            text: page.detail.kiosk || ""
                            mono: true
                            px: 16
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Label {
                            text: page.detail.waiting || ""
                            color: Theme.colours.MUTED
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
                Section {
                    implicitHeight: code.implicitHeight + 36
                    Column {
                        id: code
                        x: 20
                        y: 18
                        width: parent.width - 40
                        spacing: 8
                        Label {
                            text: "확인 코드"
                            px: 12
                            color: Theme.colours.MUTED
                        }
                        Label {
                            objectName: "detail-code"
                            text: page.detail.code || ""
                            mono: true
                            px: 28
                        }
                        Label {
                            width: parent.width
                            text: "키오스크 화면에 보이는 확인 코드와 같은지 확인해 주세요. 다르면 다른 기기입니다."
                            color: Theme.colours.MUTED
                            wrapMode: Text.Wrap
                        }
                    }
                }
                RowLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    DetailField {
                        label: "PC 이름"
                        value: page.detail.hostname || ""
                    }
                    DetailField {
                        label: "접속한 주소"
                        value: page.detail.remoteAddr || ""
                        divided: true
                    }
                }
                RowLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    DetailField {
                        label: "운영체제"
                        value: page.detail.os || ""
                        mono: false
                        px: 13
                    }
                    DetailField {
                        label: "런처"
                        value: page.detail.launcher || ""
                        divided: true
                    }
                }
                Section {
                    visible: page.detail.replaces === true
                    objectName: "replaces-warning"
                    color: Theme.colours.AMBER_BG
                    implicitHeight: warning.implicitHeight + 28
                    Dot {
                        x: 20
                        y: 14 + 5
                        size: 8
                        color: Theme.colours.AMBER
                    }
                    Label {
                        id: warning
                        x: 38
                        y: 14
                        width: parent.width - 58
                        text: "이미 승인된 기기와 ID 가 같고 키가 다릅니다. PC 를 바꿨거나 다시 설치한 경우에만 승인하세요. 승인하면 예전 키로는 접속할 수 없게 됩니다."
                        color: Theme.colours.AMBER
                        wrapMode: Text.Wrap
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: 16
                    Layout.leftMargin: 20
                    Layout.rightMargin: 20
                    spacing: 10
                    Label {
                        objectName: "approvals-hint"
                        text: page.view.hint
                        px: 12
                        color: Theme.colours.FAINT
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    ActionButton {
                        objectName: page.view.reject.id
                        label: page.view.reject.label
                        kind: 1
                        active: page.view.reject.enabled
                        onPressed: Monitor.reject()
                    }
                    ActionButton {
                        objectName: page.view.approve.id
                        label: page.view.approve.label
                        kind: 0
                        active: page.view.approve.enabled
                        onPressed: Monitor.approve()
                    }
                }
            }
        }
    }
}
