import QtQuick
import QtQuick.Layouts

// A page this window does not lay out yet: its top bar alone.
ColumnLayout {
    property string title
    spacing: 0
    TopBar {
        title: parent.title
    }
    Item {
        Layout.fillHeight: true
    }
}
