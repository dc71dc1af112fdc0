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
            FleetPage {}
            DevicePage {}
            ApprovalsPage {}
            PatchPage {}
        }
    }
}
