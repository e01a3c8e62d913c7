// The window frame, connection, run control, status poll and bias switch. The two mode pages are
// built in mode_pages.cpp; apply, read-back and the dead-time rule live in pulse_parameters.cpp.
#include "pulse_test_window/pulse_test_window.h"
#include "dialogs/window_fit.h"

#include "common/failure_reason.h"
#include "common/text_util.h"
#include "common/time_text.h"
#include "devices/pulse_generator.h"
#include "dialogs/message_box.h"
#include "pulse_test_window/window_styles.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QTabWidget>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace {

using namespace pulse_style;

QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

}  // namespace

// Builds the whole window, then connects its signals, and only then applies the connection state.
// That order is needed because the connections and _set_connected_state() use widgets of both
// pages and the timer. The parent argument is not passed on: this is a top-level window that no
// parent deletes or keeps in front of itself.
PulseTestWindow::PulseTestWindow(QWidget* parent, std::shared_ptr<PulseGenerator> board, bool external_connected)
    : QDialog(nullptr)
{
    Q_UNUSED(parent);
    setWindowFlags(Qt::Window);
    setWindowTitle(QStringLiteral("脉冲发生器控制"));

    pulse_gen = std::move(board);
    // Remembers whether the board was handed in from outside. Such a board is reused by _connect()
    // and left connected by closeEvent(), while one the window made itself is replaced and
    // disconnected.
    _external_device = pulse_gen != nullptr;
    // Idle is assumed until a status poll reports the board's real state.
    _current_state = 0;

    setFont(QFont(QStringLiteral("Microsoft YaHei"), 12));
    auto* content = new QWidget();
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(15);

    auto* title = new QLabel(QStringLiteral("脉冲发生器控制面板"));
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: bold; padding: 10px;"));
    layout->addWidget(title);

    auto* conn_frame = new QFrame();
    conn_frame->setFrameStyle(QFrame::StyledPanel);
    conn_frame->setStyleSheet(QStringLiteral("QFrame { background-color: #f5f5f5; padding: 10px; }"));
    auto* conn_layout = new QHBoxLayout(conn_frame);
    conn_layout->setContentsMargins(15, 10, 15, 10);
    conn_layout->setSpacing(15);
    conn_layout->addWidget(new QLabel(QStringLiteral("串口:")));
    combo_port = new QComboBox();
    combo_port->setMinimumWidth(180);
    combo_port->setToolTip(QStringLiteral("选择脉冲发生器的串口\n通常为 COM 或 /dev/ttyUSB"));
    conn_layout->addWidget(combo_port);
    btn_connect = new QPushButton(QStringLiteral("连接"));
    btn_connect->setMinimumWidth(100);
    btn_connect->setStyleSheet(QStringLiteral("background-color: #2196F3; color: white; font-size: 13px;"));
    btn_connect->setAutoDefault(false);
    btn_connect->setDefault(false);
    btn_connect->setToolTip(QStringLiteral("连接/断开脉冲发生器"));
    conn_layout->addWidget(btn_connect);
    lbl_status = new QLabel(QStringLiteral("未连接"));
    lbl_status->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 13px; color: #e74c3c;"));
    lbl_status->setToolTip(QStringLiteral("设备连接状态"));
    conn_layout->addWidget(lbl_status);
    conn_layout->addStretch();
    layout->addWidget(conn_frame);

    tab_widget = new QTabWidget();
    tab_widget->setFont(QFont(QStringLiteral("Microsoft YaHei"), 12));
    // The order of the tabs carries meaning: index 0 is read as mode 1 wherever the current tab is
    // checked, and any other index as mode 2.
    tab_widget->addTab(_create_mode1_page(), QStringLiteral("模式1: 连续PWM输出"));
    tab_widget->addTab(_create_mode2_page(), QStringLiteral("模式2: 脉冲串输出"));
    // The tabs are the only item with a stretch factor, so they take the spare height.
    layout->addWidget(tab_widget, 1);

    auto* status_frame = new QFrame();
    status_frame->setFrameStyle(QFrame::StyledPanel);
    status_frame->setStyleSheet(QStringLiteral("QFrame { background-color: #e3f2fd; padding: 10px; }"));
    auto* status_layout = new QHBoxLayout(status_frame);
    status_layout->setContentsMargins(15, 10, 15, 10);
    status_layout->setSpacing(20);
    status_layout->addWidget(new QLabel(QStringLiteral("运行状态:")));
    lbl_state = new QLabel(QStringLiteral("空闲"));
    lbl_state->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px; color: #e74c3c;"));
    lbl_state->setMinimumWidth(80);
    status_layout->addWidget(lbl_state);
    status_layout->addWidget(new QLabel(QStringLiteral("已输出脉冲:")));
    lbl_pulse_count = new QLabel(QStringLiteral("0"));
    lbl_pulse_count->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px; color: #4CAF50;"));
    lbl_pulse_count->setMinimumWidth(80);
    status_layout->addWidget(lbl_pulse_count);
    status_layout->addStretch();
    layout->addWidget(status_frame);

    auto* log_label = new QLabel(QStringLiteral("运行日志:"));
    log_label->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: bold;"));
    layout->addWidget(log_label);
    log_text = new QTextEdit();
    log_text->setReadOnly(true);
    log_text->setMaximumHeight(100);
    log_text->setStyleSheet(QStringLiteral("font-family: Consolas; font-size: 12px; background-color: #1e1e1e; "
                                           "color: #d4d4d4; border: 1px solid #3c3c3c;"));
    layout->addWidget(log_text);
    fit_to_screen(this, content, QSize(960, 1100), QSize(960, 1200));

    // Created stopped; _set_connected_state(true) starts it. It has to exist before that call at
    // the end of the constructor.
    update_timer = new QTimer(this);

    connect(btn_connect, &QPushButton::clicked, this, [this] { _on_connect(); });
    connect(update_timer, &QTimer::timeout, this, [this] { _update_status(); });
    // The apply buttons name their mode outright, while read and start work it out from the tab in
    // front.
    connect(btn_apply1, &QPushButton::clicked, this, [this] { _on_apply(1); });
    connect(btn_apply2, &QPushButton::clicked, this, [this] { _on_apply(2); });
    connect(btn_read1, &QPushButton::clicked, this, [this] { _on_read(); });
    connect(btn_read2, &QPushButton::clicked, this, [this] { _on_read(); });
    connect(btn_start1, &QPushButton::clicked, this, [this] { _on_start(); });
    connect(btn_start2, &QPushButton::clicked, this, [this] { _on_start(); });
    connect(btn_stop1, &QPushButton::clicked, this, [this] { _on_stop(); });
    connect(btn_stop2, &QPushButton::clicked, this, [this] { _on_stop(); });
    connect(btn_pause_resume1, &QPushButton::clicked, this, [this] { _on_pause_resume(); });

    // Takes the caller's word that the board is already connected: nothing is opened and
    // connection_changed is not emitted.
    if (external_connected)
        _set_connected_state(true);
}

PulseTestWindow::~PulseTestWindow() = default;

// ---- frame ----

void PulseTestWindow::log(const QString& msg, const QString& level)
{
    static const QList<QPair<QString, QString>> colours = {
        {"INFO", "#4FC3F7"}, {"SUCCESS", "#81C784"}, {"WARNING", "#FFD54F"}, {"ERROR", "#FF8A80"}};
    // Used for a level that is not in the table.
    QString colour = QStringLiteral("#E0E0E0");
    for (const auto& c : colours)
        if (c.first == level)
            colour = c.second;
    // Only the line's frame is markup: a message carries reasons from the board and its driver
    // ("0 <= number <= ..."), which must show as they are.
    log_text->append(QStringLiteral("<span style=\"color: #B0BEC5\">[") + time_hms() +
                     QStringLiteral("]</span> <span style=\"color: ") + colour + QStringLiteral("\">") +
                     msg.toHtmlEscaped() + QStringLiteral("</span>"));
    // append() follows the text only if the view was already at its end, so the newest line is
    // scrolled into view here.
    log_text->verticalScrollBar()->setValue(log_text->verticalScrollBar()->maximum());
}

// Rebuilds the port list. Each entry shows name and shortened description, but carries the bare
// port name as item data, which is what _connect() reads.
void PulseTestWindow::_refresh_ports()
{
    // Clearing first avoids duplicates when the window is shown again; it also drops the user's
    // earlier selection.
    combo_port->clear();
    try {
        const QList<QPair<QString, QString>> ports = list_available_ports();
        if (!ports.isEmpty()) {
            for (const auto& p : ports)
                combo_port->addItem(p.first + QStringLiteral(" - ") + left_chars(p.second, 30), p.first);
            log(QStringLiteral("已扫描到 %1 个串口").arg(ports.size()), QStringLiteral("INFO"));
        } else {
            // The placeholder carries a null string as data, so _connect() finds no port and asks
            // for one instead of trying to open the caption.
            combo_port->addItem(QStringLiteral("无可用串口"), QString());
            log(QStringLiteral("未检测到串口设备"), QStringLiteral("WARNING"));
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("刷新串口失败: ") + left_chars(error_text(e), 50), QStringLiteral("ERROR"));
        combo_port->addItem(QStringLiteral("扫描失败"), QString());
    }
}

void PulseTestWindow::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Scanning on each show picks up ports that were plugged in while the window was hidden.
    _refresh_ports();
}

void PulseTestWindow::closeEvent(QCloseEvent* event)
{
    try {
        // The poll ends before the port may be closed, so no tick can query a board that is going
        // away. A board handed in from outside stays connected.
        update_timer->stop();
        if (!_external_device && pulse_gen)
            _disconnect();
    } catch (...) {
        // The window closes all the same.
    }
    event->accept();
}

// Escape reaches a QDialog as reject(), which by default hides it without a close event. Going
// through close() makes closeEvent() run, so the timer is stopped and the window's own board is
// disconnected.
void PulseTestWindow::reject()
{
    close();
}

// ---- connection ----

void PulseTestWindow::_on_connect()
{
    // The board's own flag decides, not the button's caption, so a connection that was reported
    // lost leads to a new attempt.
    if (pulse_gen && pulse_gen->connected)
        _disconnect();
    else
        _connect();
}

// Connects in one of two ways: a board handed in is asked to connect again and the port list is
// ignored; otherwise a new PulseGenerator is made for the selected port.
void PulseTestWindow::_connect()
{
    if (_external_device && pulse_gen) {
        if (pulse_gen->connect()) {
            _set_connected_state(true);
            emit connection_changed(true);
            log(QStringLiteral("已连接到脉冲发生器"), QStringLiteral("SUCCESS"));
        } else {
            log(QStringLiteral("连接失败"), QStringLiteral("ERROR"));
        }
        return;
    }
    try {
        const QString port = combo_port->currentData().toString();
        if (port.isEmpty()) {
            message_warning(this, QStringLiteral("提示"), QStringLiteral("请选择端口"));
            return;
        }
        log(QStringLiteral("正在连接 ") + port + QStringLiteral("..."), QStringLiteral("INFO"));
        // The window's earlier board, if there was one, is released here: _disconnect() closes it
        // but keeps the object.
        pulse_gen = std::make_shared<PulseGenerator>(port);
        if (pulse_gen->connect()) {
            // The widgets are brought up to date before the signal goes out, so a receiver finds
            // the window in its new state.
            _set_connected_state(true);
            emit connection_changed(true);
            log(QStringLiteral("成功连接到 ") + port, QStringLiteral("SUCCESS"));
        } else {
            log(QStringLiteral("连接失败"), QStringLiteral("ERROR"));
            // A refused connection leaves no board behind, so the handlers that test pulse_gen
            // return at once.
            pulse_gen.reset();
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("连接错误: ") + left_chars(error_text(e), 50), QStringLiteral("ERROR"));
    }
}

void PulseTestWindow::_disconnect()
{
    // Stopped before the port closes, so that no poll runs on a closed connection.
    update_timer->stop();
    if (pulse_gen)
        pulse_gen->disconnect();   // sends nothing: a running board keeps running
    _set_connected_state(false);
    emit connection_changed(false);
    log(QStringLiteral("已断开连接"), QStringLiteral("INFO"));
}

// Takes in a connection change from outside. Only a loss is acted on: the flag is cleared and the
// widgets are reset without calling disconnect(), and the loss is passed on through the window's
// own signal.
void PulseTestWindow::on_connection_changed(bool connected)
{
    if (connected || !pulse_gen)
        return;
    pulse_gen->connected = false;
    _set_connected_state(false);
    emit connection_changed(false);
}

// Replaces the board and takes over the state the caller gives, without connecting, disconnecting
// or emitting anything. A null board puts the window back to making its own from the port list.
void PulseTestWindow::set_pulse_generator(std::shared_ptr<PulseGenerator> board, bool connected)
{
    pulse_gen = std::move(board);
    _external_device = pulse_gen != nullptr;
    _set_connected_state(connected);
}

// Brings labels, buttons and the poll timer in line with the connection. It neither touches the
// port nor emits the signal; callers do that where it is needed.
void PulseTestWindow::_set_connected_state(bool connected)
{
    if (connected) {
        lbl_status->setText(QStringLiteral("✓ 已连接"));
        lbl_status->setStyleSheet(QStringLiteral("color: #4CAF50; font-weight: bold; font-size: 13px;"));
        btn_connect->setText(QStringLiteral("断开"));
        btn_connect->setStyleSheet(QStringLiteral("background-color: #f44336; color: white; font-size: 13px;"));
        // Apply and read need only a connection, while the run buttons also depend on the output
        // state and are left to _update_button_states().
        for (QPushButton* b : {btn_apply1, btn_read1, btn_apply2, btn_read2})
            b->setEnabled(true);
        _update_button_states();
        // Five polls a second; starting a timer that already runs simply restarts it.
        update_timer->start(200);
        return;
    }
    lbl_status->setText(QStringLiteral("✗ 未连接"));
    lbl_status->setStyleSheet(QStringLiteral("color: #f44336; font-weight: bold; font-size: 13px;"));
    btn_connect->setText(QStringLiteral("连接"));
    btn_connect->setStyleSheet(QStringLiteral("background-color: #2196F3; color: white; font-size: 13px;"));
    // Without a connection even the stop buttons go, since there is no board to take the command.
    for (QPushButton* b : {btn_apply1, btn_read1, btn_start1, btn_stop1, btn_pause_resume1, btn_apply2, btn_read2,
                           btn_start2, btn_stop2})
        b->setEnabled(false);
    update_timer->stop();
    _update_status_display(0, 0);
}

// ---- run control ----

void PulseTestWindow::_set_bias_buttons_off_look()
{
    // Both buttons stand for the same output, so they change together. Nothing is sent; only the
    // caption changes, and with it what the next click will do.
    for (QPushButton* b : {btn_bias_5v, btn_bias_5v_2}) {
        b->setText(BIAS_OFF);
        b->setStyleSheet(BIAS_OFF_STYLE);
    }
}

void PulseTestWindow::_set_bias_buttons_enabled(bool enabled)
{
    btn_bias_5v->setEnabled(enabled);
    btn_bias_5v_2->setEnabled(enabled);
}

// Starts the mode of the tab in front in a fixed order: check the width, stop a running output,
// apply the parameters, then start. Each refusal ends the sequence, so start() is reached only
// after the board has accepted the current values.
void PulseTestWindow::_on_start()
{
    if (!pulse_gen)
        return;
    try {
        const int mode = tab_widget->currentIndex() == 0 ? 1 : 2;
        const auto not_started = [this] { log(QStringLiteral("参数未成功应用，未启动输出"), QStringLiteral("ERROR")); };
        // Refused before anything reaches the board: a running output keeps running as it was.
        if (mode == 1 && !_mode1_width_fits()) {
            not_started();
            return;
        }
        // Every state but idle counts, including a completed burst, so the board is told to stop
        // before it gets new parameters.
        if (_current_state != 0) {
            log(QStringLiteral("当前正在运行，先停止再切换到模式%1...").arg(mode), QStringLiteral("INFO"));
            pulse_gen->stop();
            // Blocking on purpose: an event loop here would let the poll start a second exchange.
            QThread::msleep(100);
            // Recorded at once, so the window does not count the earlier output as running if the
            // parameters are refused next.
            _current_state = 0;
        }
        // A refused parameter must not leave the board pulsing with the old ones.
        if (!_on_apply(mode)) {
            not_started();
            return;
        }
        log(QStringLiteral("正在启动输出 (模式%1)...").arg(mode), QStringLiteral("INFO"));
        const FailureReasonScope failure;
        if (pulse_gen->start()) {
            // Set without waiting for the poll, so the stop button works immediately; the next
            // poll overwrites it with what the board reports.
            _current_state = 1;
            _update_status_display(1, 0);
            _update_button_states();
            // While pulses run the 5 V output follows them, so the manual switch is locked;
            // _on_stop() or a poll that finds the output ended releases it.
            _set_bias_buttons_enabled(false);
            log(QStringLiteral("输出已启动"), QStringLiteral("SUCCESS"));
        } else {
            log(failure.line(QStringLiteral("启动失败")), QStringLiteral("ERROR"));
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("启动错误: ") + left_chars(error_text(e), 50), QStringLiteral("ERROR"));
    }
}

void PulseTestWindow::_on_stop()
{
    if (!pulse_gen)
        return;
    try {
        const FailureReasonScope failure;
        // The widgets change only after the board has confirmed. On failure the stop button stays
        // enabled, so the user can try again.
        if (pulse_gen->stop()) {
            _current_state = 0;
            _update_status_display(0, 0);
            _update_button_states();
            _set_bias_buttons_enabled(true);
            // After a stop the switch is shown as off, so the next click asks for 5 V.
            _set_bias_buttons_off_look();
            log(QStringLiteral("输出已停止"), QStringLiteral("INFO"));
        } else {
            // The board may still be pulsing: that must not pass in silence.
            log(failure.line(QStringLiteral("停止失败")), QStringLiteral("ERROR"));
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("停止错误: ") + left_chars(error_text(e), 50), QStringLiteral("ERROR"));
    }
}

// One button serves both directions: state 1 pauses to 2 and state 2 resumes to 1. In other states
// it does nothing. The state moves only when the board has accepted the command.
void PulseTestWindow::_on_pause_resume()
{
    if (!pulse_gen)
        return;
    try {
        if (_current_state == 1) {
            if (pulse_gen->pause()) {
                _current_state = 2;
                _update_button_states();
                // A paused output still holds the bias, so the switch stays locked;
                // _toggle_bias_5v_internal() refuses state 2 as well.
                _set_bias_buttons_enabled(false);
                _set_bias_buttons_off_look();
                log(QStringLiteral("输出已暂停"), QStringLiteral("INFO"));
            }
        } else if (_current_state == 2) {
            if (pulse_gen->resume()) {
                _current_state = 1;
                _update_button_states();
                _set_bias_buttons_enabled(false);
                log(QStringLiteral("输出已恢复"), QStringLiteral("SUCCESS"));
            }
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("操作错误: ") + left_chars(error_text(e), 50), QStringLiteral("ERROR"));
    }
}

// Runs on each timer tick and makes the board's answer the window's state, replacing what start,
// stop and pause had recorded. This is how an output that ends by itself reaches the buttons.
void PulseTestWindow::_update_status()
{
    if (!pulse_gen)
        return;
    try {
        // Null means no status was obtained this time; labels and buttons keep what the last poll
        // showed.
        const PulseStatus* s = pulse_gen->query_status();
        if (!s)
            return;
        const int state = static_cast<int>(s->state);
        _current_state = state;
        _update_status_display(state, s->pulse_output);
        _update_button_states();
        // The board ended its output itself (a completed burst, a return to idle): the manual
        // switch is usable again, as after a stop.
        if ((state == 0 || state == 3) && (!btn_bias_5v->isEnabled() || !btn_bias_5v_2->isEnabled())) {
            // Reached only while a switch is still locked, so it happens once after the output
            // ends. Without that condition each idle poll would reset the caption, and a bias the
            // user has just turned on would be shown as off at the next tick.
            _set_bias_buttons_enabled(true);
            _set_bias_buttons_off_look();
        }
    } catch (...) {
        // A poll never reports: the next tick tries again.
    }
}

// Sets the run buttons of both pages from _current_state, as there is only one output behind them.
// It does not check the connection, so it must be called only while connected.
void PulseTestWindow::_update_button_states()
{
    switch (_current_state) {
    // Idle: only the start buttons can be pressed, and the pause button gets its first caption
    // back in case the stop came during a pause.
    case 0:
        btn_start1->setEnabled(true);
        btn_start1->setStyleSheet(RUN_GREEN);
        btn_stop1->setEnabled(false);
        btn_stop1->setStyleSheet(RUN_RED);
        btn_pause_resume1->setEnabled(false);
        btn_pause_resume1->setText(QStringLiteral("⏸ 暂停"));
        btn_pause_resume1->setStyleSheet(RUN_ORANGE);
        btn_start2->setEnabled(true);
        btn_start2->setStyleSheet(RUN_GREEN);
        btn_stop2->setEnabled(false);
        btn_stop2->setStyleSheet(RUN_RED);
        break;
    // Running: both start buttons are locked, whichever page started the output, and both stop
    // buttons work.
    case 1:
        btn_start1->setEnabled(false);
        btn_start1->setStyleSheet(RUN_GREY);
        btn_stop1->setEnabled(true);
        btn_stop1->setStyleSheet(RUN_RED);
        btn_pause_resume1->setEnabled(true);
        btn_pause_resume1->setText(QStringLiteral("⏸ 暂停"));
        btn_pause_resume1->setStyleSheet(RUN_ORANGE);
        btn_start2->setEnabled(false);
        btn_start2->setStyleSheet(RUN_GREY);
        btn_stop2->setEnabled(true);
        btn_stop2->setStyleSheet(RUN_RED);
        break;
    // Paused: the same button now offers to resume, in step with the branch _on_pause_resume()
    // takes for state 2.
    case 2:
        btn_start1->setEnabled(false);
        btn_start1->setStyleSheet(RUN_GREY);
        btn_stop1->setEnabled(true);
        btn_stop1->setStyleSheet(RUN_RED);
        btn_pause_resume1->setEnabled(true);
        btn_pause_resume1->setText(QStringLiteral("▶ 恢复"));
        btn_pause_resume1->setStyleSheet(RUN_GREEN);
        btn_start2->setEnabled(false);
        btn_stop2->setEnabled(true);
        break;
    // Completed: the burst is over, so a new start is allowed and there is nothing left to stop or
    // pause.
    case 3:
        btn_start1->setEnabled(true);
        btn_start1->setStyleSheet(RUN_GREEN);
        btn_stop1->setEnabled(false);
        btn_pause_resume1->setEnabled(false);
        btn_start2->setEnabled(true);
        btn_start2->setStyleSheet(RUN_GREEN);
        btn_stop2->setEnabled(false);
        break;
    default:
        break;   // waiting for the interval, or unknown: leave everything
    }
}

// Writes state and pulse count to the labels only; _current_state and the buttons are the caller's
// business.
void PulseTestWindow::_update_status_display(int state, qint64 pulse_count)
{
    // The position is the state number, so the order must match the cases of
    // _update_button_states(): 1 is running and 4 is waiting for the interval.
    static const QList<QPair<QString, QString>> names = {{"空闲", "#e74c3c"},
                                                         {"运行中", "#4CAF50"},
                                                         {"已暂停", "#FF9800"},
                                                         {"已完成", "#9C27B0"},
                                                         {"等待间隔", "#2196F3"}};
    // The range check comes before the index: a state of -1 or 5 shows the text for unknown
    // instead of reading outside the list.
    const QPair<QString, QString> shown =
        state >= 0 && state < names.size() ? names[state] : QPair<QString, QString>{"未知", "#e74c3c"};
    lbl_state->setText(shown.first);
    lbl_state->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 15px; color: ") + shown.second + ";");
    lbl_pulse_count->setText(QString::number(pulse_count));
    // The counter on page 2 shows the same number, in mode 1 as well.
    lbl_burst_count->setText(QString::number(pulse_count));
}

// ---- 5 V bias ----

void PulseTestWindow::_on_toggle_bias_5v()
{
    _toggle_bias_5v_internal(QStringLiteral("mode1"));
}

void PulseTestWindow::_on_toggle_bias_5v_mode2()
{
    _toggle_bias_5v_internal(QStringLiteral("mode2"));
}

// Switches the 5 V bias by hand, allowed only with a connected board whose output is idle or
// completed. The mode only selects which button is read; after success both buttons and both bias
// boxes show the new setting.
void PulseTestWindow::_toggle_bias_5v_internal(const QString& mode)
{
    if (!pulse_gen) {
        log(QStringLiteral("请先连接设备"), QStringLiteral("WARNING"));
        return;
    }
    if (!pulse_gen->connected) {
        log(QStringLiteral("设备未连接"), QStringLiteral("WARNING"));
        return;
    }
    // A completed burst has ended the output as a stop does.
    if (_current_state != 0 && _current_state != 3) {
        log(QStringLiteral("运行期间5V由脉冲自动控制，无法手动切换"), QStringLiteral("WARNING"));
        return;
    }
    // The poll is held off during the exchange, so that a status query cannot mix with the bias
    // command.
    update_timer->stop();
    const QPushButton* button = mode == QStringLiteral("mode1") ? btn_bias_5v : btn_bias_5v_2;
    // The caption is the switch's memory, so the target is always the opposite of what the button
    // shows.
    const bool on = button->text() == BIAS_ON;
    try {
        const BiasSetting target = on ? BiasSetting::BIAS_0V : BiasSetting::BIAS_5V;
        if (pulse_gen->_send_command(VorlanCommand::SET_BIAS, vorlan_u8(int(target))).first) {
            // The command went out by itself rather than through configure(), so the board
            // object's stored parameters are updated here.
            pulse_gen->params.bias = target;
            for (QPushButton* b : {btn_bias_5v, btn_bias_5v_2}) {
                b->setText(on ? BIAS_OFF : BIAS_ON);
                b->setStyleSheet(on ? BIAS_OFF_STYLE : BIAS_ON_STYLE);
            }
            // The boxes follow the switch because _on_apply() sends their setting: after switching
            // on, both stand at index 1, and the next apply keeps the 5 V instead of turning it
            // off.
            combo_bias->setCurrentIndex(on ? 0 : 1);
            combo_bias2->setCurrentIndex(on ? 0 : 1);
            if (on)
                log(QStringLiteral("5V偏置已关闭"), QStringLiteral("INFO"));
            else
                log(QStringLiteral("5V偏置已开启"), QStringLiteral("SUCCESS"));
        } else {
            log(on ? QStringLiteral("5V偏置关闭失败") : QStringLiteral("5V偏置开启失败"), QStringLiteral("ERROR"));
        }
    } catch (const std::exception& e) {
        log(QStringLiteral("5V偏置操作失败: ") + error_text(e), QStringLiteral("ERROR"));
    }
    // Reached after success, refusal and a caught exception alike; otherwise the status display
    // would stand still after a failed switch.
    update_timer->start(500);
}
