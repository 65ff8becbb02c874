import QtQuick

// The enrollment screen while the device is not enrolled, the home screen once it is.
Item {
    objectName: "contentView"

    Loader {
        anchors.fill: parent
        sourceComponent: appState.isEnrolled ? homeScreen : enrollmentScreen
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
