/*
 * Builds image and SVG exports completely in memory and formats currents as milliampere text.
 * save_image_file hands bytes to the atomic writer only after encoding has succeeded.
 */
#include "iv_test_window/plot_export.h"

#include "common/number_text.h"
#include "common/save_file.h"

#include <qcustomplot.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QSvgGenerator>

#include <cmath>

bool encode_image(const QImage& image, const QByteArray& format, QByteArray* out, QString* error)
{
    if (image.isNull()) {
        *error = QStringLiteral("图像为空");
        return false;
    }
    QBuffer buffer(out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image)) {
        *error = writer.errorString();
        return false;
    }
    return true;
}

bool render_svg(QCustomPlot* plot, QByteArray* out, QString* error)
{
    const int w = plot->width();
    const int h = plot->height();
    if (w <= 0 || h <= 0) {
        *error = QStringLiteral("绘图区大小无效");
        return false;
    }
    QBuffer buffer(out);
    buffer.open(QIODevice::WriteOnly);
    QSvgGenerator generator;
    generator.setOutputDevice(&buffer);
    generator.setSize(QSize(w, h));
    generator.setViewBox(QRect(0, 0, w, h));
    QCPPainter painter;
    if (!painter.begin(&generator)) {
        *error = QStringLiteral("无法创建SVG");
        return false;
    }
    // Each setMode call adds one flag, so both stay set. pmVectorized also makes ThinnedCurve
    // leave its thinning out.
    painter.setMode(QCPPainter::pmVectorized);
    painter.setMode(QCPPainter::pmNoCaching);
    plot->toPainter(&painter, w, h);
    // The generator writes the document out when the painter ends, so the test for empty output
    // has to come after this.
    painter.end();
    if (out->isEmpty()) {
        *error = QStringLiteral("SVG内容为空");
        return false;
    }
    return true;
}

bool save_image_file(const QString& path, const QImage& image, const QByteArray& format, QString* error)
{
    QByteArray bytes;
    return encode_image(image, format, &bytes, error) && save_file_atomically(path, bytes, error);
}

QString milliamp_text(double amperes)
{
    // For 72.55 pA, m is 7.255e-8 and its log10 floors to -8, so 5 + 8 = 13 decimals are written.
    const double m = amperes * 1000;
    // Six decimals would write pA and nA readings as zero: below 1 µA keep six significant digits.
    if (m != 0 && std::fabs(m) < 0.001)
        return format_fixed(m, 5 - static_cast<int>(std::floor(std::log10(std::fabs(m)))));
    // The comparison keeps the sign: 5 mA gives 5.000, but -5 mA gives -5.000000.
    return format_fixed(m, m >= 1 ? 3 : 6);
}
