import QtQuick
import QtQuick.Layouts
import Velquist.Views

// One feature of the service: its symbol and its wording.
RowLayout {
    property string icon
    property string text
    spacing: 12

    Item {
        implicitWidth: 24
        implicitHeight: 16
        Symbol {
            anchors.centerIn: parent
            name: icon
            pointSize: 16
            color: Theme.gradientStart
        }
    }
    VText {
        text: parent.text
        textStyle: "subheadline"
        color: Theme.secondary
    }
}
