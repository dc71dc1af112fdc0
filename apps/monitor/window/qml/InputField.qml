import QtQuick
import HvMonitor.Core

// A one-line field that is not a text input: the text lives in the Monitor, each key goes to
// it through `keyPressed`, and the field draws only what it is given.
Rectangle {
    id: field
    property string shown
    property string hint
    property bool mono: false
    property real px: 13
    property real inset: 12
    signal keyPressed(var event)
    implicitHeight: 40
    radius: 8
    color: Theme.colours.BG
    border.width: 1
    border.color: activeFocus ? Theme.colours.ACCENT : Theme.colours.BORDER
    activeFocusOnTab: true
    clip: true
    Keys.onPressed: event => field.keyPressed(event)
    Label {
        objectName: field.objectName + "-text"
        x: field.inset
        width: parent.width - 2 * field.inset
        anchors.verticalCenter: parent.verticalCenter
        text: field.hint !== "" ? field.hint : field.shown
        color: field.hint !== "" ? Theme.colours.FAINT : Theme.colours.TEXT
        px: field.hint !== "" ? 13 : field.px
        mono: field.hint === "" && field.mono
        clip: true
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.NoButton
        cursorShape: Qt.IBeamCursor
    }
}
