import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// One channel's target with its editor and the six counters of its kiosks.
Card {
    id: card
    property var item
    objectName: "card-" + card.item.name
    implicitHeight: column.implicitHeight + 32
    // The open editor's field takes the keys, and takes them back after focus went elsewhere.
    function keepFocus() {
        if (card.item.editing && card.visible && !field.activeFocus) field.forceActiveFocus()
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
            // The title and its caption placed by their own widths, not by the row: a row laid
            // out while the page was hidden keeps the widths of the blank card (none) until
            // something else moves it, and the two texts would start at one place.
            Item {
                Layout.fillWidth: true
                implicitHeight: 28
                Label {
                    id: title
                    objectName: "channel-title-" + card.item.name
                    anchors.verticalCenter: parent.verticalCenter
                    width: implicitWidth
                    text: card.item.name
                    px: 15
                    weight: Font.DemiBold
                }
                Label {
                    objectName: "channel-caption-" + card.item.name
                    anchors.verticalCenter: parent.verticalCenter
                    x: title.width + 10
                    width: Math.max(0, Math.min(implicitWidth, parent.width - x))
                    text: card.item.description
                    px: 12
                    color: Theme.colours.FAINT
                    elide: Text.ElideRight
                }
            }
            SmallButton {
                visible: !card.item.editing
                objectName: card.item.edit.id
                label: card.item.edit.label
                kind: 1
                active: card.item.edit.enabled
                onPressed: Monitor.editTarget(card.item.name)
            }
        }
        RowLayout {
            visible: !card.item.editing
            Layout.fillWidth: true
            spacing: 8
            Label {
                text: "목표 버전"
                px: 12
                color: Theme.colours.MUTED
                Layout.alignment: Qt.AlignBaseline
            }
            // A long version ends with "…" inside the card; the tip shows it whole.
            ElidedLabel {
                id: target
                Layout.fillWidth: true
                Layout.maximumWidth: implicitWidth
                Layout.alignment: Qt.AlignBaseline
                elide: card.item.target !== "" ? Text.ElideRight : Text.ElideNone
                objectName: "target-" + card.item.name
                text: card.item.target !== "" ? card.item.target : "없음"
                mono: card.item.target !== ""
                px: card.item.target !== "" ? 22 : 16
                color: card.item.target !== "" ? Theme.colours.TEXT : Theme.colours.FAINT
            }
        }
        RowLayout {
            visible: card.item.editing
            Layout.fillWidth: true
            spacing: 8
            InputField {
                id: field
                objectName: card.item.fieldId
                Layout.fillWidth: true
                Layout.minimumWidth: 0
                implicitHeight: 32
                inset: 10
                mono: true
                shown: card.item.text
                hint: card.item.hint
                onKeyPressed: event => { event.accepted = Monitor.targetKey(event.key, event.modifiers, event.text) }
            }
            SmallButton {
                objectName: card.item.set.id
                label: card.item.set.label
                kind: 0
                active: card.item.set.enabled
                onPressed: Monitor.saveTarget()
            }
            SmallButton {
                visible: card.item.hasClear
                objectName: card.item.hasClear ? card.item.clear.id : ""
                label: card.item.hasClear ? card.item.clear.label : ""
                kind: 1
                active: card.item.hasClear && card.item.clear.enabled
                onPressed: Monitor.clearTarget()
            }
            SmallButton {
                objectName: card.item.cancel.id
                label: card.item.cancel.label
                kind: 1
                active: card.item.cancel.enabled
                onPressed: Monitor.closeTargetEditor()
            }
        }
        Flow {
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: card.item.counters
                Pill {
                    objectName: "count-" + card.item.name + "-" + index
                    label: modelData.text
                    fg: modelData.fg
                    bg: modelData.bg
                }
            }
        }
    }
}
