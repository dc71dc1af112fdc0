import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

Item {
    id: page
    objectName: "login-page"
    // The field holds the focus for the whole life of the screen.
    function keepFocus() {
        if (visible && !field.activeFocus) field.forceActiveFocus()
    }
    onVisibleChanged: keepFocus()
    Connections {
        target: Monitor
        function onChanged() { page.keepFocus() }
    }

    Card {
        anchors.centerIn: parent
        width: 400
        height: column.implicitHeight
        ColumnLayout {
            id: column
            width: parent.width
            spacing: 0
            BrandBlock {
                Layout.topMargin: 18
                Layout.leftMargin: 16
            }
            ColumnLayout {
                spacing: 6
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.bottomMargin: 18
                Label {
                    text: "운영자 로그인"
                    px: 18
                    weight: Font.DemiBold
                }
                Row {
                    spacing: 6
                    Label {
                        text: "서버"
                        px: 12
                        color: Theme.colours.FAINT
                    }
                    Label {
                        objectName: "login-server"
                        text: Monitor.login.server
                        px: 12
                        mono: true
                        color: Theme.colours.FAINT
                    }
                }
            }
            ColumnLayout {
                spacing: 8
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                Layout.bottomMargin: 20
                Label {
                    text: "운영자 비밀번호"
                    px: 12
                    color: Theme.colours.MUTED
                }
                PasswordField {
                    id: field
                    Layout.fillWidth: true
                }
                RowLayout {
                    visible: Monitor.login.error !== ""
                    spacing: 8
                    Layout.fillWidth: true
                    Dot {
                        size: 7
                        color: Theme.colours.RED
                        Layout.alignment: Qt.AlignTop
                        Layout.topMargin: 6
                    }
                    Label {
                        objectName: "login-error"
                        text: Monitor.login.error
                        color: Theme.colours.RED
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
                Rectangle {
                    id: button
                    objectName: Monitor.login.button.id
                    readonly property bool active: Monitor.login.button.enabled
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    implicitHeight: 40
                    radius: 8
                    opacity: Monitor.login.button.opacity
                    color: active && loginArea.containsMouse ? Theme.colours.ACCENT_HOVER : Theme.colours.ACCENT
                    Label {
                        objectName: "login-label"
                        anchors.centerIn: parent
                        text: Monitor.login.button.label
                        color: Theme.colours.WHITE
                        weight: Font.Medium
                    }
                    MouseArea {
                        id: loginArea
                        anchors.fill: parent
                        enabled: button.active
                        hoverEnabled: button.active
                        cursorShape: button.active ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onClicked: Monitor.submitLogin()
                    }
                }
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: footer.implicitHeight + 28
                color: "transparent"
                Rectangle {
                    width: parent.width
                    height: 1
                    color: Theme.colours.BORDER
                }
                Label {
                    id: footer
                    x: 24
                    y: 14
                    width: parent.width - 48
                    text: "한 번 로그인하면 이 PC 에서 30일 동안 유지됩니다. 터미널의 hvk login 과 함께 씁니다."
                    px: 12
                    color: Theme.colours.FAINT
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
