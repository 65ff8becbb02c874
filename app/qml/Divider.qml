import QtQuick
import QtQuick.Layouts
import Velquist.Views

Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Theme.separator
}
