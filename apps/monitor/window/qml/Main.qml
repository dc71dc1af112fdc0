import QtQuick
import QtQuick.Layouts
import HvMonitor.Core

Window {
    id: window
    title: "Halvora Kiosk Monitor"
    width: 1360
    height: 800
    minimumWidth: 1240
    minimumHeight: 600
    color: Theme.colours.BG

    LoginPage {
        anchors.fill: parent
        visible: Monitor.showsLogin
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0
        visible: !Monitor.showsLogin
        Sidebar {
            Layout.fillHeight: true
        }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: Monitor.page === 0 ? (Monitor.deviceOpen ? 1 : 0) : Monitor.page + 1
            // Each page lays itself out as a layout of its own: a layout placed straight in the
            // stack is not laid out again once it was first hidden.
            Item {
                FleetPage {
                    anchors.fill: parent
                }
            }
            Item {
                DevicePage {
                    anchors.fill: parent
                }
            }
            Item {
                ApprovalsPage {
                    anchors.fill: parent
                }
            }
            Item {
                PatchPage {
                    anchors.fill: parent
                }
            }
        }
    }
}
