import QtQuick
import QtQuick.Layouts
import "Theme.js" as Theme

Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Theme.separator
}
