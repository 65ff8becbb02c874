import QtQuick
import QtQuick.Controls

// A button without a bezel: only its label shows; pressed, it dims.
AbstractButton {
    id: button
    hoverEnabled: true
    background: null
    opacity: !enabled ? 0.4 : (down ? 0.7 : 1)
    implicitWidth: contentItem ? contentItem.implicitWidth : 0
    implicitHeight: contentItem ? contentItem.implicitHeight : 0
}
