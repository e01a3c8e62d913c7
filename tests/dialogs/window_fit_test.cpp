// Sizing a tool window for the screen it opens on.

#include <gtest/gtest.h>

#include "dialogs/window_fit.h"

TEST(WindowFit, AWindowCutInOneDirectionMakesRoomForTheScrollBarInTheOther)
{
    // Only too tall: 14 px wider, so the vertical bar leaves the designed width to the content.
    EXPECT_EQ(fit_window({960, 1100}, {960, 1200}, std::nullopt, {0, 0, 1366, 740}, 14).size, QSize(974, 740));
    // Cut both ways: the area is all there is.
    EXPECT_EQ(fit_window({1400, 1050}, {1500, 1050}, std::nullopt, {0, 0, 1366, 740}, 14).size, QSize(1366, 740));
    // Not cut: nothing added.
    EXPECT_EQ(fit_window({1200, 800}, {1400, 900}, std::nullopt, {0, 0, 1920, 1160}, 14).size, QSize(1400, 900));
}

TEST(WindowFit, DesignedSizesHoldOnALargeAreaAndAreBoundedOnASmallOne)
{
    const struct {
        const char* name;
        QSize minimum, size;
        std::optional<QPoint> position;
        QRect available;
        QSize want_minimum, want_size;
        std::optional<QPoint> want_position;
    } cases[] = {
        {"IV window, large", {1400, 1050}, {1500, 1050}, std::nullopt, {0, 0, 1920, 1160}, {1400, 1050}, {1500, 1050}, std::nullopt},
        {"IV window, laptop", {1400, 1050}, {1500, 1050}, std::nullopt, {0, 0, 1366, 740}, {1366, 740}, {1366, 740}, std::nullopt},
        {"field window, large", {1200, 900}, {1580, 1280}, QPoint(100, 50), {0, 0, 2560, 1400}, {1200, 900}, {1580, 1280}, QPoint(100, 50)},
        // Clipped into the area: moved up and left as far as it must, no farther.
        {"field window, 1920x1200", {1200, 900}, {1580, 1280}, QPoint(100, 50), {0, 0, 1920, 1170}, {1200, 900}, {1580, 1170}, QPoint(100, 0)},
        {"field window, small", {1200, 900}, {1580, 1280}, QPoint(100, 50), {0, 0, 800, 600}, {800, 600}, {800, 600}, QPoint(0, 0)},
        {"area not at the origin", {1200, 900}, {1580, 1280}, QPoint(100, 50), {1920, 30, 1024, 738}, {1024, 738}, {1024, 738}, QPoint(1920, 30)},
        {"pulse window, only too tall", {960, 1100}, {960, 1200}, std::nullopt, {0, 0, 1920, 1160}, {960, 1100}, {960, 1160}, std::nullopt},
        {"composite window, 800x600", {1200, 800}, {1400, 900}, std::nullopt, {0, 0, 800, 600}, {800, 600}, {800, 600}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowFit fit = fit_window(c.minimum, c.size, c.position, c.available);
        EXPECT_EQ(fit.minimum, c.want_minimum);
        EXPECT_EQ(fit.size, c.want_size);
        EXPECT_EQ(fit.position, c.want_position);
        if (fit.position) {
            EXPECT_TRUE(c.available.contains(QRect(*fit.position, fit.size)));
        }
    }
}
