import QtQuick
import Velquist.Views

// A symbol of our icon set at a point size, in a colour.
SystemImage {
    property real pointSize: 13
    implicitWidth: pointSize
    implicitHeight: pointSize
    // Set on a text baseline, a symbol stands on it as a glyph does, not hangs from it.
    baselineOffset: height
    color: Theme.primary
}
