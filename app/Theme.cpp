#include "app/Theme.h"

#include "platform/Appearance.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickWindow>

namespace {

constexpr const char *engineProperty = "velquistTheme";

QColor rgb(float red, float green, float blue, float alpha = 1)
{
    return QColor::fromRgbF(red, green, blue, alpha);
}

// A translucent colour as it shows over `under`: the palette takes opaque colours.
QColor over(const QColor &colour, const QColor &under)
{
    const float a = colour.alphaF();
    return QColor::fromRgbF(colour.redF() * a + under.redF() * (1 - a), colour.greenF() * a + under.greenF() * (1 - a),
                            colour.blueF() * a + under.blueF() * (1 - a));
}

// The controls' own palette starts from the one the Quick style took from the platform when it
// loaded, and follows the application palette only through this event, which the application
// posts to its windows: a window made later, or one that may draw a frame before the loop gets to
// the posted event, gets it sent at once.
void tellPaletteChanged(QQuickWindow &window)
{
    QList<QQuickWindow *> windows = window.findChildren<QQuickWindow *>();
    windows.prepend(&window);
    for (QQuickWindow *each : std::as_const(windows)) {
        QEvent paletteChanged(QEvent::ApplicationPaletteChange);
        QCoreApplication::sendEvent(each, &paletteChanged);
    }
}

// The desktop's answer may have reached the program while the window was made, its event still
// queued behind the window's first frame: taken just before that frame (on the window's first
// expose or update request, before the scene is polished and synchronised), it colours it, the
// theme following it at once.
class TakeArrivedAnswerAtFirstFrame final : public QObject {
public:
    TakeArrivedAnswerAtFirstFrame(Appearance &appearance, QQuickWindow &window)
        : QObject(&window), m_appearance(&appearance), m_window(window)
    {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if ((type != QEvent::Expose && type != QEvent::UpdateRequest) || !m_window.isExposed())
            return false;
        m_window.removeEventFilter(this);
        deleteLater();
        if (m_appearance)
            m_appearance->takeArrivedAnswer();
        return false;
    }

private:
    QPointer<Appearance> m_appearance;
    QQuickWindow &m_window;
};

} // namespace

const Theme::Colours Theme::light = {
    .windowBackground = rgb(0.925f, 0.925f, 0.925f),
    .controlBackground = rgb(1, 1, 1),
    .primary = rgb(0, 0, 0, 0.85f),
    .secondary = rgb(0, 0, 0, 0.5f),
    .separator = rgb(0, 0, 0, 0.1f),
    .green = rgb(0.204f, 0.780f, 0.349f),
    .orange = rgb(1.0f, 0.584f, 0.0f),
    .red = rgb(1.0f, 0.231f, 0.188f),
    .blue = rgb(0.0f, 0.478f, 1.0f),
    .gray = rgb(0.557f, 0.557f, 0.576f),
    .buttonFace = rgb(1, 1, 1),
    .buttonFacePressed = rgb(0.878f, 0.878f, 0.878f),
    .alertBackground = rgb(0.96f, 0.96f, 0.96f),
    .frame = rgb(0, 0, 0, 0.18f),
};

const Theme::Colours Theme::dark = {
    .windowBackground = rgb(0.196f, 0.196f, 0.196f),
    .controlBackground = rgb(0.118f, 0.118f, 0.118f),
    .primary = rgb(1, 1, 1, 0.85f),
    .secondary = rgb(1, 1, 1, 0.55f),
    .separator = rgb(1, 1, 1, 0.1f),
    .green = rgb(0.188f, 0.820f, 0.345f),
    .orange = rgb(1.0f, 0.624f, 0.039f),
    .red = rgb(1.0f, 0.271f, 0.227f),
    .blue = rgb(0.039f, 0.518f, 1.0f),
    .gray = rgb(0.596f, 0.596f, 0.616f),
    .buttonFace = rgb(0.396f, 0.396f, 0.396f),
    .buttonFacePressed = rgb(0.471f, 0.471f, 0.471f),
    .alertBackground = rgb(0.235f, 0.235f, 0.235f),
    .frame = rgb(1, 1, 1, 0.15f),
};

Theme::Theme(QObject *parent) : QObject(parent)
{
    applyToToolkit();
}

void Theme::setDark(bool isDark)
{
    if (isDark == m_isDark)
        return;
    m_isDark = isDark;
    applyToToolkit();
    // The screens' bindings follow `changed` at once; the toolkit's parts must not wait for the
    // posted palette event, or a frame drawn first (the window's first, when the loop took the
    // desktop's answer just before its expose) shows them in the old colours beside the new.
    // A window takes the change by running QML code, which may open and dress another: the walk
    // goes over the windows dressed when the change came, not over the list that dressing changes.
    const QList<QPointer<QQuickWindow>> dressed = m_windows;
    for (const QPointer<QQuickWindow> &window : dressed) {
        if (window)
            tellPaletteChanged(*window);
    }
    emit changed();
}

void Theme::follow(Appearance &appearance)
{
    m_appearance = &appearance;
    setDark(appearance.isDark());
    connect(&appearance, &Appearance::isDarkChanged, this, &Theme::setDark);
}

QVariantMap Theme::styles() const
{
    auto style = [](int size, bool bold) { return QVariantMap{{"size", size}, {"bold", bold}}; };
    return {{"body", style(13, false)},
            {"headline", style(13, true)},
            {"subheadline", style(11, false)},
            {"caption", style(10, false)},
            {"title3", style(15, false)}};
}

QColor Theme::rgba(qreal red, qreal green, qreal blue, qreal alpha) const
{
    return QColor::fromRgbF(float(red), float(green), float(blue), float(alpha));
}

QColor Theme::atOpacity(const QColor &colour, qreal fraction) const
{
    QColor faded = colour;
    faded.setAlphaF(float(colour.alphaF() * fraction));
    return faded;
}

void Theme::applyToToolkit() const
{
    const Colours &c = colours();
    QPalette palette(c.buttonFace, c.windowBackground);
    const QColor text = over(c.primary, c.controlBackground);
    const QColor windowText = over(c.primary, c.windowBackground);
    palette.setColor(QPalette::WindowText, windowText);
    palette.setColor(QPalette::Base, c.controlBackground);
    palette.setColor(QPalette::AlternateBase, c.windowBackground);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::ButtonText, over(c.primary, c.buttonFace));
    palette.setColor(QPalette::ToolTipBase, c.alertBackground);
    palette.setColor(QPalette::ToolTipText, over(c.primary, c.alertBackground));
    palette.setColor(QPalette::PlaceholderText, over(c.secondary, c.controlBackground));
    palette.setColor(QPalette::Highlight, c.blue);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, c.blue);
    palette.setColor(QPalette::BrightText, Qt::white);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, over(c.secondary, c.windowBackground));
    // Styles that etch disabled text draw it again in Light one pixel lower: on a dark menu
    // that reads as a blurred double line, so there is no etch at all.
    palette.setColor(QPalette::Disabled, QPalette::Light, Qt::transparent);
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QApplication::setPalette(palette);
    else if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QGuiApplication::setPalette(palette);
}

void Theme::dress(QQuickWindow &window)
{
    m_windows.removeIf([](const QPointer<QQuickWindow> &each) { return each.isNull(); });
    m_windows.append(&window);
    tellPaletteChanged(window);
    if (m_appearance)
        new TakeArrivedAnswerAtFirstFrame(*m_appearance, window);
}

void Theme::install(QQmlEngine &engine)
{
    engine.setProperty(engineProperty, QVariant::fromValue(static_cast<QObject *>(this)));
}

void Theme::registerSingleton()
{
    qmlRegisterSingletonType<Theme>("Velquist.Views", 1, 0, "Theme", [](QQmlEngine *engine, QJSEngine *) -> QObject * {
        auto *theme = qobject_cast<Theme *>(engine->property(engineProperty).value<QObject *>());
        if (theme)
            QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
        return theme;
    });
}
