.pragma library
// The windows' shared look: the platform's named colours and text styles, and the accent gradient.

function rgba(r, g, b, a) { return Qt.rgba(r, g, b, a === undefined ? 1 : a) }
// A colour at a fraction of its own opacity.
function atOpacity(c, a) { return Qt.rgba(c.r, c.g, c.b, c.a * a) }

// Named colours of the light appearance.
var windowBackground = rgba(0.925, 0.925, 0.925)
var controlBackground = rgba(1, 1, 1)
var primary = rgba(0, 0, 0, 0.85)
var secondary = rgba(0, 0, 0, 0.5)
var separator = rgba(0, 0, 0, 0.1)
var green = rgba(0.204, 0.780, 0.349)
var orange = rgba(1.0, 0.584, 0.0)
var red = rgba(1.0, 0.231, 0.188)
var blue = rgba(0.0, 0.478, 1.0)
var gray = rgba(0.557, 0.557, 0.576)
var white = rgba(1, 1, 1)
var black = rgba(0, 0, 0)

// The accent gradient's two ends.
var gradientStart = rgba(0.2, 0.5, 0.9)
var gradientEnd = rgba(0.3, 0.6, 1.0)

// The toolkit's defaults where the screens give no number.
var defaultPadding = 16
var defaultSpacing = 8

// Text styles: point sizes and weights of the platform's styles.
var styles = {
    "body": { size: 13, bold: false },
    "headline": { size: 13, bold: true },
    "subheadline": { size: 11, bold: false },
    "caption": { size: 10, bold: false },
    "title3": { size: 15, bold: false }
}
