// The oscilloscope panel's frame over the simulated scopes.
#include <QTimer>

#include "scope_panel_test_support.h"

TEST(ScopePanelFrame, BuildsWithAndWithoutADriver)
{
    OscilloscopePanel bare(nullptr);
    EXPECT_FALSE(bare.timer->isActive());
    ScopePanelBench rig(QStringLiteral("TEKTRONIX"));
    auto panel = rig.make_panel();
    EXPECT_EQ(panel->_refresh_interval, 2000);
}
