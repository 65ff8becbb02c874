import QtQuick
import QtQuick.Controls

// A window showing the content view, with the application's commands.
ApplicationWindow {
    id: window

    // A window made when none is left has a fixed content size; the scene's own window takes the
    // size of the screen it shows and can grow. Sizes are the content's: the command strip comes
    // on top.
    property bool fixedSize: false
    readonly property real stripHeight: menuBar ? menuBar.implicitHeight : 0

    title: "Velquist Child"
    width: 480
    height: (fixedSize ? 620 : content.implicitHeight) + stripHeight
    minimumWidth: 480
    minimumHeight: (fixedSize ? 620 : 580) + stripHeight
    maximumWidth: fixedSize ? 480 : 16777215
    maximumHeight: fixedSize ? 620 + stripHeight : 16777215

    menuBar: MenuBar {
        Menu {
            title: "Velquist Child"

            Action {
                objectName: "aboutCommand"
                text: "About Velquist Child"
                onTriggered: {
                    aboutPanel.show()
                    aboutPanel.raise()
                }
            }
            MenuSeparator {}
            Action {
                objectName: "checkInCommand"
                text: "Check In Now"
                shortcut: "Ctrl+Shift+R"
                enabled: appState.isEnrolled
                onTriggered: backgroundService.performImmediateCheckin()
            }
            Action {
                objectName: "verifyDNSCommand"
                text: "Verify DNS Settings"
                shortcut: "Ctrl+Shift+D"
                enabled: appState.isEnrolled
                onTriggered: backgroundService.performImmediateDoHVerification()
            }
        }
    }

    ContentView {
        id: content
        anchors.fill: parent
    }

    AboutPanel {
        id: aboutPanel
    }
}
