import QtQuick
import HvMonitor.Core

// Not a text input: the typed text lives in the Monitor and is drawn only as one "●" a character.
Rectangle {
    id: field
    objectName: "password"
    implicitHeight: 40
    radius: 8
    color: Theme.colours.BG
    border.width: 1
    border.color: activeFocus ? Theme.colours.ACCENT : Theme.colours.BORDER
    activeFocusOnTab: true
    clip: true
    Keys.onPressed: event => { event.accepted = Monitor.passwordKey(event.key, event.modifiers, event.text) }
    Label {
        objectName: "password-text"
        x: 12
        width: parent.width - 24
        anchors.verticalCenter: parent.verticalCenter
        text: Monitor.login.placeholder !== "" ? Monitor.login.placeholder : Monitor.login.mask
        color: Monitor.login.placeholder !== "" ? Theme.colours.FAINT : Theme.colours.TEXT
        px: Monitor.login.placeholder !== "" ? 13 : 11
        clip: true
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: Qt.IBeamCursor
    }
}
