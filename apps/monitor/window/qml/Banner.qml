import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// The connection-lost banner: the title and, on one line, the reason.
Rectangle {
    id: banner
    objectName: "disconnected-banner"
    property string detail
    Layout.fillWidth: true
    Layout.topMargin: 16
    Layout.leftMargin: 24
    Layout.rightMargin: 24
    implicitHeight: content.implicitHeight + 20
    radius: 8
    color: Theme.colours.RED_BG
    RowLayout {
        id: content
        anchors.fill: parent
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        spacing: 10
        Dot {
            size: 8
            color: Theme.colours.RED
        }
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Label {
                text: "서버와 연결이 끊겼습니다. 다시 연결하는 중이고, 아래는 마지막으로 받은 목록입니다."
                color: Theme.colours.RED
                weight: Font.Medium
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
            Label {
                text: banner.detail
                px: 12
                color: Theme.colours.MUTED
                Layout.fillWidth: true
                elide: Text.ElideRight
            }
        }
    }
}
