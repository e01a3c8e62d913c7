// Draws the four program icons into the folder given as the only argument (run once by hand):
//   g++ -std=c++17 -fPIC scripts/draw_icons.cpp $(pkg-config --cflags --libs Qt5Gui) -o /tmp/draw_icons
//   QT_QPA_PLATFORM=offscreen /tmp/draw_icons resources/icons
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>

// Renders each icon with vector calls onto its own transparent 128 by 128 canvas and writes it out
// as an image file. main hands save_icon a file name and a lambda; save_icon owns the image and
// the painter, lends the painter to the lambda, then ends painting and saves. Within a lambda the
// order of calls is the stacking order, so a background tile comes first and the strokes go over
// it.
static void save_icon(const QString& dir, const QString& name, const std::function<void(QPainter&)>& draw)
{
    QImage img(128, 128, QImage::Format_ARGB32_Premultiplied);
    // A new QImage starts with undefined pixels, so without this fill the area around the drawing
    // would hold garbage.
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    // Painting ends before the save, so no painter is still active on the image when it is
    // written.
    p.end();
    img.save(QDir(dir).filePath(name));
}

static void tile(QPainter& p, const QColor& fill)
{
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    // Leaves a 4 pixel transparent margin on each side: 4 + 120 = 124 of 128.
    p.drawRoundedRect(QRectF(4, 4, 120, 120), 22, 22);
}

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");

    save_icon(dir, "app_icon.png", [](QPainter& p) {
        tile(p, QColor("#4A90D9"));
        p.setPen(QPen(Qt::white, 13, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(34, 34), QPointF(94, 34));
        p.drawLine(QPointF(64, 34), QPointF(64, 78));
        QPainterPath wave;
        wave.moveTo(18, 98);
        wave.lineTo(44, 98);
        wave.lineTo(52, 84);
        wave.lineTo(62, 110);
        wave.lineTo(70, 98);
        wave.lineTo(110, 98);
        p.setPen(QPen(QColor("#81c784"), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // tile() left its fill colour as the brush; without this reset the open path would be
        // filled as well as stroked.
        p.setBrush(Qt::NoBrush);
        p.drawPath(wave);
    });

    save_icon(dir, "iv_test.png", [](QPainter& p) {
        tile(p, Qt::white);
        p.setPen(QPen(QColor("#cccccc"), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(5, 5, 118, 118), 21, 21);
        p.setPen(QPen(QColor("#333333"), 5, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(24, 104), QPointF(108, 104));
        p.drawLine(QPointF(24, 104), QPointF(24, 20));
        QPainterPath curve;  // a diode's exponential characteristic
        for (int i = 0; i <= 80; ++i) {
            const double x = 26 + i;
            // Scales the exponential to run from 0 to 1, then flips it because y grows downward: i
            // = 0 gives y = 102, i = 40 about 96, i = 80 gives 24.
            const double y = 102 - 78 * (std::exp(i / 16.0) - 1) / (std::exp(5.0) - 1);
            if (i == 0)
                curve.moveTo(x, y);
            else
                curve.lineTo(x, y);
        }
        p.setPen(QPen(QColor("#e74c3c"), 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(curve);
    });

    save_icon(dir, "magnetic_field.png", [](QPainter& p) {
        // Horseshoe magnet: red and blue poles, grey tips.
        const QRectF arc(24, 18, 80, 80);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor("#e74c3c"), 22, Qt::SolidLine, Qt::FlatCap));
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // This is the upper left quarter, ending at (24, 58), where the straight leg takes over.
        p.drawArc(arc, 90 * 16, 90 * 16);
        p.drawLine(QPointF(24, 58), QPointF(24, 96));
        p.setPen(QPen(QColor("#2196F3"), 22, Qt::SolidLine, Qt::FlatCap));
        p.drawArc(arc, 0, 90 * 16);
        p.drawLine(QPointF(104, 58), QPointF(104, 96));
        p.setPen(Qt::NoPen);
        p.setBrush(QColor("#bdc3c7"));
        p.drawRect(QRectF(13, 96, 22, 18));
        p.drawRect(QRectF(93, 96, 22, 18));
    });

    save_icon(dir, "pulse.png", [](QPainter& p) {
        tile(p, QColor("#263238"));
        QPainterPath wave;
        wave.moveTo(14, 90);
        const double xs[] = {30, 54, 78, 102};
        bool high = false;
        for (double x : xs) {
            // Runs level to the edge at x; the second lineTo, after the flip, draws the vertical
            // edge. Four edges bring the wave back to low, so the closing segment at y = 90 is
            // flat.
            wave.lineTo(x, high ? 38 : 90);
            high = !high;
            wave.lineTo(x, high ? 38 : 90);
        }
        wave.lineTo(114, 90);
        p.setPen(QPen(QColor("#ffb74d"), 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(wave);
    });
    return 0;
}
