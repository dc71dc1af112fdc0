import QtQuick
import HvMonitor.Core

Rectangle {
    radius: 10
    color: Theme.colours.PANEL
    border.color: Theme.colours.BORDER
    border.width: 1
    clip: true
}
