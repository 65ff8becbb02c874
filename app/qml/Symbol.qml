import QtQuick
import Velquist.Views

// A symbol of our icon set at a point size, in a colour.
SystemImage {
    property real pointSize: 13
    implicitWidth: pointSize
    implicitHeight: pointSize
    color: "black"
}
