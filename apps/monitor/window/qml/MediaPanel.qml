import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

// "음악과 영상": what the kiosk plays on its speaker and its second monitor, and what it offers.
Card {
    id: panel
    property var view
    readonly property var blankColumn: ({"title": "", "label": "", "labelColour": "transparent", "listId": "",
                                         "emptyText": "", "empty": true,
                                         "stop": {"id": "", "label": "", "enabled": false, "opacity": 0.4}})
    objectName: "media"
    implicitHeight: body.implicitHeight + 2
    ColumnLayout {
        id: body
        x: 1
        y: 1
        width: parent.width - 2
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 48
            color: "transparent"
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: Theme.colours.BORDER
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 10
                Label {
                    text: "음악과 영상"
                    weight: Font.DemiBold
                }
                Label {
                    text: "키오스크 스피커와 두 번째 모니터"
                    px: 12
                    color: Theme.colours.FAINT
                }
                Item {
                    Layout.fillWidth: true
                }
                SmallButton {
                    objectName: panel.view.mediaRead.id
                    label: panel.view.mediaRead.label
                    kind: 1
                    active: panel.view.mediaRead.enabled
                    onPressed: Monitor.readMedia()
                }
            }
        }
        EmptyNote {
            objectName: "media-note"
            visible: panel.view.mediaNote !== ""
            Layout.fillWidth: true
            text: panel.view.mediaNote
        }
        RowLayout {
            objectName: "media-columns"
            visible: panel.view.media.length === 2
            Layout.fillWidth: true
            implicitHeight: 228
            Layout.preferredHeight: 228
            spacing: 0
            // Two columns that stay while the card is shown, so their lists keep their place.
            MediaColumn {
                item: panel.view.media[0] || panel.blankColumn
                rows: Monitor.musicRows
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.fillHeight: true
            }
            MediaColumn {
                item: panel.view.media[1] || panel.blankColumn
                rows: Monitor.videoRows
                divided: true
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.fillHeight: true
            }
        }
    }
}
