#pragma once

// The windows' shared look: the platform's named colours in the light or the dark appearance, the
// text styles and the accent gradient. The screens read it as the QML singleton "Theme"; the
// toolkit's own parts (menus, the command strip, tool tips, scroll bars, the About panel) get the
// same appearance through the application palette, so that nothing stays light in a dark frame.

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

class Appearance;
class QQmlEngine;
class QQuickWindow;

class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDark READ isDark NOTIFY changed)
    Q_PROPERTY(QColor windowBackground READ windowBackground NOTIFY changed)
    Q_PROPERTY(QColor controlBackground READ controlBackground NOTIFY changed)
    Q_PROPERTY(QColor primary READ primary NOTIFY changed)
    Q_PROPERTY(QColor secondary READ secondary NOTIFY changed)
    Q_PROPERTY(QColor separator READ separator NOTIFY changed)
    Q_PROPERTY(QColor green READ green NOTIFY changed)
    Q_PROPERTY(QColor orange READ orange NOTIFY changed)
    Q_PROPERTY(QColor red READ red NOTIFY changed)
    Q_PROPERTY(QColor blue READ blue NOTIFY changed)
    Q_PROPERTY(QColor gray READ gray NOTIFY changed)
    // Our own controls: the bordered button's face, an alert's panel and thin frames.
    Q_PROPERTY(QColor buttonFace READ buttonFace NOTIFY changed)
    Q_PROPERTY(QColor buttonFacePressed READ buttonFacePressed NOTIFY changed)
    Q_PROPERTY(QColor alertBackground READ alertBackground NOTIFY changed)
    Q_PROPERTY(QColor frame READ frame NOTIFY changed)
    // Fixed in both appearances.
    Q_PROPERTY(QColor white READ white CONSTANT)
    Q_PROPERTY(QColor black READ black CONSTANT)
    Q_PROPERTY(QColor gradientStart READ gradientStart CONSTANT)
    Q_PROPERTY(QColor gradientEnd READ gradientEnd CONSTANT)
    // The toolkit's defaults where the screens give no number.
    Q_PROPERTY(int defaultPadding READ defaultPadding CONSTANT)
    Q_PROPERTY(int defaultSpacing READ defaultSpacing CONSTANT)
    // Text styles by name ("body", "headline", ...): {size, bold}.
    Q_PROPERTY(QVariantMap styles READ styles CONSTANT)

public:
    struct Colours {
        QColor windowBackground, controlBackground, primary, secondary, separator;
        QColor green, orange, red, blue, gray;
        QColor buttonFace, buttonFacePressed, alertBackground, frame;
    };
    static const Colours light;
    static const Colours dark;

    // Starts light and sets the application palette to match.
    explicit Theme(QObject *parent = nullptr);

    bool isDark() const { return m_isDark; }
    void setDark(bool isDark);
    // Takes the desktop's appearance now and whenever it changes.
    void follow(Appearance &appearance);
    const Colours &colours() const { return m_isDark ? dark : light; }

    QColor windowBackground() const { return colours().windowBackground; }
    QColor controlBackground() const { return colours().controlBackground; }
    QColor primary() const { return colours().primary; }
    QColor secondary() const { return colours().secondary; }
    QColor separator() const { return colours().separator; }
    QColor green() const { return colours().green; }
    QColor orange() const { return colours().orange; }
    QColor red() const { return colours().red; }
    QColor blue() const { return colours().blue; }
    QColor gray() const { return colours().gray; }
    QColor buttonFace() const { return colours().buttonFace; }
    QColor buttonFacePressed() const { return colours().buttonFacePressed; }
    QColor alertBackground() const { return colours().alertBackground; }
    QColor frame() const { return colours().frame; }
    QColor white() const { return Qt::white; }
    QColor black() const { return Qt::black; }
    QColor gradientStart() const { return QColor::fromRgbF(0.2f, 0.5f, 0.9f); }
    QColor gradientEnd() const { return QColor::fromRgbF(0.3f, 0.6f, 1.0f); }
    int defaultPadding() const { return 16; }
    int defaultSpacing() const { return 8; }
    QVariantMap styles() const;

    Q_INVOKABLE QColor rgba(qreal red, qreal green, qreal blue, qreal alpha = 1) const;
    // A colour at a fraction of its own opacity ("secondary at 30 %").
    Q_INVOKABLE QColor atOpacity(const QColor &colour, qreal fraction) const;

    // Gives a window made after the toolkit got its colours (and the windows made with it, such
    // as its About panel) those colours: a window learns of the application palette only when it
    // changes, so one made later would draw its toolkit parts in the platform's light colours.
    // Its first frame also takes the followed desktop's answer when that has come by then, and
    // every later change of the theme reaches its toolkit parts before its next frame.
    void dress(QQuickWindow &window);

    // The engine's screens read this theme as "Theme" of "Velquist.Views".
    void install(QQmlEngine &engine);
    static void registerSingleton();

signals:
    void changed();

private:
    void applyToToolkit() const;

    bool m_isDark = false;
    QPointer<Appearance> m_appearance;
    // The dressed windows; those gone since are dropped as the next one comes.
    QList<QPointer<QQuickWindow>> m_windows;
};
