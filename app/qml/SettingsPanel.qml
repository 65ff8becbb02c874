import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velquist.Views

// A titled section of the settings sheet: its name above a rounded panel of items.
ColumnLayout {
    id: section
    property string title
    default property alias items: panelColumn.data
    spacing: 12

    VText {
        text: section.title
        textStyle: "headline"
        color: Theme.secondary
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: panelColumn.implicitHeight + 2 * Theme.defaultPadding
        radius: 12
        color: Theme.controlBackground
        ColumnLayout {
            id: panelColumn
            x: Theme.defaultPadding
            y: Theme.defaultPadding
            width: parent.width - 2 * Theme.defaultPadding
            spacing: 8
        }
    }
}
