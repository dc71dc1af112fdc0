import QtQuick

// The compact button of lists, cards and strips.
ActionButton {
    implicitHeight: 28
    px: 12
    padding: 10
    radius: 6
}
