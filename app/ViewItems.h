#pragma once

// Drawing pieces the screens share that the toolkit's own items do not give on every renderer:
// a named symbol or picture from our icon set, tinted and optionally clipped, and a soft shadow.

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

class SystemImage : public QQuickPaintedItem {
    Q_OBJECT
    // A symbol of the icon set ("shield.fill") or a picture asset ("VelquistLogo").
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    // Symbols are drawn in this colour; an invalid colour keeps the picture's own colours.
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    // Corners of the clip; a negative radius draws unclipped.
    Q_PROPERTY(qreal clipRadius READ clipRadius WRITE setClipRadius NOTIFY clipRadiusChanged)
    Q_PROPERTY(bool found READ found NOTIFY nameChanged)
public:
    explicit SystemImage(QQuickItem *parent = nullptr);

    QString name() const { return m_name; }
    void setName(const QString &name);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    qreal clipRadius() const { return m_clipRadius; }
    void setClipRadius(qreal radius);
    bool found() const;

    void paint(QPainter *painter) override;

    // Where the file of a symbol or picture lives in the application's resources.
    static QString resourcePath(const QString &name);
    // The symbol or picture drawn at `size` pixels, tinted when `color` is valid.
    static QImage render(const QString &name, QSize size, const QColor &color = QColor());

signals:
    void nameChanged();
    void colorChanged();
    void clipRadiusChanged();

private:
    QString m_name;
    QColor m_color;
    qreal m_clipRadius = -1;
};

// The shadow of a rounded rectangle: `color` blurred by `radius`, moved by `offsetX`/`offsetY`. The
// item reaches `margin` beyond the card on every side (see margin()), so the blur has room.
class BoxShadow : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QColor color MEMBER m_color NOTIFY changed)
    Q_PROPERTY(qreal radius MEMBER m_radius NOTIFY changed)
    Q_PROPERTY(qreal offsetX MEMBER m_offsetX NOTIFY changed)
    Q_PROPERTY(qreal offsetY MEMBER m_offsetY NOTIFY changed)
    Q_PROPERTY(qreal cornerRadius MEMBER m_cornerRadius NOTIFY changed)
public:
    explicit BoxShadow(QQuickItem *parent = nullptr);
    void paint(QPainter *painter) override;

    // How far the item reaches beyond the card it belongs to.
    Q_INVOKABLE qreal margin() const;

signals:
    void changed();

private:
    QColor m_color = QColor(0, 0, 0, 38);
    qreal m_radius = 8;
    qreal m_offsetX = 0;
    qreal m_offsetY = 4;
    qreal m_cornerRadius = 0;
};

// Makes the drawing pieces known to QML as module "Velquist.Views".
void registerViewItems();
