// Main window: construction, frame, theme, icons, menus, close and shutdown.

#include "main_window/main_window.h"

#include "automation/flow_runner.h"
#include "automation/preset_manager.h"
#include "common/console.h"
#include "device_manager.h"
#include "dialogs/message_box.h"
#include "dialogs/window_fit.h"
#include "main_window/program_entry.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QIcon>
#include <QKeySequence>
#include <QSessionManager>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStringList>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const char* const WINDOW_TITLE = "Torvane V1.3.0";
const char* const STATUS_TEXT = "就绪 | 工具菜单: 脉冲测试 | IV测试";
constexpr int AUTO_REFRESH_INTERVAL_MS = 2500;
constexpr int FLOW_STOP_WAIT_MS = 2000;
constexpr int SIDE_COLUMN_WIDTH = 370;
constexpr int CENTER_COLUMN_WIDTH = 1000;

const QStringList& theme_rules()
{
    static const QStringList rules = {
        "QMainWindow { background-color: #e8e8e8; }",
        "QFrame { background-color: white; }",
        "QGroupBox { font-weight: bold; border: 1px solid #ccc; border-radius: 5px; margin-top: 10px; padding-top: 10px; }",
        "QPushButton { background-color: #4A90D9; color: white; border: none; padding: 8px 12px; border-radius: 4px; font-weight: bold; }",
        "QPushButton:hover { background-color: #357ABD; }",
        "QPushButton:disabled { background-color: #bdc3c7; }",
        "QTabWidget::pane { border: 1px solid #ddd; border-radius: 4px; background: white; }",
        "QTabBar::tab { background-color: #e0e0e0; padding: 10px 25px; margin-right: 2px; border-top-left-radius: 4px; border-top-right-radius: 4px; font-weight: bold; }",
        "QTabBar::tab:selected { background-color: #4A90D9; color: white; }",
        "QTreeWidget, QTableWidget { border: 1px solid #ddd; border-radius: 4px; background: white; }",
        "QComboBox, QSpinBox, QDoubleSpinBox, QLineEdit { padding: 5px; border: 1px solid #ccc; border-radius: 4px; background: white; }",
        "QComboBox::item { background-color: white; color: #333; }",
        "QComboBox::item:selected { background-color: #4A90D9; color: white; }",
        "QProgressBar { border: 1px solid #ccc; border-radius: 4px; text-align: center; }",
        "QProgressBar::chunk { background-color: #27ae60; border-radius: 3px; }",
        "QMenuBar { background-color: #f5f5f5; border-bottom: 1px solid #ddd; }",
        "QMenuBar::item:selected { background-color: #4A90D9; color: white; }",
        "QMenu { background-color: white; border: 1px solid #ddd; }",
        "QMenu::item:selected { background-color: #4A90D9; color: white; }",
        "QToolTip { background-color: white; color: #333; border: 1px solid #ccc; border-radius: 4px; padding: 6px; font-size: 12px; }",
    };
    return rules;
}

}  // namespace

MainWindow::MainWindow(std::unique_ptr<DeviceManager> manager) : QMainWindow(nullptr)
{
    device_manager = manager ? std::move(manager) : std::make_unique<DeviceManager>();
    device_manager->set_before_disconnect([this](const QString& key) { _end_runs_using(key); });
    // The automation runner over device_manager and the preset store (which creates the presets
    // folder) come next: the automation page fills its preset selector from it while it is built.
    flow_runner = std::make_shared<FlowRunner>(device_manager.get());
    preset_manager = std::make_shared<PresetManager>();
    flow_actions.clear();
    flow_worker.clear();
    data_records.clear();
    connected_resources.clear();
    _device_details.clear();

    init_ui();
    apply_theme();
    _show_panes();
    // The designed 1280×1080 at (100, 100) where the screen has room, clipped into a smaller one;
    // placed once the themed layout tells what the window needs at least.
    place_on_screen(this, QSize(1280, 1080), QPoint(100, 100));

    _last_visa_resources.clear();
    _last_serial_ports.clear();
    _guarded(QStringLiteral("记录设备状态"), [this] { _take_visa_snapshot(); });
    _serial_snapshot_pending = true;

    _auto_refresh_timer = new QTimer(this);
    connect(_auto_refresh_timer, &QTimer::timeout, this,
            [this] { _guarded(QStringLiteral("自动刷新设备"), [this] { _auto_refresh_devices(); }); });
    _auto_refresh_timer->start(AUTO_REFRESH_INTERVAL_MS);

    showMaximized();
    _init_updater();
    // The desktop session's end closes every window in no order of ours, with nobody to answer a
    // box: this window goes first, as on a termination signal.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { close_for_termination(); });
}

MainWindow::~MainWindow()
{
    // Nobody may be there to answer a box any more.
    _shutdown(false);
    // The widgets go before the device manager: they borrow its drivers and may still signal
    // into this window while they are destroyed.
    delete takeCentralWidget();
    log_text = nullptr;  // log() is a no-op from here on
    if (device_manager)
        device_manager->set_before_disconnect({});
    device_manager.reset();
}

void MainWindow::init_ui()
{
    setWindowTitle(QString::fromUtf8(WINDOW_TITLE));

    create_menu_bar();

    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(5, 5, 5, 5);
    layout->setSpacing(5);

    auto* splitter = new QSplitter(Qt::Horizontal);
    QWidget* left = create_device_panel();
    left->setMinimumWidth(SIDE_COLUMN_WIDTH);
    QWidget* center = create_center_panel();
    QWidget* right = create_data_panel();
    right->setMinimumWidth(SIDE_COLUMN_WIDTH);
    // The panes go in hidden: a splitter measures every shown pane as it takes it, and a measurement
    // before the theme is thrown away with the theme's fonts. They are shown once it is applied.
    for (QWidget* pane : {left, center, right}) {
        pane->hide();
        splitter->addWidget(pane);
    }
    // A splitter lets the user collapse a pane below its minimum; the side columns never go
    // narrower than their minimum width.
    splitter->setCollapsible(0, false);
    splitter->setCollapsible(2, false);
    layout->addWidget(splitter, 1);
    _splitter = splitter;

    layout->addWidget(create_bottom_panel());

    status_bar = new QStatusBar(this);
    setStatusBar(status_bar);
    status_bar->showMessage(QString::fromUtf8(STATUS_TEXT));
    // Hovering a menu entry hands its (empty) status tip to the bar, which would wipe the text
    // for the rest of the run; the bar shows it again at once.
    connect(status_bar, &QStatusBar::messageChanged, this, [this](const QString& message) {
        if (message.isEmpty())
            status_bar->showMessage(QString::fromUtf8(STATUS_TEXT));
    });

    _load_icons();
}

// The splitter's panes, shown and given their widths once the theme is applied: the widths are kept
// at least at each pane's smallest size, which is measured in the theme's fonts.
void MainWindow::_show_panes()
{
    for (int i = 0; i < _splitter->count(); ++i)
        _splitter->widget(i)->show();
    _splitter->setSizes({SIDE_COLUMN_WIDTH, CENTER_COLUMN_WIDTH, SIDE_COLUMN_WIDTH});
}

QWidget* MainWindow::create_center_panel()
{
    auto* frame = new QFrame();
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(10, 10, 10, 10);

    tab_widget = new QTabWidget();
    tab_widget->setDocumentMode(true);
    tab_widget->addTab(create_control_page(), QStringLiteral("📊 设备控制"));
    tab_widget->addTab(create_flow_page(), QStringLiteral("⚡ 自动化流程"));
    layout->addWidget(tab_widget);
    return frame;
}

QString MainWindow::_theme_style_sheet()
{
    return theme_rules().join(QLatin1Char('\n'));
}

void MainWindow::apply_theme()
{
    setStyleSheet(_theme_style_sheet());
}

void MainWindow::_load_icons()
{
    _icons_dir = QDir(get_base_dir()).filePath(QStringLiteral("icons"));
    const QString app_icon = QDir(_icons_dir).filePath(QStringLiteral("app_icon.png"));
    if (QFile::exists(app_icon))
        setWindowIcon(QIcon(app_icon));
}

void MainWindow::_set_window_icon(QWidget* window, const QString& icon_name)
{
    if (!window)
        return;
    const QString path = QDir(_icons_dir).filePath(icon_name);
    if (QFile::exists(path))
        window->setWindowIcon(QIcon(path));
}

void MainWindow::create_menu_bar()
{
    QMenuBar* bar = menuBar();

    // Every entry runs a window operation; failures end up in the run log, never in Qt.
    auto add_entry = [this](QMenu* menu, const QString& text, const QString& operation,
                            void (MainWindow::*slot)(), const char* shortcut = nullptr) {
        auto* action = new QAction(text, this);
        if (shortcut)
            action->setShortcut(QKeySequence(QString::fromLatin1(shortcut)));
        if (slot)
            connect(action, &QAction::triggered, this, [this, operation, slot] { _guarded(operation, [this, slot] { (this->*slot)(); }); });
        menu->addAction(action);
        return action;
    };

    QMenu* file_menu = bar->addMenu(QStringLiteral("文件(&F)"));
    QAction* save_preset = add_entry(file_menu, QStringLiteral("保存预设(&S)"), QStringLiteral("保存预设"), nullptr, "Ctrl+S");
    QAction* load_preset = add_entry(file_menu, QStringLiteral("加载预设(&L)"), QStringLiteral("加载预设"), nullptr, "Ctrl+O");
    file_menu->addSeparator();
    QAction* manage = add_entry(file_menu, QStringLiteral("管理预设(&M)"), QStringLiteral("管理预设"), nullptr);
    _wire_preset_actions(save_preset, load_preset, manage);
    file_menu->addSeparator();
    add_entry(file_menu, QStringLiteral("导出日志(&E)"), QStringLiteral("导出日志"), &MainWindow::export_log);
    file_menu->addSeparator();
    QAction* quit_action = add_entry(file_menu, QStringLiteral("退出(&X)"), QString(), nullptr, "Ctrl+Q");
    connect(quit_action, &QAction::triggered, this, &QWidget::close);

    QMenu* tools_menu = bar->addMenu(QStringLiteral("工具(&T)"));
    add_entry(tools_menu, QStringLiteral("⚡ 脉冲测试(&P)"), QStringLiteral("打开脉冲测试"), &MainWindow::open_pulse_test);
    add_entry(tools_menu, QStringLiteral("🧲 磁场控制(&M)"), QStringLiteral("打开磁场控制"), &MainWindow::open_magnetic_field);
    add_entry(tools_menu, QStringLiteral("📈 IV特性测试(&I)"), QStringLiteral("打开IV测试"), &MainWindow::open_iv_test);
    tools_menu->addSeparator();
    add_entry(tools_menu, QStringLiteral("🔍 扫描设备(&D)"), QStringLiteral("扫描设备"), &MainWindow::scan_devices);

    QMenu* help_menu = bar->addMenu(QStringLiteral("帮助(&H)"));
    add_entry(help_menu, QStringLiteral("关于(&A)"), QStringLiteral("显示关于"), &MainWindow::show_about);
}

bool MainWindow::event(QEvent* event)
{
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::Paint && _serial_snapshot_pending) {
        // Right after the first paint, not before it: the listing takes a noticeable moment.
        QTimer::singleShot(0, this, [this] {
            if (_serial_snapshot_pending)
                _guarded(QStringLiteral("记录设备状态"), [this] { _take_serial_snapshot(); });
        });
    }
    return handled;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    _shutdown(!_closing_unattended);
    event->accept();
}

void MainWindow::close_for_termination()
{
    _closing_unattended = true;
    close();
}

void MainWindow::_shutdown(bool ask)
{
    // Closing hides the window: nothing it started may go on working unseen, so the whole
    // routine runs on the first close, and the destructor runs it only when no close came first.
    if (_shut_down)
        return;
    _shut_down = true;
    if (_auto_refresh_timer)
        _auto_refresh_timer->stop();
    _stop_flow_worker(FLOW_STOP_WAIT_MS);
    // The sweeps end, their outputs off, while their windows and sessions are all still there.
    const QStringList left_on = _end_sweeps_for_close();
    _clear_control_host();
    _close_tool_windows();
    _stop_updater();
    if (device_manager)
        device_manager->disconnect_all();
    if (left_on.isEmpty())
        return;
    // Said last, once no instrument is left that a box's event loop could drive.
    const QString text = left_on.join(QLatin1Char('\n'));
    if (ask)
        message_warning(this, QStringLiteral("警告"), text);
    else
        console_line(text);
}

QString get_base_dir()
{
    return QCoreApplication::applicationDirPath();
}

void prepare_application()
{
    install_qt_translation();
    // A family the windows name but the machine lacks makes Qt ask fontconfig for a stand-in at
    // every new font request. Settling once on the family it picks today looks the same and
    // spares the start-up those look-ups.
    const QFontDatabase fonts;
    for (const QString& family : {QStringLiteral("Microsoft YaHei"), QStringLiteral("Consolas")}) {
        if (fonts.hasFamily(family))
            continue;
        const QString picked = QFontInfo(QFont(family)).family();
        if (!picked.isEmpty() && picked.compare(family, Qt::CaseInsensitive) != 0)
            QFont::insertSubstitution(family, picked);
    }
    QApplication::setFont(QFont(QStringLiteral("Microsoft YaHei"), 10));
    // A wheel scrolling a window or a hosted panel passes over its set-point boxes and tab bars:
    // it must change none of them, in whichever window it turns.
    guard_wheel_in_scroll_areas();
}

int run_app(int& argc, char** argv)
{
    QApplication app(argc, argv);
    prepare_application();
    MainWindow window;
    window.show();
    install_termination_close();
    return app.exec();
}
