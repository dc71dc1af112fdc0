import QtQuick
import HvMonitor.Core

Item {
    property string text
    implicitHeight: note.implicitHeight + 80
    Label {
        id: note
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width - 80)
        text: parent.text
        color: Theme.colours.MUTED
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
    }
}
