// The pulse test window against the simulated board on a pty: connection both ways, port list,
// apply and read-back, run control, the status poll, the bias switch, the pages' dead-time rule
// and the close paths. Message boxes go through the seam.

#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "support/reachable_buttons.h"
#include "support/typed_entry.h"
#include "support/wheel_event.h"
#include <QLayout>
#include <QScrollArea>
#include "common/failure_reason.h"
#include "devices/pulse_generator.h"
#include "dialogs/message_box.h"
#include "platform/serial/port_lister.h"
#include "platform/serial/serial_port.h"
#include "pulse_test_window/pulse_test_window.h"
#include "sim/sim.h"
#include "support/test_timeouts.h"

// GoogleTest finds PrintTo by argument-dependent lookup. QString lives in the global namespace, so
// this overload must stay out here and not move into the unnamed namespace below. With it, a
// failed comparison of QString or QStringList prints readable text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace {

// Each test gets a simulated board behind a pty, a port lister that offers that pty, and a message
// box handler that records requests instead of showing them. A test either calls open_own(), which
// connects through the window's own button, or builds the window itself to check the unconnected
// or handed-in cases. It then drives widgets and compares three views of the result: the window's
// log and labels, the frames the board received, and the window's _current_state.
class PulseWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Answering Ok at once keeps a modal box from blocking the test. The stored requests are
        // what a test checks afterwards.
        set_message_box_handler([this](const MessageBoxRequest& r) {
            boxes.append(r);
            return QMessageBox::Ok;
        });
        const QString pty = server->pty_name();
        // The lister reads the fixture's fields on every scan, so a test can change them between
        // two scans. Precedence is: lister_fails throws, a non-empty ports list is returned as it
        // stands, no_ports gives an empty list, and otherwise the simulator's pty is the single
        // entry.
        set_serial_port_lister([this, pty] {
            if (lister_fails)
                throw std::runtime_error("port listing failed");
            return ports.isEmpty() && !no_ports ? QList<SerialPortInfo>{{pty, "VorlanCom pulse board", ""}} : ports;
        });
    }
    void TearDown() override
    {
        // The window goes first, while the lister and the handler it may still call are in place.
        // Both lambdas capture this, so they must be unset before the fixture is destroyed.
        window.reset();
        set_serial_port_lister(nullptr);
        set_message_box_handler(nullptr);
    }

    // A window that opens its own board on the simulator's port.
    void open_own()
    {
        window = std::make_unique<PulseTestWindow>();
        window->show();
        window->btn_connect->click();
        // A failed ASSERT in a helper leaves only the helper, not the calling test. The log is
        // attached to the message because it holds the window's own account of the failed
        // connection.
        ASSERT_TRUE(window->pulse_gen && window->pulse_gen->connected) << log().join("|").toStdString();
        // Set once the driver exists, which is after the click. Tests with a silent board wait
        // this time out. Traffic and log are cleared last, so a test sees neither the connection's
        // frames nor its log lines.
        window->pulse_gen->_response_timeout_ms = with_room_ms(150);
        board->traffic().clear();
        window->log_text->clear();
    }

    // Returns the log lines without their bracketed prefix. The cut is at the first "] ", so a
    // message that itself starts with "[调试] " keeps that tag. An empty log gives an empty list, on
    // which first() and last() must not be called.
    QStringList log() const
    {
        QStringList out;
        for (const QString& line : window->log_text->toPlainText().split('\n', Qt::SkipEmptyParts))
            out << line.mid(line.indexOf("] ") + 2);
        return out;
    }
    std::vector<int> commands() const { return board->request_commands(); }
    // Returns the payload of the first recorded message with this command, or an empty array if
    // there is none. Byte 3 holds the command, and the payload lies between 6 leading and 4
    // trailing bytes, so an 8-byte payload sits in an 18-byte message. When a command is sent
    // twice in a test, clear the traffic in between or the older payload is returned. The quint8
    // cast keeps values from 0x80 up from comparing as negative.
    QByteArray payload_of(int cmd) const
    {
        for (const auto& e : board->traffic().entries())
            if (quint8(e.message.at(3)) == cmd)
                return e.message.mid(6, e.message.size() - 10);
        return {};
    }
    // Runs the event loop until the condition holds (bounded).
    bool wait_until(const std::function<bool()>& done, int timeout_ms = REPLY_WAIT_MS)
    {
        QElapsedTimer t;
        t.start();
        // The condition is tested before the time, so one that already holds succeeds even with a
        // timeout of 0. It is called repeatedly and may have side effects, such as polling the
        // board.
        while (!done()) {
            if (t.elapsed() > timeout_ms)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QTest::qWait(5);
        }
        return true;
    }
    // The board reports a completed run (not idle); traffic and log start afresh.
    void board_not_idle()
    {
        board->force_state(3, 10);
        // The window learns state 3 from this poll, not from force_state. The clearing has to
        // follow it, or the poll's own frame would be counted among the commands under test.
        poll();
        board->traffic().clear();
        window->log_text->clear();
    }
    // One poll now, as the timer would.
    void poll()
    {
        // QTimer::timeout is a private signal, so it is raised by name through the meta-object.
        // The direct connection means the poll has finished when this returns, and it works while
        // the timer is stopped.
        QMetaObject::invokeMethod(window->update_timer, "timeout", Qt::DirectConnection);
    }

    // The server shares the board with the fixture, so tests can set faults and read traffic while
    // it is being served. Members are destroyed in reverse order, which keeps board and server
    // alive longer than a window that is still there.
    std::shared_ptr<SimPulseBoard> board = std::make_shared<SimPulseBoard>();
    std::unique_ptr<SimServer> server = std::make_unique<SimServer>(board, SimTransportKind::PTY);
    std::unique_ptr<PulseTestWindow> window;
    QList<MessageBoxRequest> boxes;
    QList<SerialPortInfo> ports;
    // Needed because an empty ports list alone stands for the default entry, the simulator's pty.
    bool no_ports = false;
    bool lister_fails = false;
};

}  // namespace

TEST_F(PulseWindowTest, FrameAndStartStateOfBothPages)
{
    window = std::make_unique<PulseTestWindow>();
    EXPECT_EQ(window->windowTitle(), "脉冲发生器控制");
    EXPECT_EQ(window->windowFlags() & Qt::WindowType_Mask, Qt::Window);
    EXPECT_EQ(window->parent(), nullptr);
    const QWidget* content = window->findChild<QScrollArea*>("window_scroll")->widget();
    // The content takes the larger of 960 x 1100 and its layout's own minimum in each direction.
    // The window stays within 800 x 600 all the same, because the scroll area takes up the
    // difference.
    EXPECT_EQ(content->minimumSize(), QSize(960, 1100).expandedTo(content->layout()->minimumSize()));
    EXPECT_LE(window->minimumWidth(), 800);
    EXPECT_LE(window->minimumHeight(), 600);
    EXPECT_LE(window->height(), 600);
    EXPECT_EQ(window->tab_widget->tabText(0), "模式1: 连续PWM输出");
    EXPECT_EQ(window->tab_widget->tabText(1), "模式2: 脉冲串输出");
    EXPECT_EQ(window->lbl_status->text(), "未连接");
    EXPECT_FALSE(window->update_timer->isActive());
    // The port scan writes a log line, but it runs on show, and this window is never shown.
    EXPECT_TRUE(window->log_text->toPlainText().isEmpty());

    // value() gives the quantity in the box's base unit whatever unit is displayed: Hz for the
    // frequency, ns for widths and dead times, us for the delay and interval.
    EXPECT_EQ(window->spin_freq->value(), 1000.0);
    EXPECT_EQ(window->spin_freq->combo_unit->currentText(), "Hz");
    EXPECT_EQ(window->spin_width->value(), 1000.0);
    EXPECT_EQ(window->spin_dead->value(), 100.0);
    EXPECT_EQ(window->spin_freq->spinbox->minimumWidth(), 145);
    EXPECT_EQ(window->combo_bias->currentText(), "0V 偏置");
    EXPECT_EQ(window->spin_count->value(), 10);
    EXPECT_EQ(window->spin_count->maximum(), 1000000000);
    EXPECT_EQ(window->spin_width2->combo_unit->currentText(), "ns");
    EXPECT_EQ(window->spin_width2->value(), 10000.0);
    EXPECT_EQ(window->spin_delay->value(), 0.0);
    EXPECT_EQ(window->spin_interval->value(), 1000.0);
    // The rule would give 1000 here: a tenth of the 10000 ns width, which is shorter than the 1000
    // us interval. A value of 100 therefore shows that filling the boxes did not trigger it.
    EXPECT_EQ(window->spin_dead2->value(), 100.0) << "no dead-time rule ran while building";
    EXPECT_EQ(window->lbl_burst_count->text(), "0");
    EXPECT_EQ(window->lbl_target_count->text(), "10");
    for (QPushButton* b : {window->btn_apply1, window->btn_read1, window->btn_start1, window->btn_stop1,
                           window->btn_pause_resume1, window->btn_apply2, window->btn_read2, window->btn_start2,
                           window->btn_stop2})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    // In a QDialog, Enter typed in a box presses an auto-default button. Here that could send
    // parameters or start the output.
    for (QPushButton* b : window->findChildren<QPushButton*>()) {
        EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
        EXPECT_FALSE(b->isDefault());
    }
    EXPECT_TRUE(window->btn_bias_5v->isEnabled());
    EXPECT_EQ(window->btn_bias_5v_2->text(), "5V: 关");

    // Bias buttons without a board only warn.
    window->btn_bias_5v_2->click();
    EXPECT_EQ(log(), QStringList{"请先连接设备"});
    EXPECT_TRUE(window->log_text->toHtml().contains("#ffd54f", Qt::CaseInsensitive));
}

TEST_F(PulseWindowTest, OnASmallScreenEveryButtonOfBothPagesCanBeScrolledTo)
{
    window = std::make_unique<PulseTestWindow>();
    window->show();
    // Each page is made current before the check, since the buttons of a hidden tab page are not
    // on screen to be reached.
    for (int page : {0, 1}) {
        window->tab_widget->setCurrentIndex(page);
        EXPECT_EQ(unreachable_buttons(window.get()), QString()) << page;
    }
}

TEST_F(PulseWindowTest, PortEntries)
{
    ports = {{"/dev/ttyUSB0", "USB-SERIAL CH340 adapter with a long name", ""}, {"/dev/ttyS0", "", ""}};
    window = std::make_unique<PulseTestWindow>();
    window->show();
    ASSERT_EQ(window->combo_port->count(), 2);
    // The description is cut to 30 characters, which here ends after "with ". The full device path
    // travels in the item data, so connecting does not depend on the shortened label.
    EXPECT_EQ(window->combo_port->itemText(0), "/dev/ttyUSB0 - USB-SERIAL CH340 adapter with ");
    EXPECT_EQ(window->combo_port->itemData(0).toString(), "/dev/ttyUSB0");
    EXPECT_EQ(window->combo_port->itemText(1), "/dev/ttyS0 - ");
    EXPECT_EQ(log(), QStringList{"已扫描到 2 个串口"});

    ports.clear();
    no_ports = true;
    // Hiding and showing again triggers a new scan, which replaces the earlier entries and picks
    // up the changed lister fields.
    window->hide();
    window->show();
    ASSERT_EQ(window->combo_port->count(), 1);
    EXPECT_EQ(window->combo_port->itemText(0), "无可用串口");
    EXPECT_EQ(log().last(), "未检测到串口设备");
    // The single entry is a placeholder and not a port, so connecting must end in the message box
    // without creating a driver.
    window->btn_connect->click();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].title, "提示");
    EXPECT_EQ(boxes[0].text, "请选择端口");
    EXPECT_EQ(window->pulse_gen, nullptr);

    // An exception from the lister must not leave the show event. It becomes a log line with its
    // text, and the placeholder entry is refused on connect just like the one for an empty list.
    lister_fails = true;
    window->hide();
    window->show();
    EXPECT_EQ(window->combo_port->itemText(0), "扫描失败");
    EXPECT_EQ(log().last(), "刷新串口失败: port listing failed");
    window->btn_connect->click();
    EXPECT_EQ(boxes.size(), 2);
}

TEST_F(PulseWindowTest, OwnBoardConnectsDisconnectsAndClosesOnce)
{
    window = std::make_unique<PulseTestWindow>();
    QSignalSpy changed(window.get(), &PulseTestWindow::connection_changed);
    window->show();
    window->btn_connect->click();
    ASSERT_TRUE(window->pulse_gen);
    EXPECT_EQ(window->pulse_gen->port, server->pty_name());
    // mid(1) drops the scan line that show() wrote before the connection was attempted.
    EXPECT_EQ(log().mid(1), (QStringList{"正在连接 " + server->pty_name() + "...", "成功连接到 " + server->pty_name()}));
    EXPECT_EQ(window->lbl_status->text(), "✓ 已连接");
    EXPECT_EQ(window->btn_connect->text(), "断开");
    EXPECT_TRUE(window->btn_apply1->isEnabled());
    EXPECT_TRUE(window->btn_start2->isEnabled());
    EXPECT_FALSE(window->btn_stop1->isEnabled());
    EXPECT_EQ(window->update_timer->interval(), 200);
    EXPECT_TRUE(window->update_timer->isActive());
    ASSERT_EQ(changed.count(), 1);
    EXPECT_TRUE(changed.at(0).at(0).toBool());

    window->btn_connect->click();   // disconnect
    // Disconnecting releases the serial port but keeps the driver object, so pulse_gen can still
    // be dereferenced here.
    EXPECT_FALSE(window->pulse_gen->serial);
    EXPECT_EQ(window->lbl_status->text(), "✗ 未连接");
    EXPECT_FALSE(window->update_timer->isActive());
    EXPECT_EQ(log().last(), "已断开连接");
    ASSERT_EQ(changed.count(), 2);

    // Closing runs the disconnect again for an own board: reported once more.
    window->close();
    EXPECT_EQ(changed.count(), 3);
    EXPECT_FALSE(changed.at(2).at(0).toBool());
    EXPECT_FALSE(window->isVisible());

    // A failing open drops the new driver.
    ports = {{"/dev/does-not-exist-pulse", "gone", ""}};
    // The changed port list takes effect because the new window scans when it is shown. Its status
    // keeps the plain start text, without the cross that a real disconnect puts in front.
    auto second = std::make_unique<PulseTestWindow>();
    second->show();
    second->btn_connect->click();
    EXPECT_EQ(second->pulse_gen, nullptr);
    EXPECT_EQ(second->lbl_status->text(), "未连接");
}

TEST_F(PulseWindowTest, EscapeRunsTheCloseCleanUpSoANewWindowOpensThePort)
{
    open_own();
    QSignalSpy changed(window.get(), &PulseTestWindow::connection_changed);
    // In a QDialog, Escape goes through reject(), which sends no close event. The clean-up
    // therefore has to be reached on this path too: timer stopped, one signal, port released.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->update_timer->isActive());
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(window->pulse_gen->serial);

    // The first window still exists at this point, so the port must have been released by the
    // Escape itself and not by a destructor.
    auto next = std::make_unique<PulseTestWindow>();
    next->show();
    next->btn_connect->click();
    EXPECT_TRUE(next->pulse_gen && next->pulse_gen->connected);
}

TEST_F(PulseWindowTest, HandedInBoardBothWaysAndLeftUntouchedOnClose)
{
    auto board_driver = std::make_shared<PulseGenerator>(server->pty_name());
    ASSERT_TRUE(board_driver->connect());
    // The driver was connected by the caller, who keeps a share in it. For such a window, closing
    // must neither emit the signal nor touch the port, unlike closing a window that opened its own
    // board.
    window = std::make_unique<PulseTestWindow>(nullptr, board_driver, true);
    EXPECT_EQ(window->lbl_status->text(), "✓ 已连接");
    EXPECT_TRUE(window->update_timer->isActive()) << "polls from construction on";
    QSignalSpy changed(window.get(), &PulseTestWindow::connection_changed);
    window->close();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_TRUE(board_driver->connected);
    EXPECT_TRUE(board_driver->serial && board_driver->serial->is_open());

    // The main window reports it gone: the flag is cleared, the port left open.
    window = std::make_unique<PulseTestWindow>(nullptr, board_driver, true);
    QSignalSpy lost(window.get(), &PulseTestWindow::connection_changed);
    // Reporting a connection the window already has emits nothing. Only the change to false is
    // passed on, once and without a log line.
    window->on_connection_changed(true);
    EXPECT_EQ(lost.count(), 0);
    window->on_connection_changed(false);
    EXPECT_EQ(lost.count(), 1);
    EXPECT_FALSE(board_driver->connected);
    EXPECT_TRUE(board_driver->serial);
    EXPECT_EQ(window->lbl_status->text(), "✗ 未连接");
    EXPECT_TRUE(log().isEmpty());

    // Way 1 reconnects the handed-in driver whatever the port list shows.
    ports = {{"/dev/ttyS9", "other", ""}};
    window->show();
    window->btn_connect->click();
    // The flag comes back on the same driver object although the list offers only another port.
    // The signal count rises from 1 to 2.
    EXPECT_TRUE(board_driver->connected);
    EXPECT_EQ(window->pulse_gen, board_driver);
    EXPECT_EQ(log().last(), "已连接到脉冲发生器");
    EXPECT_EQ(lost.count(), 2);

    // The disconnect button closes the shared driver's port too.
    window->btn_connect->click();
    EXPECT_FALSE(board_driver->serial);
    EXPECT_FALSE(board_driver->connected);
}

TEST_F(PulseWindowTest, ApplyLogsAndTrafficInBothModes)
{
    open_own();
    window->spin_freq->setValue(100000);
    window->spin_width->setValue(1001);   // shown as 1.001 us
    window->spin_width->combo_unit->setCurrentIndex(1);
    window->spin_width->spinbox->setValue(1.001);
    // 1.001 us converts to just under 1001 ns in floating point. Plain truncation would send 1000,
    // while the log and the payload below expect 1001.
    ASSERT_EQ(window->spin_width->value(), 1000.9999999999999);
    // Set after the width and its unit, because a change to either recalculates the dead time and
    // would overwrite this value.
    window->spin_dead->setValue(100);
    window->btn_apply1->click();
    EXPECT_EQ(log(), (QStringList{"应用参数: 频率=100000.0Hz, 脉宽=1001ns, 死区=100ns", "参数已成功应用"}));
    // The order of the frames is part of the check, with 0x01 as the last one in both modes. The
    // burst adds 0x05, 0x06 and 0x04 just before it.
    EXPECT_EQ(commands(), (std::vector<int>{0x02, 0x03, 0x08, 0x07, 0x01}));
    // The width travels as 8 bytes, lowest first: E9 03 is 0x03E9, which is 1001.
    EXPECT_EQ(payload_of(0x03), QByteArray::fromHex("E903000000000000"));
    EXPECT_EQ(board->params().mode, 0);

    // Without this, payload_of(0x02) below would return the frequency sent for mode 1.
    board->traffic().clear();
    window->log_text->clear();
    window->tab_widget->setCurrentIndex(1);
    window->spin_width2->spinbox->setValue(12345.6);   // ns shown
    window->spin_count->setValue(25);
    window->spin_interval->setValue(200000);
    window->btn_apply2->click();
    // The fraction is dropped here: 12345.6 goes out as 12345. The conversion has to satisfy this
    // case and the 1001 ns case of mode 1 together.
    EXPECT_EQ(log(), (QStringList{"[调试] spin_width2.value()=12345.6 ns, spin_interval.value()=200000.0 us",
                                  "应用参数: 脉宽=12345ns (12.345us), 间隔=200000us, 个数=25", "参数已成功应用"}))
        << log().join("|").toStdString();
    EXPECT_EQ(commands(), (std::vector<int>{0x02, 0x03, 0x08, 0x07, 0x05, 0x06, 0x04, 0x01}));
    // These bytes are the 32-bit float 1000.0, lowest byte first. The 100000 Hz left on the first
    // page must not leak into the burst.
    EXPECT_EQ(payload_of(0x02), QByteArray::fromHex("00007A44")) << "a burst always sends 1000 Hz";
    EXPECT_EQ(window->lbl_target_count->text(), "25");

    // A refused width: the failure line names the driver's reason.
    window->log_text->clear();
    window->spin_width2->setValue(50);
    window->btn_apply2->click();
    EXPECT_EQ(log().last(), "参数设置失败: 脉宽超出范围: 50ns");
}

TEST_F(PulseWindowTest, AReasonWithMarkupCharactersIsLoggedWholeInItsLevelsColour)
{
    open_own();
    window->update_timer->stop();
    window->tab_widget->setCurrentIndex(1);
    // An interval beyond the board's 32-bit field: the driver's reason has "<" and "<=" in it.
    window->spin_interval->setValue(5e9);
    ASSERT_EQ(window->spin_interval->value(), 5e9);
    window->btn_apply2->click();
    ASSERT_FALSE(log().isEmpty());
    EXPECT_EQ(log().last(), "参数错误: 'I' format requires 0 <= number <= 4294967295");

    // Text that looks like markup is text too; the line's own frame keeps its colours.
    window->log_text->clear();
    window->log(QStringLiteral("<b>a</b> & <i>b"), QStringLiteral("ERROR"));
    window->log(QStringLiteral("next"), QStringLiteral("INFO"));
    EXPECT_EQ(log(), (QStringList{"<b>a</b> & <i>b", "next"}));
    const QString html = window->log_text->toHtml();
    // The message is escaped before it is put into the coloured line. Unescaped, "<b>" would turn
    // into formatting and everything after a bare "<" could vanish. The "<" that ends the expected
    // string is the start of the line's own closing tag.
    EXPECT_TRUE(html.contains(QLatin1String("color:#ff8a80;\">&lt;b&gt;a&lt;/b&gt; &amp; &lt;i&gt;b<"))) << html.toStdString();
    EXPECT_TRUE(html.contains(QLatin1String("color:#4fc3f7;\">next<"))) << html.toStdString();
    EXPECT_TRUE(html.contains(QLatin1String("color:#b0bec5;\">["))) << html.toStdString();
}

TEST_F(PulseWindowTest, ReadBackFillsTheShownTabOnly)
{
    open_own();
    SimPulseBoard::Params p;
    p.mode = 0;
    p.frequency = 1000.0f;
    p.pulse_width = 1000;
    p.dead_time = 500;   // not what the rule would give
    p.bias = 1;
    p.start_delay = 3;
    p.pulse_interval = 2000;
    p.pulse_count = 7;
    board->set_params_payload(SimPulseBoard::params_payload(p, 0));
    window->btn_read1->click();
    EXPECT_EQ(log(), (QStringList{"正在读取参数...", "[调试] 下位机返回: mode=0, pulse_width=1000ns, pulse_interval=2000us",
                                  "[调试] start_delay=3us, pulse_count=7", "参数已成功读取"}));
    // The rule would give 100, a tenth of the 1000 ns width. Filling the boxes from the board must
    // not run it, or the value read back would be replaced.
    EXPECT_EQ(window->spin_dead->value(), 500.0);
    EXPECT_EQ(window->combo_bias->currentIndex(), 1);
    EXPECT_EQ(window->btn_bias_5v->text(), "5V: 关");
    EXPECT_EQ(window->spin_count->value(), 10) << "the burst page is not filled from tab 0";

    window->tab_widget->setCurrentIndex(1);
    // The payload still carries mode 0, yet the burst page is filled: the shown tab decides, not
    // the mode that the board reports.
    window->btn_read2->click();
    EXPECT_EQ(window->spin_width2->value(), 1000.0);
    EXPECT_EQ(window->spin_dead2->value(), 500.0);
    EXPECT_EQ(window->spin_interval->value(), 2000.0);
    EXPECT_EQ(window->spin_delay->value(), 3.0);
    EXPECT_EQ(window->spin_count->value(), 7);
    EXPECT_EQ(window->lbl_target_count->text(), "7");

    // A board that does not answer and an answer that cannot be decoded end in different log
    // lines. The silent case waits for the response timeout, which open_own() sets.
    board->set_fault(Fault::SILENT);
    window->log_text->clear();
    window->btn_read2->click();
    EXPECT_EQ(log(), (QStringList{"正在读取参数...", "读取参数失败"}));
    board->set_fault(Fault::NONE);
    QByteArray bad = SimPulseBoard::params_payload(p, 0);
    // The first payload byte is the mode. 5 matches no PulseMode, and the conversion error is
    // caught and logged rather than leaving the click handler.
    bad[0] = 5;
    board->set_params_payload(bad);
    window->btn_read2->click();
    EXPECT_EQ(log().last(), "读取错误: 5 is not a valid PulseMode");
}

TEST_F(PulseWindowTest, ARefusedStartOrStopSaysSoWithTheBoardsReason)
{
    open_own();
    // A timed poll would write the board's state into _current_state and could hide what the click
    // itself left there.
    window->update_timer->stop();
    board->set_status_override(0x10, 2);   // START
    window->btn_start1->click();
    // The parameters before it are accepted; the override affects the START command alone. Its
    // status value 2 appears in the message as 0x2.
    EXPECT_EQ(log().last(), "启动失败: 命令执行失败，状态码: 0x2");
    EXPECT_EQ(window->_current_state, 0);

    board->set_status_override(0x10, std::nullopt);
    window->btn_start1->click();
    ASSERT_EQ(window->_current_state, 1);
    // A stop the board refuses leaves it pulsing: the window says so and keeps the running state.
    board->set_status_override(0x11, 2);   // STOP
    window->btn_stop1->click();
    EXPECT_EQ(log().last(), "停止失败: 命令执行失败，状态码: 0x2");
    EXPECT_EQ(window->_current_state, 1);
}

TEST_F(PulseWindowTest, RunControlButtonsAndPolls)
{
    open_own();
    window->update_timer->stop();   // polls are driven by hand here
    window->btn_start1->click();
    EXPECT_EQ(log(), (QStringList{"应用参数: 频率=1000.0Hz, 脉宽=1000ns, 死区=100ns", "参数已成功应用",
                                  "正在启动输出 (模式1)...", "输出已启动"}));
    EXPECT_EQ(window->_current_state, 1);
    EXPECT_FALSE(window->btn_bias_5v->isEnabled());
    EXPECT_FALSE(window->btn_bias_5v_2->isEnabled());
    EXPECT_TRUE(window->btn_pause_resume1->isEnabled());

    window->btn_pause_resume1->click();
    // Pause and resume set the state from the click itself, with no poll in between.
    EXPECT_EQ(window->_current_state, 2);
    EXPECT_EQ(window->btn_pause_resume1->text(), "▶ 恢复");
    EXPECT_EQ(log().last(), "输出已暂停");
    window->btn_pause_resume1->click();
    EXPECT_EQ(window->_current_state, 1);
    EXPECT_EQ(log().last(), "输出已恢复");
    // Resuming leads back to the running state, where the bias belongs to the pulse, so the manual
    // switch has to stay locked.
    EXPECT_FALSE(window->btn_bias_5v->isEnabled());

    poll();
    EXPECT_EQ(window->lbl_state->text(), "运行中");
    window->btn_stop1->click();
    EXPECT_EQ(window->_current_state, 0);
    EXPECT_EQ(log().last(), "输出已停止");
    EXPECT_TRUE(window->btn_bias_5v->isEnabled());
    EXPECT_EQ(window->lbl_pulse_count->text(), "0");

    // The button table over the states, through the poll.
    struct Row {
        int state;
        bool start1, stop1, pause1, start2, stop2;
        QString pause_text;
        QString text;
    };
    // The rows run in order on the same window and depend on it. The pause text set by state 2 is
    // still there for 3 and 4, and the buttons expected for 4 are those that 3 left behind.
    const Row rows[] = {
        {0, true, false, false, true, false, "⏸ 暂停", "空闲"},
        {1, false, true, true, false, true, "⏸ 暂停", "运行中"},
        {2, false, true, true, false, true, "▶ 恢复", "已暂停"},
        {3, true, false, false, true, false, "▶ 恢复", "已完成"},   // 3 after 2 keeps the text
        {4, true, false, false, true, false, "▶ 恢复", "等待间隔"},   // 4 changes nothing
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.state);
        // The count differs in every row, so a label that was not updated shows up: state 3
        // expects 13 on both pages.
        board->force_state(r.state, quint32(10 + r.state));
        poll();
        EXPECT_EQ(window->_current_state, r.state);
        EXPECT_EQ(window->lbl_state->text(), r.text);
        EXPECT_EQ(window->lbl_pulse_count->text(), QString::number(10 + r.state));
        EXPECT_EQ(window->lbl_burst_count->text(), QString::number(10 + r.state));
        EXPECT_EQ(window->btn_start1->isEnabled(), r.start1);
        EXPECT_EQ(window->btn_stop1->isEnabled(), r.stop1);
        EXPECT_EQ(window->btn_pause_resume1->isEnabled(), r.pause1);
        EXPECT_EQ(window->btn_start2->isEnabled(), r.start2);
        EXPECT_EQ(window->btn_stop2->isEnabled(), r.stop2);
        EXPECT_EQ(window->btn_pause_resume1->text(), r.pause_text);
    }
    // Called directly because a state of 7 does not get through a poll, as the next block shows.
    window->_update_status_display(7, 5);
    EXPECT_EQ(window->lbl_state->text(), "未知");
    EXPECT_TRUE(window->lbl_state->styleSheet().contains("#e74c3c"));

    // A poll with an unknown state byte is swallowed.
    board->set_status_payload(QByteArray::fromHex("07000100000001000000"));
    poll();
    EXPECT_EQ(window->lbl_state->text(), "未知");
    board->set_status_payload(std::nullopt);
}

TEST_F(PulseWindowTest, StartStopsFirstAndRefusesAfterAFailedApply)
{
    open_own();
    window->update_timer->stop();
    board_not_idle();
    window->tab_widget->setCurrentIndex(1);
    window->btn_start2->click();
    EXPECT_EQ(log().first(), "当前正在运行，先停止再切换到模式2...");
    // STOP must be the first command and START the last, with the parameters sent in between.
    EXPECT_EQ(commands().front(), 0x11);
    EXPECT_EQ(commands().back(), 0x10);
    EXPECT_EQ(window->_current_state, 1);

    // A refused width: the stop-first step runs, START is not sent.
    board_not_idle();
    // The driver is what refuses 50 ns, and it is asked only after the STOP has gone out. This
    // differs from the continuous width check, which comes before the stop.
    window->spin_width2->setValue(50);
    window->btn_start2->click();
    ASSERT_FALSE(log().isEmpty());
    EXPECT_EQ(log().last(), "参数未成功应用，未启动输出");
    EXPECT_EQ(commands().front(), 0x11);
    for (int c : commands())
        EXPECT_NE(c, 0x10);
    EXPECT_FALSE(log().contains("输出已启动"));
}

TEST_F(PulseWindowTest, ContinuousWidthNotShorterThanThePeriodIsRefusedBeforeAnyFrame)
{
    open_own();
    window->update_timer->stop();
    const struct {
        double freq_hz;
        double width_ns;
        const char* refusal;   // empty: accepted
    } cases[] = {
        // 3 MHz: a period of 333.3 ns, no whole number of ns.
        {3000000, 1000, "参数错误: 脉宽(1000ns)必须小于周期(333.3ns)"},
        {3000000, 500, "参数错误: 脉宽(500ns)必须小于周期(333.3ns)"},
        {3000000, 334, "参数错误: 脉宽(334ns)必须小于周期(333.3ns)"},
        {3000000, 333, ""},
        // 1 MHz: a width of exactly the period is no pulse either.
        {1000000, 1000, "参数错误: 脉宽(1000ns)必须小于周期(1000.0ns)"},
        {1000000, 999, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width_ns);
        window->spin_freq->setValue(c.freq_hz);
        window->spin_width->setValue(c.width_ns);
        board->traffic().clear();
        window->log_text->clear();
        window->btn_apply1->click();
        if (!*c.refusal) {
            EXPECT_EQ(log().last(), "参数已成功应用");
            continue;
        }
        // The refusal is the whole log: the usual line listing the parameters does not come before
        // it.
        EXPECT_EQ(log(), QStringList{c.refusal});
        EXPECT_TRUE(window->log_text->toHtml().contains("#ff8a80", Qt::CaseInsensitive)) << "an ERROR line";
        EXPECT_TRUE(commands().empty());

        window->log_text->clear();
        window->btn_start1->click();
        EXPECT_EQ(log(), (QStringList{c.refusal, "参数未成功应用，未启动输出"}));
        EXPECT_TRUE(commands().empty());
        EXPECT_EQ(window->_current_state, 0);
        // The start button stays usable, so the width can be corrected and the start tried again.
        EXPECT_TRUE(window->btn_start1->isEnabled());
    }

    // A board not idle is not stopped first for a start that is refused.
    board_not_idle();
    window->spin_freq->setValue(3000000);
    window->spin_width->setValue(1000);
    window->btn_start1->click();
    EXPECT_EQ(log(), (QStringList{"参数错误: 脉宽(1000ns)必须小于周期(333.3ns)", "参数未成功应用，未启动输出"}));
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(window->_current_state, 3);

    // The burst keeps its rules: its interval is no period.
    window->tab_widget->setCurrentIndex(1);
    // The width of 5000 ns is five times the interval of 1 us and must still be accepted.
    window->spin_width2->setValue(5000);
    window->spin_interval->setValue(1);
    window->log_text->clear();
    window->btn_apply2->click();
    EXPECT_EQ(log().last(), "参数已成功应用");
}

TEST_F(PulseWindowTest, TypedBurstValuesBeyondTheRangeAreAppliedAsTheBound)
{
    open_own();
    window->update_timer->stop();
    window->tab_widget->setCurrentIndex(1);
    window->spin_interval->setValue(200000);
    // With ns selected, the number in the field and value() are the same figure, which the text
    // and value checks below rely on.
    window->spin_width2->combo_unit->setCurrentIndex(0);   // ns
    // The count above its maximum, applied without the box losing focus.
    type_into(window.get(), window->spin_count, "2000000000");
    EXPECT_EQ(window->spin_count->text(), "2000000000");
    window->log_text->clear();
    // click() does not move the focus, so the box gets no chance to commit its text by itself.
    // Apply has to do that and bring 2000000000 down to the maximum before the values are read.
    window->btn_apply2->click();
    EXPECT_EQ(window->spin_count->value(), 1000000000);
    ASSERT_GE(log().size(), 2);
    // Index 1 is the parameter line; the debug line comes before it. The size check above guards
    // the index.
    EXPECT_TRUE(log()[1].endsWith("个数=1000000000")) << log().join("|").toStdString();
    // A unit box's number below its minimum, applied by a click.
    window->spin_count->setValue(25);
    type_into(window.get(), window->spin_width2->spinbox, "-5");
    window->log_text->clear();
    QTest::mouseClick(window->btn_apply2, Qt::LeftButton);
    EXPECT_EQ(window->spin_width2->spinbox->text(), "0.001");
    EXPECT_EQ(window->spin_width2->value(), 0.001);
}

TEST_F(PulseWindowTest, BiasSwitchFromBothPages)
{
    open_own();
    window->btn_bias_5v_2->click();
    EXPECT_EQ(log(), QStringList{"5V偏置已开启"});
    EXPECT_EQ(payload_of(0x07), QByteArray::fromHex("01"));
    EXPECT_EQ(window->btn_bias_5v->text(), "5V: 开");
    EXPECT_EQ(window->btn_bias_5v_2->text(), "5V: 开");
    EXPECT_TRUE(window->btn_bias_5v->styleSheet().contains("#f44336"));
    EXPECT_EQ(window->combo_bias->currentIndex(), 1);
    EXPECT_EQ(window->combo_bias2->currentIndex(), 1);
    EXPECT_EQ(window->pulse_gen->params.bias, BiasSetting::BIAS_5V);
    // The switch restarts the poll timer with 500 ms, against 200 ms after connecting.
    EXPECT_EQ(window->update_timer->interval(), 500);
    EXPECT_TRUE(window->update_timer->isActive());

    board->traffic().clear();
    window->btn_bias_5v->click();
    EXPECT_EQ(log().last(), "5V偏置已关闭");
    EXPECT_EQ(payload_of(0x07), QByteArray::fromHex("00"));
    EXPECT_EQ(window->combo_bias2->currentIndex(), 0);

    // A refused switch changes nothing but the timer.
    board->set_status_override(0x07, 2);
    // Stopped on purpose, so that finding it active below proves that even a refused switch
    // restarts it.
    window->update_timer->stop();
    window->btn_bias_5v->click();
    EXPECT_EQ(log().last(), "5V偏置开启失败");
    EXPECT_EQ(window->btn_bias_5v->text(), "5V: 关");
    EXPECT_TRUE(window->update_timer->isActive());
    board->clear_faults();

    // While running it is refused; the flag cleared: "设备未连接".
    window->_current_state = 1;
    window->btn_bias_5v->click();
    EXPECT_EQ(log().last(), "运行期间5V由脉冲自动控制，无法手动切换");
    window->_current_state = 0;
    // The driver object still exists with its flag cleared, which gives a different message from
    // having no driver at all.
    window->pulse_gen->connected = false;
    window->btn_bias_5v->click();
    EXPECT_EQ(log().last(), "设备未连接");
}

TEST_F(PulseWindowTest, StopGivesTheBiasButtonsTheirOffLook)
{
    open_own();
    window->btn_bias_5v->click();
    // This must follow the bias click, because the switch starts the timer again.
    window->update_timer->stop();
    ASSERT_EQ(window->btn_bias_5v->text(), "5V: 开");
    window->btn_start1->click();
    ASSERT_EQ(window->_current_state, 1);
    window->btn_stop1->click();
    ASSERT_EQ(window->_current_state, 0);
    // The bias was on before the start. Once the output is stopped, both buttons must show it as
    // off, with the style as well as the text.
    for (QPushButton* b : {window->btn_bias_5v, window->btn_bias_5v_2}) {
        EXPECT_TRUE(b->isEnabled());
        EXPECT_EQ(b->text(), "5V: 关");
        EXPECT_EQ(b->styleSheet(), "background-color: #757575; color: white; font-weight: bold;");
    }
}

TEST_F(PulseWindowTest, BiasButtonsReturnWhenABurstCompletes)
{
    open_own();
    window->update_timer->stop();
    window->tab_widget->setCurrentIndex(1);
    window->spin_count->setValue(2);
    window->spin_width2->setValue(10000);
    window->spin_interval->setValue(10000);
    window->btn_start2->click();
    ASSERT_EQ(window->_current_state, 1);
    EXPECT_FALSE(window->btn_bias_5v_2->isEnabled());
    // The timer is stopped, so the condition polls by itself. Without that call the window would
    // not learn that the two pulses are done.
    ASSERT_TRUE(wait_until([&] {
        poll();
        return window->_current_state == 3;
    }));
    EXPECT_EQ(window->lbl_burst_count->text(), "2");
    EXPECT_TRUE(window->btn_bias_5v->isEnabled());
    EXPECT_TRUE(window->btn_bias_5v_2->isEnabled());
    EXPECT_EQ(window->btn_bias_5v_2->text(), "5V: 关");
    window->log_text->clear();
    window->btn_bias_5v_2->click();
    EXPECT_EQ(log().last(), "5V偏置已开启") << "state 3 allows the switch";
}

TEST_F(PulseWindowTest, DeadTimeRuleThroughKeysAndUnitSwitches)
{
    window = std::make_unique<PulseTestWindow>();
    window->show();
    // Hides the support function of the same name inside this test. No Enter and no focus change
    // follows the keys, so the rule has to react to the typing itself.
    auto type_into = [](UnitSpinBox* box, const QString& text) {
        box->spinbox->selectAll();
        QTest::keyClicks(box->spinbox, text);
    };
    // 100 kHz with 1 us: period 10000 ns, low time 9000 ns, dead time 100 ns.
    window->spin_freq->combo_unit->setCurrentIndex(1);   // kHz
    type_into(window->spin_freq, "100");
    EXPECT_EQ(window->spin_freq->value(), 100000.0);
    EXPECT_EQ(window->spin_dead->value(), 100.0);
    // 9 us at 100 kHz: the low time of 1000 ns is the shorter, so 100 ns and not 900 ns.
    type_into(window->spin_width, "9000");
    EXPECT_EQ(window->spin_width->value(), 9000.0);
    EXPECT_EQ(window->spin_dead->value(), 100.0);
    // 1 MHz with 500 ns: 50 ns; a typed dead time is overwritten by the next change.
    window->spin_freq->setValue(1000000);
    type_into(window->spin_width, "500");   // the width shows 1000 ns: ns selected
    EXPECT_EQ(window->spin_width->value(), 500.0);
    EXPECT_EQ(window->spin_dead->value(), 50.0);
    // 1 MHz with 1000 ns: the low time is 0, so the width decides: 100 ns.
    type_into(window->spin_width, "1000");
    EXPECT_EQ(window->spin_dead->value(), 100.0);
    type_into(window->spin_width, "500");
    EXPECT_EQ(window->spin_dead->value(), 50.0);
    type_into(window->spin_dead, "77");
    EXPECT_EQ(window->spin_dead->value(), 77.0);
    // The quantity stays 500 ns when the unit changes, so the rule gives 50 again and replaces the
    // typed 77.
    window->spin_width->combo_unit->setCurrentIndex(1);   // a unit switch counts as a change
    EXPECT_EQ(window->spin_dead->value(), 50.0);
    // Width 50 ns at 1 kHz: clamped to 10; 1 ms at 10 Hz: 10000, shown in ns.
    window->spin_freq->setValue(1000);
    window->spin_width->setValue(60);   // silent; selects ns
    type_into(window->spin_width, "50");
    EXPECT_EQ(window->spin_dead->value(), 10.0);

    // The result is a tenth, held between 10 and 10000: 999 gives 99 with the fraction dropped, 50
    // gives 5 and is raised to 10, and 1e6 gives 100000 and is cut to 10000. A second argument of
    // 0 leaves the first to decide.
    EXPECT_EQ(PulseTestWindow::_calculate_dead_time_ns(10000, 1000), 1000);
    EXPECT_EQ(PulseTestWindow::_calculate_dead_time_ns(10000, 0), 1000);
    EXPECT_EQ(PulseTestWindow::_calculate_dead_time_ns(999, 0), 99);
    EXPECT_EQ(PulseTestWindow::_calculate_dead_time_ns(50, 1000), 10);
    EXPECT_EQ(PulseTestWindow::_calculate_dead_time_ns(1e6, 1e6), 10000);

    // Mode 2 follows its width and interval.
    window->tab_widget->setCurrentIndex(1);
    type_into(window->spin_interval, "2");   // 2 us
    // The interval of 2000 ns is shorter than the page's width of 10000 ns, so a tenth of the
    // interval counts.
    EXPECT_EQ(window->spin_dead2->value(), 200.0);
    EXPECT_EQ(window->spin_dead2->combo_unit->currentText(), "ns");
}

TEST_F(PulseWindowTest, TheFrequencyBoxKeepsItsLabelledRange)
{
    open_own();
    window->update_timer->stop();
    // 5 MHz typed in MHz, applied without the box losing focus: it goes out as the 3 MHz maximum.
    window->spin_freq->combo_unit->setCurrentIndex(window->spin_freq->combo_unit->findData("MHz"));
    // Short enough for the 333.3 ns period at 3 MHz; the start value of 1000 ns would be refused
    // by the width rule.
    window->spin_width->setValue(100);
    type_into(window.get(), window->spin_freq->spinbox, "5");
    window->log_text->clear();
    window->btn_apply1->click();
    EXPECT_EQ(window->spin_freq->spinbox->text(), "3.000");
    EXPECT_EQ(window->spin_freq->value(), 3000000.0);
    ASSERT_FALSE(log().isEmpty());
    EXPECT_TRUE(log().first().startsWith("应用参数: 频率=3000000.0Hz")) << log().join("|").toStdString();
    EXPECT_EQ(log().last(), "参数已成功应用");
    // The largest number the field takes in each unit is the board's 3 MHz.
    for (const char* unit : {"Hz", "kHz", "MHz"}) {
        SCOPED_TRACE(unit);
        window->spin_freq->combo_unit->setCurrentIndex(window->spin_freq->combo_unit->findData(unit));
        // The field's maximum has to follow the unit: 3000000 in Hz, 3000 in kHz and 3 in MHz.
        window->spin_freq->spinbox->setValue(1e9);
        EXPECT_EQ(window->spin_freq->value(), 3000000.0);
    }

    // A frequency beyond the range handed to the driver by other code is refused with its reason.
    PulseParams params;
    params.frequency = 5000000.0;
    board->traffic().clear();
    // Clears any earlier reason, so the text read below must come from this call. The driver
    // checks the range itself because such a caller bypasses the box and its limits.
    clear_failure_reason();
    EXPECT_FALSE(window->pulse_gen->configure(params));
    EXPECT_EQ(failure_reason(), "频率超出范围: 5000000.0Hz");
    for (int c : commands())
        EXPECT_NE(c, 0x02);   // no frequency frame
}

TEST_F(PulseWindowTest, AWheelOverTheModeTabsOrABoxScrollsTheWindowAndSwitchesNothing)
{
    window = std::make_unique<PulseTestWindow>();
    window->show();
    QTabBar* tabs = window->tab_widget->tabBar();
    ASSERT_TRUE(tabs->isVisible());
    // By default a QTabBar switches tabs on the wheel and a spin box steps its value, so scrolling
    // this long page could change a parameter unnoticed. Each widget must let the wheel go by and
    // keep its value.
    EXPECT_FALSE(wheel_down(tabs));
    EXPECT_EQ(window->tab_widget->currentIndex(), 0);
    const double freq = window->spin_freq->value();
    // A spin box accepts focus from the wheel by default. That has to be off too, since a box that
    // gained focus while scrolling would receive the next keys typed.
    EXPECT_FALSE(takes_wheel_focus(window->spin_freq->spinbox));
    EXPECT_FALSE(wheel_down(window->spin_freq->spinbox));
    EXPECT_FALSE(takes_wheel_focus(window->spin_freq->combo_unit));
    EXPECT_FALSE(wheel_down(window->spin_freq->combo_unit));
    EXPECT_EQ(window->spin_freq->value(), freq);
    // The second page's boxes, shown only once it is chosen, are covered as well.
    window->tab_widget->setCurrentIndex(1);
    const int count = window->spin_count->value();
    EXPECT_FALSE(takes_wheel_focus(window->spin_count));
    EXPECT_FALSE(wheel_down(window->spin_count));
    EXPECT_EQ(window->spin_count->value(), count);
    EXPECT_FALSE(wheel_down(tabs));
    EXPECT_EQ(window->tab_widget->currentIndex(), 1);
}
