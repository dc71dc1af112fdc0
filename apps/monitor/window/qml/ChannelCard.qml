import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// One channel's target with its editor and the six counters of its kiosks.
Card {
    id: card
    property var spec
    objectName: "card-" + card.spec.name
    implicitHeight: column.implicitHeight + 32
    // The open editor's field takes the keys, and takes them back after focus went elsewhere.
    function keepFocus() {
        if (card.spec.editing && card.visible && !field.activeFocus) field.forceActiveFocus()
    }
    Connections {
        target: Monitor
        function onChanged() { Qt.callLater(card.keepFocus) }
    }
    ColumnLayout {
        id: column
        x: 18
        y: 16
        width: parent.width - 36
        spacing: 12
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Label {
                text: card.spec.name
                px: 15
                weight: Font.DemiBold
            }
            Label {
                text: card.spec.description
                px: 12
                color: Theme.colours.FAINT
            }
            Item {
                Layout.fillWidth: true
                implicitHeight: 28
            }
            SmallButton {
                visible: !card.spec.editing
                objectName: card.spec.edit.id
                label: card.spec.edit.label
                kind: 1
                active: card.spec.edit.enabled
                onPressed: Monitor.editTarget(card.spec.name)
            }
        }
        Row {
            visible: !card.spec.editing
            spacing: 8
            Label {
                text: "목표 버전"
                px: 12
                color: Theme.colours.MUTED
                anchors.baseline: target.baseline
            }
            Label {
                id: target
                objectName: "target-" + card.spec.name
                text: card.spec.target !== "" ? card.spec.target : "없음"
                mono: card.spec.target !== ""
                px: card.spec.target !== "" ? 22 : 16
                color: card.spec.target !== "" ? Theme.colours.TEXT : Theme.colours.FAINT
            }
        }
        RowLayout {
            visible: card.spec.editing
            Layout.fillWidth: true
            spacing: 8
            InputField {
                id: field
                objectName: card.spec.fieldId
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                implicitHeight: 32
                inset: 10
                mono: true
                shown: card.spec.text
                hint: card.spec.hint
                onKeyPressed: event => { event.accepted = Monitor.targetKey(event.key, event.modifiers, event.text) }
            }
            SmallButton {
                objectName: card.spec.set.id
                label: card.spec.set.label
                kind: 0
                active: card.spec.set.enabled
                onPressed: Monitor.saveTarget()
            }
            SmallButton {
                visible: card.spec.hasClear
                objectName: card.spec.hasClear ? card.spec.clear.id : ""
                label: card.spec.hasClear ? card.spec.clear.label : ""
                kind: 1
                active: card.spec.hasClear && card.spec.clear.enabled
                onPressed: Monitor.clearTarget()
            }
            SmallButton {
                objectName: card.spec.cancel.id
                label: card.spec.cancel.label
                kind: 1
                active: card.spec.cancel.enabled
                onPressed: Monitor.closeTargetEditor()
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: card.spec.counters
                Pill {
                    objectName: "count-" + card.spec.name + "-" + index
                    label: modelData.text
                    fg: modelData.fg
                    bg: modelData.bg
                }
            }
        }
    }
}
