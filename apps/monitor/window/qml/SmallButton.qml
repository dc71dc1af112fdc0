import QtQuick

// The compact button of lists, cards and strips.
ActionButton {
    implicitHeight: 28
    radius: 6
}
