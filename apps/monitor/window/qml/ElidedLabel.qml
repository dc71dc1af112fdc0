import QtQuick
import HvMonitor.Core

// One line of text that ends with "…" when it does not fit, and shows the whole text in a tip
// while the pointer rests on it: versions and kiosk IDs are never cut off unseen.
Label {
    id: label
    elide: Text.ElideRight
    readonly property bool tipShown: hover.hovered && label.truncated
    HoverHandler {
        id: hover
    }
    // Placed when it opens, under the text, in the window's own coordinates.
    onTipShownChanged: {
        if (!tipShown) return
        const p = label.mapToItem(tipBox.parent, 0, label.height + 4)
        tipBox.x = p.x
        tipBox.y = p.y
    }
    Rectangle {
        id: tipBox
        objectName: label.objectName !== "" ? label.objectName + "-tip" : ""
        visible: label.tipShown
        // Above every page and outside any clipping parent.
        parent: label.Window.window ? label.Window.window.contentItem : label
        z: 1000
        width: tip.implicitWidth + 16
        height: tip.implicitHeight + 10
        radius: 4
        color: Theme.colours.TEXT
        Label {
            id: tip
            anchors.centerIn: parent
            text: label.text
            mono: label.mono
            px: 12
            color: Theme.colours.PANEL
        }
    }
}
