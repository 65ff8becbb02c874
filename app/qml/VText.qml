import QtQuick
import Velquist.Views

// Text in one of the platform's text styles; always plain text, as many shown values come from
// the service.
Text {
    property string textStyle: "body"
    textFormat: Text.PlainText
    color: Theme.primary
    font.pixelSize: Theme.styles[textStyle].size
    font.bold: Theme.styles[textStyle].bold
}
