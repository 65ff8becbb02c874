import QtQuick
import Velquist.Views

// The enrollment screen while the device is not enrolled, the home screen once it is. Each screen
// has its own fixed size, which the window takes.
Rectangle {
    objectName: "contentView"
    color: Theme.windowBackground
    implicitWidth: screen.item ? screen.item.implicitWidth : 480
    implicitHeight: screen.item ? screen.item.implicitHeight : 580

    Loader {
        id: screen
        anchors.centerIn: parent
        sourceComponent: scene.showsHome ? homeScreen : enrollmentScreen
    }

    Component {
        id: enrollmentScreen
        EnrollmentView {}
    }

    Component {
        id: homeScreen
        HomeView {}
    }
}
