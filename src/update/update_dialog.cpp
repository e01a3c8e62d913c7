/*
 * Builds the updater's three dialogs by hand from Qt widgets. UpdateDialog shows an offered update
 * and only reports the choice through accept or reject; acting on it is left to the code that ran
 * it. DownloadDialog is a passive display, driven by set_progress and then set_finished.
 * AboutDialog starts a manual check through the UpdateManager, picks its own answer out of the
 * manager's signal by check id, shows an UpdateDialog for an offered update and passes an accepted
 * one to its parent window. Labels that carry outside text are set to plain text.
 */
#include "update/update_dialog.h"

#include "common/number_text.h"
#include "dialogs/dialog_run.h"
#include "update/update_download_starter.h"
#include "update/update_manager.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Sets background and text colour together, so that a dark system palette cannot put light text on
// the white background.
const char* const DIALOG_STYLE = "QDialog { background-color: #ffffff; } QLabel { color: #333333; }";

// An empty label squeezed to one pixel by its style sheet. It is returned without a parent, so the
// caller must add it to a layout, which sees to its ownership.
QLabel* separator()
{
    auto* line = new QLabel;
    line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    line->setStyleSheet("background: #e0e0e0; min-height: 1px; max-height: 1px;");
    return line;
}

// Accepts the null pointer of a missing key too, so info_text needs no check of its own. Integers
// and fractions both come back as double.
double size_value(const nlohmann::ordered_json* v)
{
    if (!v || !v->is_number())
        return 0.0;  // a size that is no number shows as 0
    return v->get<double>();
}

}  // namespace

// ---- UpdateDialog ----

UpdateDialog::UpdateDialog(const UpdateInfo& info, QWidget* parent) : QDialog(parent), update_info(info)
{
    setWindowTitle(QStringLiteral("发现新版本"));
    setFixedSize(520, 450);
    // Clears this one hint and keeps the other window flags as QDialog set them.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setStyleSheet(DIALOG_STYLE);
    // Reads update_info, which the initialiser list has already filled.
    _init_ui();
}

// Turns bytes into MB by dividing twice by 1024: 52428800 / 1024 / 1024 is 50, shown with one
// decimal.
QString UpdateDialog::info_text(const UpdateInfo& info)
{
    // The presence of "file_size" decides, not its value: if it is there but is no number, the
    // size shows as 0 and "size" is not tried.
    const auto* size = info.contains("file_size") ? info.value("file_size") : info.value("size");
    const double mb = size_value(size) / 1024 / 1024;
    QString text = QStringLiteral("📦 文件大小: ") + format_fixed(mb, 1) + " MB";
    if (info.truthy("publish_date"))
        text += QStringLiteral("    📅 发布日期: ") + info.str("publish_date");
    return text;
}

// Either key is enough. The answer decides in _init_ui whether the dialog offers a way to
// postpone.
bool UpdateDialog::is_forced(const UpdateInfo& info)
{
    return info.truthy("force_update") || info.truthy("force");
}

// Adds the rows from top to bottom, so the order of the code is the order on screen. Optional
// fields of the record get a substitute text or are left out.
void UpdateDialog::_init_ui()
{
    auto* layout = new QVBoxLayout;
    layout->setSpacing(12);
    layout->setContentsMargins(25, 25, 25, 25);

    auto* title_row = new QHBoxLayout;
    auto* icon_label = new QLabel(QStringLiteral("🎉"));
    icon_label->setStyleSheet("font-size: 28px; background: transparent;");
    title_row->addWidget(icon_label);
    auto* texts = new QVBoxLayout;
    // A record without "version" never reaches here from a check, except over an installed 0 or 0.0.
    const QString version = update_info.contains("version") ? update_info.str("version") : QStringLiteral("?");
    // The version, the date and the installed version's file are outside text: shown as text.
    title_label = new QLabel(QStringLiteral("新版本 V") + version + QStringLiteral(" 可用！"));
    // Without this QLabel guesses the format, and a version such as "<b>2</b>" would be rendered
    // as markup instead of being shown literally.
    title_label->setTextFormat(Qt::PlainText);
    title_label->setStyleSheet("font-size: 18px; font-weight: bold; color: #0052D9; background: transparent;");
    texts->addWidget(title_label);
    const QString current = update_info.contains("current_version") ? update_info.str("current_version") : QStringLiteral("未知");
    subtitle = new QLabel(QStringLiteral("当前版本: V") + current);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setStyleSheet("color: #666; font-size: 12px; background: transparent;");
    texts->addWidget(subtitle);
    title_row->addLayout(texts);
    title_row->addStretch();
    layout->addLayout(title_row);

    layout->addWidget(separator());

    auto* changelog_label = new QLabel(QStringLiteral("📋 更新内容:"));
    changelog_label->setStyleSheet("font-weight: bold; margin-top: 5px; background: transparent;");
    layout->addWidget(changelog_label);

    changelog_list = new QListWidget;
    // The dialog has a fixed size, so a long change log has to scroll inside the list instead of
    // pushing the buttons out.
    changelog_list->setMaximumHeight(150);
    changelog_list->setStyleSheet(
        "QListWidget { border: 1px solid #e0e0e0; border-radius: 6px; padding: 8px; background: #f9f9f9; color: #333333; }"
        "QListWidget::item { padding: 6px; border-bottom: 1px solid #f0f0f0; color: #333333; }");
    // A missing changelog, or one that is no array, leaves the list empty; the heading above it
    // stays.
    if (const auto* log = update_info.value("changelog"); log && log->is_array()) {
        for (const auto& entry : *log) {
            // python_str takes the JSON value itself, so an entry need not be a string.
            auto* item = new QListWidgetItem(QStringLiteral("• ") + python_str(entry));
            // Enabled alone: the entry is drawn normally but cannot be selected, edited or
            // dragged.
            item->setFlags(Qt::ItemIsEnabled);
            changelog_list->addItem(item);
        }
    }
    layout->addWidget(changelog_list);

    info_label = new QLabel(info_text(update_info));
    info_label->setTextFormat(Qt::PlainText);
    info_label->setStyleSheet("color: #666; font-size: 12px; padding: 5px 0; background: transparent;");
    layout->addWidget(info_label);

    // Of force_label and btn_later exactly one is created, depending on this value, so code that
    // uses either must allow for its absence.
    const bool forced = is_forced(update_info);
    if (forced) {
        force_label = new QLabel(QStringLiteral("⚠️ 此更新为强制更新"));
        force_label->setStyleSheet("color: #F85149; font-weight: bold; background: #FFF0F0; padding: 8px; border-radius: 4px;");
        layout->addWidget(force_label);
    }

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    if (!forced) {
        btn_later = new QPushButton(QStringLiteral("稍后再说"));
        btn_later->setStyleSheet(
            "QPushButton { padding: 8px 20px; border: 1px solid #ccc; border-radius: 4px; background: #ffffff; color: #333333; }"
            "QPushButton:hover { background: #f0f0f0; border-color: #999; }");
        connect(btn_later, &QPushButton::clicked, this, &QDialog::reject);
        buttons->addWidget(btn_later);
    }
    btn_update = new QPushButton(QStringLiteral("立即更新"));
    btn_update->setStyleSheet(
        "QPushButton { padding: 8px 24px; background: #0052D9; color: #ffffff; border: none; border-radius: 4px; font-weight: bold; }"
        "QPushButton:hover { background: #366EF4; }");
    // Only closes the dialog with the result Accepted; no download starts here.
    connect(btn_update, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(btn_update);
    layout->addLayout(buttons);

    // The widgets were created without a parent. Installing the layout makes them children of the
    // dialog, which then deletes them.
    setLayout(layout);
}

// ---- DownloadDialog ----

DownloadDialog::DownloadDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("正在下载更新"));
    setFixedSize(450, 200);
    // The close button goes as well as the help button, which leaves btn_cancel as the visible way
    // out during a download.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint & ~Qt::WindowCloseButtonHint);
    setStyleSheet(DIALOG_STYLE);
    _init_ui();
}

void DownloadDialog::_init_ui()
{
    auto* layout = new QVBoxLayout;
    layout->setSpacing(15);
    layout->setContentsMargins(25, 25, 25, 25);

    title_label = new QLabel(QStringLiteral("正在下载更新包..."));
    title_label->setStyleSheet("font-size: 16px; font-weight: bold; background: transparent;");
    layout->addWidget(title_label);

    progress_bar = new QProgressBar;
    // Matches the percentages that set_progress passes on unchanged.
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setStyleSheet(
        "QProgressBar { border: 1px solid #ccc; border-radius: 4px; text-align: center; height: 25px; background: #f5f5f5; }"
        "QProgressBar::chunk { background: #0052D9; border-radius: 4px; }");
    layout->addWidget(progress_bar);

    status_label = new QLabel(QStringLiteral("准备下载..."));
    status_label->setTextFormat(Qt::PlainText);   // a failure carries the server's words
    status_label->setStyleSheet("color: #666; background: transparent;");
    layout->addWidget(status_label);

    auto* row = new QHBoxLayout;
    row->addStretch();
    // Nothing is connected to it here, so what a click does is up to the code that connects to its
    // clicked signal.
    btn_cancel = new QPushButton(QStringLiteral("取消"));
    btn_cancel->setStyleSheet(
        "QPushButton { padding: 6px 20px; border: 1px solid #ccc; border-radius: 4px; background: #ffffff; color: #333333; }"
        "QPushButton:hover { background: #f0f0f0; }");
    row->addWidget(btn_cancel);
    layout->addLayout(row);

    setLayout(layout);
}

// Takes a percentage, or a negative number as the sign that the download is over and the file is
// being checked. 42 moves the bar and shows "42%"; -1 changes the text only and leaves the bar
// where it was.
void DownloadDialog::set_progress(int value)
{
    if (value < 0) {
        status_label->setText(QStringLiteral("正在校验文件..."));
        return;
    }
    progress_bar->setValue(value);
    status_label->setText(QStringLiteral("下载进度: ") + QString::number(value) + "%");
}

// Shows the outcome and keeps the dialog open, so that the message can be read. The button gets a
// new caption but keeps its connections, so their handler must also cope with a click after the
// end.
void DownloadDialog::set_finished(bool success, const QString& message)
{
    title_label->setText(success ? QStringLiteral("下载完成！") : QStringLiteral("下载失败"));
    status_label->setText(message);
    // A new style sheet replaces the label's old one completely, so the transparent background has
    // to be repeated.
    status_label->setStyleSheet(success ? "color: #3FB950; background: transparent;" : "color: #F85149; background: transparent;");
    btn_cancel->setText(QStringLiteral("关闭"));
}

// ---- AboutDialog ----

AboutDialog::AboutDialog(QWidget* parent, UpdateManager* manager) : QDialog(parent), update_manager(manager)
{
    setWindowTitle(QStringLiteral("关于"));
    // A minimum instead of a fixed size: this box may be enlarged, and the scroll area takes up
    // the extra height.
    setMinimumSize(560, 560);
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    setStyleSheet(DIALOG_STYLE);
    _init_ui();
}

void AboutDialog::_init_ui()
{
    auto* layout = new QVBoxLayout;
    layout->setSpacing(12);
    layout->setContentsMargins(25, 25, 25, 25);

    // Appends to the layout at once, so the calls below must stay in display order.
    auto centred = [&](const QString& text, const char* style) {
        auto* label = new QLabel(text);
        label->setStyleSheet(style);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
    };
    centred(QStringLiteral("🔬 Torvane"), "font-size: 24px; font-weight: bold; color: #0052D9; background: transparent;");
    // A literal of its own, not taken from the version that the update check compares, so the two
    // have to be kept in step by hand.
    centred(QStringLiteral("版本 1.3.0"), "font-size: 15px; color: #666; background: transparent;");
    centred(QStringLiteral("多品牌、多仪器集成自动化测试平台"), "color: #666; font-size: 13px; background: transparent;");
    layout->addWidget(separator());

    auto* scroll = new QScrollArea;
    // Lets the content follow the width of the viewport. The labels can then wrap their lines,
    // which matters because the horizontal scroll bar is switched off.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* content_layout = new QVBoxLayout(content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(10);
    // Puts a heading and one wrapped label into the scrolled content; the lines share that label,
    // joined by line breaks.
    auto section = [&](const QString& heading, const QStringList& lines) {
        auto* h = new QLabel(heading);
        h->setStyleSheet("font-weight: bold; font-size: 14px; background: transparent;");
        content_layout->addWidget(h);
        auto* body = new QLabel(lines.join("\n"));
        body->setWordWrap(true);
        body->setStyleSheet("color: #555; font-size: 12px; background: transparent;");
        content_layout->addWidget(body);
    };
    section(QStringLiteral("✨ 主要功能特性"),
            {QStringLiteral("• 设备管理 — 自动扫描并连接 VISA / 串口设备，支持多品牌仪器"),
             QStringLiteral("• 设备控制 — 实时控制万用表、电源、示波器等仪器参数"),
             QStringLiteral("• 自动化流程 — 可视化流程编辑器，支持延时/测量/开关/等待/记录等动作"),
             QStringLiteral("• 预设管理 — 保存和加载常用测试流程，提高测试效率"),
             QStringLiteral("• IV特性测试 — 电源与万用表协同，自动扫描电压-电流曲线"),
             QStringLiteral("• 数据记录 — 实时记录测量数据，支持 CSV 格式导出"),
             QStringLiteral("• 自动更新 — 在线检查新版本，一键下载安装")});
    section(QStringLiteral("🔌 支持的仪器设备"),
            {QStringLiteral("• 数字万用表 — Keysight 344xx / Keithley 2000/2100/DMM6500 / RIGOL DM3000"),
             QStringLiteral("• 直流电源 — Keysight E36xxx / Keithley 2200 / RIGOL DP800 / ITECH IT6xxx"),
             QStringLiteral("• 示波器 — Tektronix MDO/TBS/TDS/DPO / Keysight DSOX/MSOX / RIGOL DS/MSO"),
             QStringLiteral("• 电子负载 — ITECH IT8xxx"),
             QStringLiteral("• 脉冲发生器 — STM32G474 (串口)"),
             QStringLiteral("• 磁场控制 — 赫姆霍兹线圈控制器"),
             QStringLiteral("• 热流仪 — Netzsch / TA / Linseis / Mettler Toledo / Shimadzu"),
             QStringLiteral("• 大功率电流源 — Keysight N6900/N8900 / Keithley 2260B/2280S")});
    // Takes up spare height at the bottom, so the sections stay together at the top when the box
    // is enlarged.
    content_layout->addStretch();
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    update_status_label = new QLabel;
    update_status_label->setTextFormat(Qt::PlainText);   // a failure carries the server's reason phrase
    update_status_label->setAlignment(Qt::AlignCenter);
    update_status_label->setStyleSheet("font-size: 12px; padding: 4px; background: transparent;");
    // Stays hidden until a check has answered, and is hidden again whenever a new one starts.
    update_status_label->hide();
    layout->addWidget(update_status_label);

    auto* buttons = new QHBoxLayout;
    btn_check_update = new QPushButton(QStringLiteral("🔍 检查更新"));
    btn_check_update->setStyleSheet(
        "QPushButton { padding: 8px 20px; background: #0052D9; color: #ffffff; border: none; border-radius: 4px; }"
        "QPushButton:hover { background: #366EF4; }");
    connect(btn_check_update, &QPushButton::clicked, this, &AboutDialog::_check_update);
    buttons->addWidget(btn_check_update);
    buttons->addStretch();
    auto* btn_close = new QPushButton(QStringLiteral("关闭"));
    btn_close->setStyleSheet(
        "QPushButton { padding: 8px 20px; border: 1px solid #ccc; border-radius: 4px; background: #ffffff; color: #333333; }"
        "QPushButton:hover { background: #f0f0f0; }");
    connect(btn_close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(btn_close);
    layout->addLayout(buttons);

    setLayout(layout);
}

// Starts a manual check and returns without waiting; the answer arrives in _on_manual_check.
// Without a manager, or while a check is running, a click does nothing.
void AboutDialog::_check_update()
{
    if (!update_manager || _checking_update)
        return;
    _checking_update = true;
    btn_check_update->setEnabled(false);
    btn_check_update->setText(QStringLiteral("⏳ 检查中..."));
    update_status_label->hide();
    // One connection of this box's handler, however often the user checks.
    QObject::disconnect(_connection);
    // Connected before the check is started, so that its answer finds the handler in place.
    _connection = connect(update_manager.data(), &UpdateManager::check_finished, this, &AboutDialog::_on_manual_check);
    // Kept to recognise the answer; 0 stands for no check pending.
    _check_id = update_manager->check_update(false);
}

// Restores the button first and then shows one of three outcomes: an offered update, an error, or
// the message that the installed version is current.
void AboutDialog::_on_manual_check(const UpdateInfo& result)
{
    // Only the answer to this box's own check (the main window answers its own silent one).
    if (_check_id == 0 || result.check_id != _check_id)
        return;
    // Reset before the dialog below opens, so that the box is already back in its idle state while
    // the dialog is up, and a repeated signal with the same id is ignored.
    _check_id = 0;
    _checking_update = false;
    btn_check_update->setEnabled(true);
    btn_check_update->setText(QStringLiteral("🔍 检查更新"));

    if (result.has_update()) {
        const QString version = result.contains("version") ? result.str("version") : QStringLiteral("?");
        update_status_label->setText(QStringLiteral("🎉 发现新版本 V") + version);
        update_status_label->setStyleSheet(
            "font-size: 12px; color: #0052D9; padding: 4px; background: #E8F3FF; border-radius: 4px;");
        update_status_label->show();
        // Lives on the stack and is destroyed at the end of this block; having this box as its
        // parent does not lead to a second deletion, since it leaves the parent's children when
        // destroyed.
        UpdateDialog dialog(result, this);
        if (run_dialog(&dialog) == QDialog::Accepted) {
            // The parent is known only as a QWidget. If there is none, or it does not implement
            // UpdateDownloadStarter, the cast gives null and no download starts.
            if (auto* starter = dynamic_cast<UpdateDownloadStarter*>(parentWidget()))
                starter->_start_update_download(result);
        }
        return;
    }
    const auto error = result.text("error");
    // An "error" key that is present but not truthy does not count as a failure and leads to the
    // up-to-date message.
    if (result.contains("error") && result.truthy("error")) {
        // Prefers the result of text() and falls back to str() when text() yields nothing.
        update_status_label->setText(QStringLiteral("❌ ") + (error ? *error : result.str("error")));
        update_status_label->setStyleSheet(
            "font-size: 12px; color: #F85149; padding: 4px; background: #FFF0F0; border-radius: 4px;");
    } else {
        update_status_label->setText(QStringLiteral("✅ 当前已是最新版本"));
        update_status_label->setStyleSheet(
            "font-size: 12px; color: #3FB950; padding: 4px; background: #F0FFF4; border-radius: 4px;");
    }
    update_status_label->show();
}
