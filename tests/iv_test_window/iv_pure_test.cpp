// The IV view's pure rules: SI-prefix text, segment distance, axis scale, point estimate, log
// line, per-column thinning.

#include <QImage>
#include <QString>

#include <qcustomplot.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/number_text.h"
#include "iv_test_window/iv_test_window.h"
#include "iv_test_window/plot_axes.h"
#include "iv_test_window/plot_export.h"
#include "iv_test_window/thinned_curve.h"

namespace {

TEST(FormatAutoUnit, WorkedTableZeroDecimalsAndNaN)
{
    // The prefix is chosen before rounding, so 999.9999996 prints as 1000.000000 A and not as 1
    // kA. Below the pico range the prefix stays p, as 1e-15 shows; beyond giga the text turns to
    // exponent form without a prefix. The value 1e-6 still counts as nano, while 0.001 already
    // counts as milli.
    const struct {
        double value;
        int decimals;
        const char* text;
        const char* unit;
    } cases[] = {
        {0, 6, "0.000000", "A"},
        {1e-15, 6, "0.001000", "pA"},
        {1e-9, 6, "1.000000", "nA"},
        {1e-6, 6, "1000.000000", "nA"},
        {1.2e-6, 6, "1.200000", "μA"},
        {0.001, 6, "1.000000", "mA"},
        {0.0025, 6, "2.500000", "mA"},
        {-0.0025, 6, "-2.500000", "mA"},
        {-0.5, 6, "-500.000000", "mA"},
        {1, 6, "1.000000", "A"},
        {999.9999996, 6, "1000.000000", "A"},
        {1000, 6, "1.000000", "kA"},
        {12345678.9, 6, "12.345679", "MA"},
        {2.5e9, 6, "2.500000", "GA"},
        {1.5e12, 6, "1.500000e+12", "A"},
        {0, 0, "0.", "A"},
        {0.5, 0, "500", "mA"},
        {-1e-19, 6, "-0.000000", "pA"},
        {std::numeric_limits<double>::quiet_NaN(), 6, "nan", "A"},
    };
    for (const auto& c : cases) {
        const auto got = format_auto_unit(c.value, QStringLiteral("A"), c.decimals);
        EXPECT_EQ(got.first, QString::fromUtf8(c.text)) << c.value;
        EXPECT_EQ(got.second, QString::fromUtf8(c.unit)) << c.value;
    }
    EXPECT_EQ(format_auto_unit(0.0025, QString()).second, "m");
    // Pins the Greek letter mu, U+03BC. The micro sign U+00B5 looks the same but would not compare
    // equal.
    EXPECT_EQ(format_auto_unit(1.2e-6, "A").second.at(0).unicode(), 0x03BC);
}

TEST(MilliampText, SmallCurrentsKeepSixSignificantDigits)
{
    // Worked example for the smallest range: 5.4e-9 A is 5.4e-6 mA, whose log10 is about -5.27 and
    // rounds down to -6. That gives 5 + 6 = 11 decimals, so 0.00000540000 with the six digits
    // 540000.
    const struct {
        double amperes;
        const char* text;
    } cases[] = {
        // As ever: three decimals from 1 mA up, six below (zero and negatives included).
        {0.0025, "2.500"},
        {0.0005, "0.500000"},
        {0.001, "1.000"},
        {-0.0025, "-2.500000"},
        {0.0, "0.000000"},
        {-0.0, "-0.000000"},
        {1e-6, "0.001000"},  // exactly 0.001 mA: not below it
        // Below 0.001 mA in magnitude: 5 - floor(log10 |m|) decimals.
        {9.99e-7, "0.000999000"},
        {1e-7, "0.000100000"},
        {5.4e-9, "0.00000540000"},
        {-5.4e-9, "-0.00000540000"},
        {7.255e-11, "0.0000000725500"},
        {1.5e-15, "0.00000000000150000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(milliamp_text(c.amperes), QString::fromLatin1(c.text)) << c.amperes;
    EXPECT_EQ(milliamp_text(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(PointToSegmentDist, Cases)
{
    // A segment of zero length has no direction to project on, so the result is the plain distance
    // to its point, the root of 25 + 25.
    EXPECT_NEAR(point_to_segment_dist(5, 5, 0, 0, 0, 0), std::sqrt(50.0), 1e-12);
    // Here and in the next case the foot of the perpendicular lies outside the segment, so the
    // nearer end counts: 3 across and 4 up give 5.
    EXPECT_DOUBLE_EQ(point_to_segment_dist(-3, 4, 0, 0, 10, 0), 5.0);
    EXPECT_DOUBLE_EQ(point_to_segment_dist(13, 4, 0, 0, 10, 0), 5.0);
    EXPECT_DOUBLE_EQ(point_to_segment_dist(5, 0, 0, 0, 10, 0), 0.0);
    EXPECT_DOUBLE_EQ(point_to_segment_dist(5, 3, 0, 0, 10, 0), 3.0);
}

TEST(AxisScale, FactorTable)
{
    // Each lower limit belongs to its range: 1000 is already k, 1 has no prefix and 0.001 is m.
    // The ends are closed, so 5e6 stays with k and 0 falls to p. Unlike format_auto_unit, 1e-6
    // gives μ here.
    const struct {
        double m;
        double factor;
        const char* prefix;
    } cases[] = {
        {5e6, 0.001, "k"}, {1000, 0.001, "k"}, {999.9, 1, ""}, {1, 1, ""}, {0.999, 1000, "m"}, {0.001, 1000, "m"},
        {0.0025, 1000, "m"}, {1e-6, 1e6, "μ"}, {5e-4, 1e6, "μ"}, {1e-9, 1e9, "n"}, {5e-7, 1e9, "n"},
        {1e-12, 1e12, "p"}, {0, 1e12, "p"},
    };
    for (const auto& c : cases) {
        const AxisScale s = axis_scale_for(c.m);
        EXPECT_EQ(s.factor, c.factor) << c.m;
        EXPECT_EQ(s.prefix, QString::fromUtf8(c.prefix)) << c.m;
    }
}

TEST(PointEstimate, CountsThePassesThatDoNotPassTheEnd)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The count is the number of whole steps that fit, plus one for the start: 0 to 5 by 0.2 is 25
    // steps and 26 passes, and 5 to 0 by -0.3 is 16 whole steps and 17 passes. No value comes back
    // for a zero step, for 4e-7, which is less than half a microvolt, for NaN, or for a count too
    // large for an int, such as 2e15.
    const struct {
        double vs, ve, vst;
        std::optional<int> passes;
    } cases[] = {
        {0, 5, 0.2, 26},
        {5, 0, -0.2, 26},
        {1, 1, 0.2, 1},
        {1, 1, -0.2, 1},
        // 0.3 / 0.1 is 2.9999999999999996 in binary: a float quotient would count 3.
        {0, 0.3, 0.1, 4},
        {0, 1, 0.01, 101},
        // 1 mV steps: whole microvolts, whatever ve + 0.001 rounds to.
        {0, 0.01, 0.001, 11},
        {29.99, 30, 0.001, 11},
        {0.01, 0, -0.001, 11},
        // Short of a whole step: the last pass before the end.
        {0, 0.9995, 0.5, 2},
        {5, 0, -0.3, 17},
        // Away from the end: no pass.
        {5, 0, 0.2, 0},
        {0, 5, -0.2, 0},
        {1.000001, 1, 0.5, 0},
        {0, 1, 0, std::nullopt},
        {0, 1, 4e-7, std::nullopt},
        {0, nan, 0.2, std::nullopt},
        {-1e9, 1e9, 1e-6, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.vs << " -> " << c.ve << " by " << c.vst);
        EXPECT_EQ(estimate_points(c.vs, c.ve, c.vst), c.passes);
    }
}

TEST(IVLogLine, ColoursAndTheMessageAsText)
{
    // Markup characters in the message are escaped, so a text such as <b>x</b> shows up literally
    // in the log and cannot change its formatting.
    EXPECT_EQ(iv_log_line_html("12:00:00", "<b>x</b> & \"y\"", "INFO"),
              "<span style=\"color:#888\">[12:00:00]</span> <span style=\"color:#4fc3f7\">"
              "&lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;</span>");
    // Level names are matched with their case: "info" is not INFO and gets the default colour, as
    // does an empty level.
    const struct {
        const char* level;
        const char* color;
    } cases[] = {{"SUCCESS", "#81c784"}, {"WARNING", "#ffb74d"}, {"ERROR", "#e57373"}, {"info", "#d4d4d4"}, {"", "#d4d4d4"}};
    for (const auto& c : cases)
        EXPECT_TRUE(iv_log_line_html("t", "m", c.level).contains(QStringLiteral("color:") + c.color)) << c.level;
}

TEST(ThinnedCurve, KeepsFirstExtremesAndLastPerColumnInPathOrder)
{
    // A column is the whole part of x. Column 10 holds five points: 5 is the first, 9 the highest,
    // 1 the lowest and 6 the last, so only 4 is dropped. The order along the path is kept, which
    // preserves the vertical strokes.
    const QVector<QPointF> in = {{10.1, 5}, {10.2, 9}, {10.3, 1}, {10.4, 4}, {10.9, 6},  // one column
                                 {11.0, 3}, {12.5, 2}, {12.6, 2}};
    const QVector<QPointF> out = ThinnedCurve::thin_columns(in);
    const QVector<QPointF> want = {{10.1, 5}, {10.2, 9}, {10.3, 1}, {10.9, 6}, {11.0, 3}, {12.5, 2}, {12.6, 2}};
    EXPECT_EQ(out, want);
    // A gap stays a gap.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Both real points lie in column 1, yet the NaN between them must neither be dropped nor let
    // them be joined.
    const QVector<QPointF> gap = ThinnedCurve::thin_columns({{1.1, 1}, {nan, nan}, {1.2, 2}});
    ASSERT_EQ(gap.size(), 3);
    EXPECT_TRUE(std::isnan(gap[1].x()));
    // Columns left of zero: -0.5 and -0.2 share column -1, 0.0 starts the next; a run whose
    // first point is its lowest and last its highest keeps just those two.
    EXPECT_EQ(ThinnedCurve::thin_columns({{-0.5, 1}, {-0.2, 3}, {-0.1, 2}, {0.0, 5}, {0.5, 6}, {0.7, 7}}),
              QVector<QPointF>({{-0.5, 1}, {-0.2, 3}, {-0.1, 2}, {0.0, 5}, {0.7, 7}}));
}

// The thinning applied to QCPCurve's own clipped line, as the curve drew before it mapped its
// points itself.
class ReferenceThinnedCurve : public QCPCurve {
public:
    using QCPCurve::QCPCurve;

protected:
    void drawCurveLine(QCPPainter* painter, const QVector<QPointF>& lines) const override
    {
        // Vector output such as PDF keeps every point, as do lines of fewer than 8 points.
        // Otherwise the points arrive here already clipped and in pixels, which is what thinning
        // by column needs.
        if (painter->modes().testFlag(QCPPainter::pmVectorized) || lines.size() < 8)
            QCPCurve::drawCurveLine(painter, lines);
        else
            QCPCurve::drawCurveLine(painter, ThinnedCurve::thin_columns(lines));
    }
};

// The two records drawn: a diode's knee with a noisy, clamped tail and a spike, and a dense
// sawtooth whose teeth leave the zoomed view on every side.
enum class Record { KNEE, SAWTOOTH };

// The maker is a plain function pointer, so only lambdas without captures fit. The curve it
// creates belongs to the plot through its axes and is deleted with it; the returned image does not
// depend on the plot.
QImage render(QCPCurve* (*make)(QCustomPlot*), Record record, const QCPRange& x, const QCPRange& y)
{
    QCustomPlot plot;
    plot.resize(640, 420);
    plot.setPlottingHint(QCP::phFastPolylines, true);
    QCPCurve* c = make(&plot);
    c->setPen(QPen(QColor(QStringLiteral("#2e86c1")), 2.5));
    QVector<double> t, k, v;
    // The 200000 sawtooth points form about 200 teeth of 997 points over x from 0 to 5. A view 0.1
    // wide thus holds some 4000 points, or four teeth, and leaves the rest outside.
    const int n = record == Record::KNEE ? 20000 : 200000;
    for (int i = 0; i < n; ++i) {
        t << i;
        k << 5.0 * i / (n - 1);
        // The exponential reaches its clamp of 0.02 near k = 1.1; after that only the 1 % ripple
        // remains. The spike at i = 12345 sits at k of about 3.09 and lifts the line to about
        // 0.03, still inside the full view's top of 0.033.
        if (record == Record::KNEE)
            v << std::min(0.02, 1e-12 * std::exp(k.last() / 0.0466)) * (1 + 0.01 * std::sin(i * 7.3)) + (i == 12345 ? 0.01 : 0.0);
        else
            v << 0.02 * (i % 997) / 996.0;
    }
    // The last argument tells QCustomPlot that the data is already sorted by t, so it skips
    // sorting; this holds because t is the loop index.
    c->setData(t, k, v, true);
    plot.xAxis->setRange(x);
    plot.yAxis->setRange(y);
    return plot.toPixmap(640, 420).toImage();
}

TEST(ThinnedCurve, DrawsTheSamePixelsAsThinningQCPCurvesOwnLine)
{
    const struct {
        const char* name;
        Record record;
        QCPRange x, y;
    } cases[] = {
        {"every point inside", Record::KNEE, {-0.5, 5.5}, {-0.003, 0.033}},
        {"zoomed in, clipped", Record::KNEE, {2.5, 4.0}, {0.001, 0.015}},
        // Most points lie outside the view: the curve's own mapping must leave them to the
        // library's clipping.
        {"dense sawtooth, zoomed in", Record::SAWTOOTH, {2.0, 2.1}, {0.005, 0.015}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage fast =
            render([](QCustomPlot* p) -> QCPCurve* { return new ThinnedCurve(p->xAxis, p->yAxis); }, c.record, c.x, c.y);
        const QImage reference = render(
            [](QCustomPlot* p) -> QCPCurve* { return new ReferenceThinnedCurve(p->xAxis, p->yAxis); }, c.record, c.x, c.y);
        // Two null images compare equal, so without this check a failed rendering could pass as a
        // match.
        ASSERT_FALSE(fast.isNull());
        EXPECT_TRUE(fast == reference);
    }
}

TEST(AxisMap, MapsToTheBitAsTheAxisDoes)
{
    QCustomPlot plot;
    plot.resize(700, 500);
    plot.xAxis->setRange(-0.37, 5.21);
    plot.yAxis->setRange(-2.5e-6, 3.3e-5);
    // The axes get their pixel rectangle from the layout, so one immediate replot has to run
    // before any coordinate is mapped.
    plot.replot(QCustomPlot::rpImmediateRefresh);
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "plain");
        plot.xAxis->setRangeReversed(reversed);
        plot.yAxis->setRangeReversed(reversed);
        for (const QCPAxis* axis : {plot.xAxis, plot.yAxis}) {
            const std::optional<AxisMap> m = AxisMap::of(axis);
            ASSERT_TRUE(m);
            const double lo = axis->range().lower;
            const double span = axis->range().size();
            // Fractions below 0 and above 1 check coordinates beyond both ends of the axis. The
            // comparison is exact, so the map has to round just as the axis does, not merely come
            // close.
            for (double f : {-0.3, 0.0, 1e-9, 0.1234567, 0.5, 0.999999, 1.0, 1.7}) {
                const double coord = lo + f * span;
                EXPECT_EQ(m->to_pixel(coord), axis->coordToPixel(coord)) << f;
            }
            for (double px : {-12.0, 0.0, 37.5, 123.0, 480.25, 699.0, 1000.0})
                EXPECT_EQ(m->to_coord(px), axis->pixelToCoord(px)) << px;
        }
    }
    // A logarithmic axis yields no map, so callers must be ready for an empty result and need
    // another way to map.
    plot.xAxis->setScaleType(QCPAxis::stLogarithmic);
    EXPECT_FALSE(AxisMap::of(plot.xAxis));
}

}  // namespace
