// The pulse test window as the main window opens it: the board handed in, its connection reports,
// the health check and a tree disconnect telling the window, and shutdown with the window open.

#include <QPushButton>
#include <QTimer>

#include "device_test_bench.h"
#include "devices/pulse_generator.h"
#include "platform/serial/serial_port.h"
#include "pulse_test_window/pulse_test_window.h"
#include "support/test_timeouts.h"

namespace {

// Runs the main window and its pulse test window against simulated boards on pseudo-terminals and
// checks that both agree on what is connected. A test serves a board, then either connects it from
// the main window, so that the device manager registers it, or has the pulse window open a board
// of its own. Both routes meet in connected_resources and in the run log, which most of the checks
// read. The log is cleared just before the action under test, so the expected lines come from that
// action alone.
class PulseWindowLinkTest : public DeviceWindowTest {
protected:
    QString serve_board()
    {
        // The server stays in the fixture's list, so the board keeps answering until its entry is
        // reset, as the hang-up test does on purpose.
        servers.push_back(std::make_unique<SimServer>(std::make_shared<SimPulseBoard>(), SimTransportKind::PTY));
        const QString port = servers.back()->pty_name();
        ports.append({port, "VorlanCom pulse board", QString()});
        return port;
    }
    // Read afresh on each call, because every opening replaces the window and a pointer kept from
    // before would go stale.
    PulseTestWindow* pulse_window() const { return window->_pulse_test_window.data(); }
    // Presses the main window's "🔄 刷新状态"; false when there is none.
    bool press_refresh() const
    {
        for (QPushButton* b : window->findChildren<QPushButton*>()) {
            if (b->text() == "🔄 刷新状态") {
                b->click();
                return true;
            }
        }
        return false;
    }
    // Null when the manager holds no device for the port, and also when it holds one of another
    // type. The test with the window's own board relies on the null.
    std::shared_ptr<PulseGenerator> registered(const QString& port) const
    {
        return std::dynamic_pointer_cast<PulseGenerator>(window->device_manager->get_serial_device(port));
    }
};

}  // namespace

TEST_F(PulseWindowLinkTest, OpenerWithoutABoardAndWithAConnectedOne)
{
    window->open_pulse_test();
    ASSERT_TRUE(pulse_window());
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(pulse_window()->pulse_gen, nullptr);
    EXPECT_FALSE(pulse_window()->_external_device);
    EXPECT_TRUE(pulse_window()->isVisible());
    EXPECT_FALSE(pulse_window()->isModal());
    EXPECT_EQ(pulse_window()->parent(), nullptr);
    EXPECT_FALSE(pulse_window()->windowIcon().isNull());
    // Kept only to compare addresses after the second opening; it is not dereferenced again.
    PulseTestWindow* first = pulse_window();

    const QString p = serve_board();
    scan();
    connect_keys({p});
    clear_log();
    window->open_pulse_test();
    ASSERT_NE(pulse_window(), first) << "every opening builds a new window";
    EXPECT_EQ(pulse_window()->pulse_gen, registered(p));
    EXPECT_EQ(pulse_window()->lbl_status->text(), "✓ 已连接");
    EXPECT_TRUE(pulse_window()->update_timer->isActive());
    EXPECT_TRUE(log_messages().isEmpty()) << "a connected board is adopted silently";
}

TEST_F(PulseWindowLinkTest, RegisteredBoardNotConnectedIsConnectedFromTheWindow)
{
    const QString p = serve_board();
    scan();
    connect_keys({p});
    // Disconnecting the device and removing its port by hand leaves a board that the manager still
    // knows but that nobody counts as connected.
    registered(p)->disconnect();
    window->connected_resources.remove(p);
    clear_log();

    window->open_pulse_test();
    ASSERT_TRUE(pulse_window());
    EXPECT_EQ(pulse_window()->lbl_status->text(), "未连接");
    // One button serves both directions: this click connects, and the later click on the same
    // button disconnects.
    pulse_window()->btn_connect->click();
    EXPECT_TRUE(registered(p)->connected);
    EXPECT_TRUE(window->connected_resources.contains(p));
    EXPECT_EQ(log_messages(), (QStringList{"脉冲板已连接: " + p, "状态已更新"}));

    // The window's own disconnect closes the shared port and takes the port out.
    clear_log();
    pulse_window()->btn_connect->click();
    EXPECT_FALSE(window->connected_resources.contains(p));
    // value(0) gives an empty string for an empty log, so a missing line fails the comparison
    // instead of reading out of range.
    EXPECT_EQ(log_messages().value(0), "脉冲板已断开: " + p);
}

TEST_F(PulseWindowLinkTest, PortClosedUnderTheWindowIsFoundByTheRefresh)
{
    const QString p = serve_board();
    scan();
    connect_keys({p});
    window->open_pulse_test();
    ASSERT_TRUE(pulse_window() && pulse_window()->update_timer->isActive());
    registered(p)->serial->close();   // the port goes away under both
    clear_log();

    ASSERT_TRUE(press_refresh());

    // The whole list is compared, so the order counts: the health check's finding first, then the
    // report of the disconnect, then two status lines.
    EXPECT_EQ(log_messages(), (QStringList{"检测到设备断开: " + p, "脉冲板已断开: " + p, "状态已更新", "状态已更新"}));
    EXPECT_EQ(pulse_window()->lbl_status->text(), "✗ 未连接");
    EXPECT_FALSE(pulse_window()->update_timer->isActive()) << "the poll stops";
    EXPECT_FALSE(window->connected_resources.contains(p));
}

TEST_F(PulseWindowLinkTest, ABoardOfTheWindowsOwnWhoseLineHungUpIsDroppedByTheRefresh)
{
    const QString p = serve_board();
    scan();
    window->open_pulse_test();
    ASSERT_TRUE(pulse_window());
    // findData gives -1 for a port that is not listed, which would leave nothing selected; the
    // assertion below stops the test in that case.
    pulse_window()->combo_port->setCurrentIndex(pulse_window()->combo_port->findData(p));
    ASSERT_GE(pulse_window()->combo_port->currentIndex(), 0);
    pulse_window()->btn_connect->click();
    ASSERT_TRUE(window->connected_resources.contains(p));
    ASSERT_EQ(registered(p), nullptr) << "the window's own board, not the manager's";
    // With the poll stopped the window cannot come across the loss by itself, so the refresh has
    // to be what finds it.
    pulse_window()->update_timer->stop();
    const auto line = pulse_window()->pulse_gen->serial;
    servers.back().reset();   // the board goes away; nothing is sent to it
    // The hang-up reaches this end of the line with a delay. Refreshing before the port reports it
    // could find the board still healthy.
    ASSERT_TRUE(wait_until([&] { return line->peer_closed(); }, REPLY_WAIT_MS));
    clear_log();

    ASSERT_TRUE(press_refresh());
    EXPECT_EQ(log_messages().value(0), "检测到设备断开: " + p) << log_messages().join(" | ").toStdString();
    EXPECT_FALSE(window->connected_resources.contains(p));
}

TEST_F(PulseWindowLinkTest, TreeDisconnectTellsTheWindow)
{
    const QString p = serve_board();
    scan();
    connect_keys({p});
    window->open_pulse_test();
    ASSERT_TRUE(pulse_window());
    clear_log();

    disconnect_keys({p});

    EXPECT_EQ(pulse_window()->lbl_status->text(), "✗ 未连接");
    EXPECT_EQ(pulse_window()->btn_connect->text(), "连接");
    EXPECT_FALSE(pulse_window()->update_timer->isActive());
    // The window keeps its generator object after the disconnect, and only the connected flag
    // drops, so reading through the pointer is still valid here.
    EXPECT_FALSE(pulse_window()->pulse_gen->connected);
    EXPECT_TRUE(log_messages().contains("脉冲板已断开: " + p));
    EXPECT_FALSE(window->connected_resources.contains(p));
}

TEST_F(PulseWindowLinkTest, ShutdownWithAnOwnBoardOpen)
{
    const QString p = serve_board();
    window->open_pulse_test();
    ASSERT_TRUE(pulse_window());
    pulse_window()->combo_port->setCurrentIndex(pulse_window()->combo_port->findData(p));
    pulse_window()->btn_connect->click();
    ASSERT_TRUE(pulse_window()->pulse_gen && pulse_window()->pulse_gen->connected);
    EXPECT_TRUE(window->connected_resources.contains(p));
    // This second reference keeps the generator alive once the window is gone; without it there
    // would be no object left to look at after the reset.
    const std::shared_ptr<PulseGenerator> own = pulse_window()->pulse_gen;

    window.reset();   // closes and deletes the tool windows first

    EXPECT_FALSE(own->serial) << "an own board is closed with its window";
}
