import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// The outcome of the last request, in its colours, under the page's top bar. Hidden, it takes
// no room in the page's column.
Rectangle {
    id: notice
    property var view
    property bool shown: true
    objectName: "notice"
    visible: shown
    Layout.fillWidth: true
    Layout.topMargin: 16
    Layout.leftMargin: 24
    Layout.rightMargin: 24
    implicitHeight: text.implicitHeight + 20
    Layout.minimumHeight: implicitHeight
    radius: 8
    color: notice.view.bg
    Dot {
        id: dot
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        size: 8
        color: notice.view.fg
    }
    Label {
        id: text
        objectName: "notice-text"
        anchors.left: dot.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        text: notice.view.text
        color: notice.view.fg
        elide: Text.ElideRight
    }
}
