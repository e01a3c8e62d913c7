#pragma once
// What the IV plots' exports share: images encoded in memory (so a failure has a reason and leaves
// no half-written file), the SVG rendering of a plot, and the CSV number rules.

#include <QByteArray>
#include <QString>

class QCustomPlot;
class QImage;

// Encodes the image in `format` ("png", "jpg", ...); false with the writer's reason.
bool encode_image(const QImage& image, const QByteArray& format, QByteArray* out, QString* error);
// The plot at its on-screen size as an SVG document; false with a reason.
bool render_svg(QCustomPlot* plot, QByteArray* out, QString* error);
// Encodes and writes atomically; false with a reason.
bool save_image_file(const QString& path, const QImage& image, const QByteArray& format, QString* error);

// A reading in amperes as milliamperes: three decimals from 1 mA up (signed), otherwise six; a
// non-zero value below 0.001 mA in magnitude with six significant digits (72.55 pA: 0.0000000725500).
QString milliamp_text(double amperes);
