/*
 * Draws tinted SVG symbols and blurred rounded-rectangle shadows in software, as QML items that
 * repaint when their properties change. SystemImage turns its name into a resource path, renders
 * the drawing at the window's pixel density and clips it while painting. BoxShadow paints a
 * rounded shape into an image, blurs only its alpha and fills the result with the shadow colour.
 * registerViewItems() makes both available to QML and has to run before a screen that imports the
 * module is loaded.
 */
#include "app/ViewItems.h"

#include "app/Theme.h"
#include "app/ViewTexts.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QtQml>

#include <algorithm>
#include <cmath>
#include <vector>

SystemImage::SystemImage(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    // The setters only emit; these connections turn a change into a repaint. update() merely
    // schedules one, so several changes before the next frame cost a single paint.
    connect(this, &SystemImage::nameChanged, this, [this] { update(); });
    connect(this, &SystemImage::colorChanged, this, [this] { update(); });
    connect(this, &SystemImage::clipRadiusChanged, this, [this] { update(); });
}

void SystemImage::setName(const QString &name)
{
    // An unchanged value emits nothing, so a binding that is evaluated again causes no repaint.
    // The other two setters keep the same rule.
    if (name == m_name)
        return;
    m_name = name;
    emit nameChanged();
}

void SystemImage::setColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    emit colorChanged();
}

void SystemImage::setClipRadius(qreal radius)
{
    if (radius == m_clipRadius)
        return;
    m_clipRadius = radius;
    emit clipRadiusChanged();
}

bool SystemImage::found() const
{
    // Checks only that the file exists. A file that is not valid SVG counts as found, although
    // render() returns a null image for it.
    return QFile::exists(resourcePath(m_name));
}

QString SystemImage::resourcePath(const QString &name)
{
    return QStringLiteral(":/Velquist/icons/") + name + QStringLiteral(".svg");
}

QImage SystemImage::render(const QString &name, QSize size, const QColor &color)
{
    QSvgRenderer renderer(resourcePath(name));
    // The null image tells paint() to draw nothing; it also covers an item whose width or height
    // is still zero.
    if (!renderer.isValid() || size.isEmpty())
        return {};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keep the drawing's proportions, centred in the box.
    QSizeF drawn = renderer.defaultSize().scaled(size, Qt::KeepAspectRatio);
    // A 24 x 24 drawing in a 40 x 20 box is scaled to 20 x 20 and placed at (10, 0).
    renderer.render(&painter, QRectF(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2), drawn));
    if (color.isValid()) {
        // SourceIn replaces the colours but scales the fill by the alpha already drawn, so soft
        // edges survive and the background stays transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    return image;
}

void SystemImage::paint(QPainter *painter)
{
    const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Rounded up so that no fraction of a pixel is lost: 17 units at a ratio of 1.5 give 26
    // pixels. drawImage() below fits the image back into the item's own size.
    const QSize pixels(qCeil(width() * ratio), qCeil(height() * ratio));
    QImage image = render(m_name, pixels, m_color);
    if (image.isNull())
        return;
    image.setDevicePixelRatio(ratio);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    // A radius of zero still clips, to the plain rectangle.
    if (m_clipRadius >= 0) {
        QPainterPath clip;
        clip.addRoundedRect(QRectF(0, 0, width(), height()), m_clipRadius, m_clipRadius);
        painter->setClipPath(clip);
    }
    painter->drawImage(QRectF(0, 0, width(), height()), image);
}

namespace {

// One pass of a box blur over the alpha channel, along rows (horizontal) or columns.
void boxBlurPass(std::vector<float> &alpha, int width, int height, int radius, bool horizontal)
{
    // Results go to a second buffer because the running sum still has to subtract original values
    // of cells already passed.
    std::vector<float> out(alpha.size());
    const int lines = horizontal ? height : width;
    const int length = horizontal ? width : height;
    const float scale = 1.0f / float(2 * radius + 1);
    for (int line = 0; line < lines; ++line) {
        auto at = [&](int i) -> float & {
            return horizontal ? alpha[size_t(line) * width + i] : alpha[size_t(i) * width + line];
        };
        float sum = 0;
        // Sum for the first cell; cells beyond the edge count as zero, so the blur fades out
        // there.
        for (int i = -radius; i <= radius; ++i)
            sum += (i >= 0 && i < length) ? at(i) : 0.0f;
        for (int i = 0; i < length; ++i) {
            const size_t index = horizontal ? size_t(line) * width + i : size_t(i) * width + line;
            out[index] = sum * scale;
            // Slides the window by one cell instead of summing it afresh, so the cost does not
            // grow with the radius. With radius 2, moving from cell 5 to 6 drops cell 3 and adds
            // cell 8.
            const int leaving = i - radius;
            const int entering = i + radius + 1;
            if (leaving >= 0)
                sum -= at(leaving);
            if (entering < length)
                sum += at(entering);
        }
    }
    alpha.swap(out);
}

} // namespace

BoxShadow::BoxShadow(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    connect(this, &BoxShadow::changed, this, [this] { update(); });
}

qreal BoxShadow::margin() const
{
    // The larger offset is added on all sides, which keeps the shape centred apart from its shift.
    // The defaults give 8 + 2 + 4 = 14.
    return qCeil(m_radius) + 2 + qMax(qAbs(m_offsetX), qAbs(m_offsetY));
}

void BoxShadow::paint(QPainter *painter)
{
    const int w = qCeil(width());
    const int h = qCeil(height());
    const qreal inset = margin();
    // Once the margins are taken off, no room is left for the card. With a margin of 14, an item
    // of 228 x 128 leaves a shape of 200 x 100.
    if (w <= 2 * inset || h <= 2 * inset)
        return;
    QImage shape(w, h, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        // The inner block ends the painter before the image's pixels are read.
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(inset + m_offsetX, inset + m_offsetY, w - 2 * inset, h - 2 * inset),
                            m_cornerRadius, m_cornerRadius);
        p.fillPath(path, Qt::black);
    }
    std::vector<float> alpha(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(shape.constScanLine(y));
        for (int x = 0; x < w; ++x)
            alpha[size_t(y) * w + x] = qAlpha(row[x]) / 255.0f;
    }
    // Three box passes come close to a Gaussian of the same reach.
    const int box = std::max(1, int(std::lround(m_radius / 2)));
    // The default radius 8 gives a box of 4: each pass averages 9 cells, and three passes spread
    // an edge by up to 12 cells in each direction.
    for (int pass = 0; pass < 3; ++pass) {
        boxBlurPass(alpha, w, h, box, true);
        boxBlurPass(alpha, w, h, box, false);
    }
    QImage shadow(w, h, QImage::Format_ARGB32_Premultiplied);
    const float a = float(m_color.alphaF());
    for (int y = 0; y < h; ++y) {
        QRgb *row = reinterpret_cast<QRgb *>(shadow.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const float v = alpha[size_t(y) * w + x] * a;
            // The image format stores premultiplied colours, hence the conversion. A fully covered
            // pixel ends with the colour's own alpha, 38 by default.
            row[x] = qPremultiply(qRgba(m_color.red(), m_color.green(), m_color.blue(), int(std::lround(v * 255))));
        }
    }
    painter->drawImage(QPointF(0, 0), shadow);
}

void registerViewItems()
{
    // QML types are registered for the whole process, not per engine, so later calls have nothing
    // to do.
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    Theme::registerSingleton();
    qmlRegisterType<SystemImage>("Velquist.Views", 1, 0, "SystemImage");
    qmlRegisterType<BoxShadow>("Velquist.Views", 1, 0, "BoxShadow");
    qmlRegisterUncreatableMetaObject(ViewTexts::staticMetaObject, "Velquist.Views", 1, 0, "ViewTexts",
                                     QStringLiteral("only its enumerations are used"));
}
