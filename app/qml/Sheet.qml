import QtQuick
import QtQuick.Controls
import Velquist.Views

// A sheet of fixed size over the window, attached below its top edge. Its content is made while
// `shown` is true; closing it is the content's job (through `shown`).
Popup {
    id: sheet
    property bool shown: false
    property Component content

    visible: shown
    modal: true
    closePolicy: Popup.NoAutoClose
    x: Math.round((parent.width - width) / 2)
    y: 0
    padding: 0
    background: Rectangle {
        color: Theme.windowBackground
        radius: 10
        border.color: Theme.frame
    }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.25) }

    contentItem: Loader {
        active: sheet.shown
        sourceComponent: sheet.content
    }
}
