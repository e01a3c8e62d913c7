// The magnetic-field panel's menu commands: coil constants and the settings file, protection,
// system and storage commands.
#include "panels/magnetic_field_panel.h"

#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>

#include <cmath>
#include <utility>
#include <vector>

#include "common/failure_reason.h"
#include "common/json_file.h"
#include "common/number_text.h"
#include "common/save_file.h"
#include "devices/magnetic_field_supply.h"
#include "dialogs/dialog_run.h"
#include "dialogs/file_dialog.h"
#include "dialogs/message_box.h"
#include "panels/magnetic_field_dialogs.h"

namespace {

// Takes the exception text as UTF-8; the commands below append it to their own failure prefix for
// the log or a warning box.
QString error_text(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

// Rates of the baud box in button order, and the code the supply's command takes for each.
const std::vector<std::pair<int, int>> BAUD_CODES{{1200, 1},  {2400, 2},  {4800, 3},  {9600, 4},  {14400, 5},
                                                  {19200, 6}, {28800, 7}, {38400, 8}, {57600, 9}, {115200, 10}};

}  // namespace

// ---- coil and settings file ----

void MagneticFieldPanel::open_coil_config()
{
    // This copy shares ownership, so the supply outlives the modal dialog even if the panel's
    // device is replaced meanwhile. With no supply yet, one is created and kept as the panel's
    // device, so the constants can be edited before a connection exists. It stays there even if
    // the dialog is then cancelled.
    auto supply = device;
    if (!supply) {
        supply = std::make_shared<MagneticFieldSupply>();
        device = supply;
        _update_link();
    }
    // The dialog reads the supply's constants in its constructor, so supply must not be null here.
    CoilConfigDialog dialog(supply, this);
    if (run_dialog(&dialog) != QDialog::Accepted)
        return;
    const CoilConfigRecord values = dialog.get_values();
    // Into the supply the dialog showed, whatever the panel holds now.
    supply->model = values.model;
    // The constants take effect before the save is tried, so a failed save does not undo them.
    supply->max_field_gauss = values.max_field_gauss;
    supply->current_per_gauss = values.current_per_gauss;
    supply->coil_resistance = values.coil_resistance;
    // The summary and the field ranges show the constants the supply now works to, saved or not.
    update_coil_info();
    // Declared ahead of save_config() so that it covers the call; text() below puts the warning
    // together while the scope still lives.
    const FailureReasonScope failure;
    if (!supply->save_config()) {
        // The new constants are in use but not stored: the next start would forget them.
        message_warning(this, QStringLiteral("错误"),
                        failure.text(QStringLiteral("保存失败\n新的线圈参数已生效，但未保存")));
        // Leaves before the success line, so the log does not claim a save that failed.
        return;
    }
    log(QStringLiteral("配置已保存: 电阻=") + format_shortest(values.coil_resistance) + QStringLiteral("Ω"));
}

// Exports to a path the user picks. It only reads the supply, while open_coil_config() changes it
// and then calls the supply's own save_config().
void MagneticFieldPanel::save_config_file()
{
    const QString path =
        get_save_path(this, QStringLiteral("保存配置"), QStringLiteral("config.json"), QStringLiteral("JSON (*.json)"));
    // Taken after the file dialog has closed, so the supply the panel holds at that moment is the
    // one written. An empty path, as from a cancelled dialog, ends the command without a message.
    const auto supply = device;
    if (path.isEmpty() || !supply)
        return;
    // An ordered_json keeps the order of insertion, so the file lists the keys as they are
    // assigned here. load() takes a plain double out of the supply's field for the JSON value.
    nlohmann::ordered_json doc;
    doc["max_field_gauss"] = supply->max_field_gauss.load();
    doc["current_per_gauss"] = supply->current_per_gauss.load();
    doc["model"] = supply->model.toStdString();
    QString error;
    if (!save_file_atomically(path, json_dump(doc, JsonText::ASCII), &error)) {
        message_warning(this, QStringLiteral("错误"), with_reason(QStringLiteral("保存失败"), error));
        return;
    }
    log(QStringLiteral("配置已保存"));
}

// Checks the whole file first and changes the supply last, so a refused file leaves the constants
// in use untouched.
void MagneticFieldPanel::load_config_file()
{
    const QString path =
        get_open_path(this, QStringLiteral("加载配置"), QStringLiteral("config.json"), QStringLiteral("JSON (*.json)"));
    if (path.isEmpty())
        return;
    QString error;
    std::optional<nlohmann::ordered_json> doc;
    // The reader can fail in two ways, by an empty result with error filled or by an exception.
    // After an exception doc was never assigned and is still empty, so both ways end in the same
    // refusal below.
    try {
        doc = read_json_file(path, &error);
    } catch (const std::exception& e) {
        error = path + QStringLiteral(": ") + QString::fromUtf8(e.what());  // "1e999" overflows the reader
    }
    // Returns void, which lets each check below warn and leave the function in one return
    // statement.
    const auto refuse = [this](const QString& text) {
        message_warning(this, QStringLiteral("错误"), with_reason(QStringLiteral("加载失败"), text));
    };
    if (!doc)
        return refuse(error);
    if (!doc->is_object())
        return refuse(path + QStringLiteral(": 配置文件的顶层不是对象"));
    // A coil constant must be a positive number: 0 would send 0 A for every field and divide by zero.
    double values[2] = {MagneticFieldSupply::DEFAULT_MAX_FIELD_GAUSS, MagneticFieldSupply::DEFAULT_CURRENT_PER_GAUSS};
    // keys[i] belongs to values[i], so both arrays must keep the same order. A missing key leaves
    // the default in its slot: a file with only max_field_gauss = 150 sets 150 and puts
    // current_per_gauss back to its default, not to what the supply held before.
    const char* const keys[2] = {"max_field_gauss", "current_per_gauss"};
    for (int i = 0; i < 2; ++i) {
        const auto it = doc->find(keys[i]);
        if (it == doc->end())
            continue;
        // The type is tested before get<double>(), which would throw on a string, outside the try
        // above. The text "5" gives number = false and v = 0.0 and is refused, with dump() showing
        // the value as it stands in the file.
        const bool number = it->is_number();
        const double v = number ? it->get<double>() : 0.0;
        if (!number || !std::isfinite(v) || v <= 0)
            return refuse(QString::fromLatin1(keys[i]) + QStringLiteral(" 必须为正数: ") + QString::fromStdString(it->dump()));
        values[i] = v;
    }
    // Reached only when both values passed, so a bad second key cannot leave the supply with half
    // of a new pair.
    if (const auto supply = device) {
        supply->max_field_gauss = values[0];
        supply->current_per_gauss = values[1];
        update_coil_info();
    }
    log(QStringLiteral("配置已加载"));
}

// ---- protection ----

template <typename Dialog>
void MagneticFieldPanel::_open_protection_dialog()
{
    // Tested once before the dialog opens; the protection dialogs test the link again on each
    // press of their apply button, since it may drop while they are open.
    if (!check_connection())
        return;
    // Dialog can be any class built from a supply and a parent. The result of run_dialog() is not
    // needed, because these dialogs send their commands themselves.
    Dialog dialog(device, this);
    run_dialog(&dialog);
}

void MagneticFieldPanel::open_preset_config()
{
    _open_protection_dialog<PresetConfigDialog>();
}

void MagneticFieldPanel::open_ovp_config()
{
    _open_protection_dialog<OVPConfigDialog>();
}

void MagneticFieldPanel::open_ocp_config()
{
    _open_protection_dialog<OCPConfigDialog>();
}

// Collects all four answers before showing anything. An exception in any of the queries skips the
// box and leaves only a log line.
void MagneticFieldPanel::query_protection_status()
{
    if (!check_connection())
        return;
    const auto supply = device;
    try {
        // An unanswered query shows as such, not as an empty field.
        const auto ask = [&supply](const QString& query) {
            return supply->send_command(query, true).value_or(QStringLiteral("无响应"));
        };
        const QString ovp_trip = ask(QStringLiteral(":VOLT:PROT:TRIP?"));
        const QString ocp_trip = ask(QStringLiteral(":CURR:PROT:TRIP?"));
        const QString ovp_state = ask(QStringLiteral(":VOLT:PROT:STAT?"));
        const QString ocp_state = ask(QStringLiteral(":CURR:PROT:STAT?"));
        message_information(this, QStringLiteral("保护状态"),
                            QStringLiteral("OVP状态: ") + ovp_state + QStringLiteral("\nOVP触发: ") + ovp_trip +
                                QStringLiteral("\nOCP状态: ") + ocp_state + QStringLiteral("\nOCP触发: ") + ocp_trip);
        log(QStringLiteral("保护状态: OVP=") + ovp_state + QStringLiteral(", OCP=") + ocp_state);
    } catch (const std::exception& e) {
        log(QStringLiteral("查询保护状态失败: ") + error_text(e));
    }
}

void MagneticFieldPanel::clear_protection()
{
    _command(QStringLiteral(":OUTP:PROT:CLE"), QStringLiteral("保护状态已清除"), QStringLiteral("清除失败: "));
}

// ---- system and storage ----

void MagneticFieldPanel::_command(const QString& line, const QString& success_log, const QString& failure_prefix)
{
    // Shared path of the commands that expect no answer. The success line means only that
    // send_command() returned without throwing; its result is not looked at.
    if (!check_connection())
        return;
    const auto supply = device;
    try {
        supply->send_command(line);
        log(success_log);
    } catch (const std::exception& e) {
        log(failure_prefix + error_text(e));
    }
}

void MagneticFieldPanel::_query(const QString& line, const QString& box_title, const QString& box_prefix,
                                const QString& log_prefix, const QString& failure_prefix)
{
    if (!check_connection())
        return;
    const auto supply = device;
    try {
        // The second argument asks for a reply. No reply and an empty reply are treated alike:
        // neither a box nor a log line appears.
        const std::optional<QString> reply = supply->send_command(line, true);
        if (reply && !reply->isEmpty()) {
            message_information(this, box_title, box_prefix + *reply);
            log(log_prefix + *reply);
        }
    } catch (const std::exception& e) {
        log(failure_prefix + error_text(e));
    }
}

void MagneticFieldPanel::query_device_id()
{
    // The empty box prefix makes the box show the bare reply, since its title already names it.
    _query(QStringLiteral("*IDN?"), QStringLiteral("设备ID"), QString(), QStringLiteral("设备ID: "), QStringLiteral("查询失败: "));
}

void MagneticFieldPanel::query_scpi_version()
{
    _query(QStringLiteral(":SYST:VERS?"), QStringLiteral("SCPI版本"), QStringLiteral("SCPI版本: "),
           QStringLiteral("SCPI版本: "), QStringLiteral("查询版本失败: "));
}

void MagneticFieldPanel::query_memory_position()
{
    _query(QStringLiteral(":SYST:MEM?"), QStringLiteral("存储位置"), QStringLiteral("当前存储位置: "),
           QStringLiteral("存储位置: "), QStringLiteral("查询失败: "));
}

void MagneticFieldPanel::reset_device()
{
    // Goes out at once, without asking the user to confirm.
    _command(QStringLiteral("*RST"), QStringLiteral("设备已复位"), QStringLiteral("复位失败: "));
}

void MagneticFieldPanel::set_local_mode()
{
    _command(QStringLiteral(":SYST:LOC"), QStringLiteral("已切换到本地模式"), QStringLiteral("切换失败: "));
}

void MagneticFieldPanel::set_remote_mode()
{
    _command(QStringLiteral(":SYST:REM"), QStringLiteral("已切换到远程模式"), QStringLiteral("切换失败: "));
}

void MagneticFieldPanel::set_lock_mode()
{
    _command(QStringLiteral(":SYST:RWL"), QStringLiteral("已切换到锁定模式"), QStringLiteral("切换失败: "));
}

void MagneticFieldPanel::set_beep(bool enabled)
{
    // The parentheses are needed because + binds tighter than ?:. With enabled = true the line
    // becomes ":SYST:BEEP:STAT ON".
    _command(QStringLiteral(":SYST:BEEP:STAT ") + (enabled ? QStringLiteral("ON") : QStringLiteral("OFF")),
             QStringLiteral("蜂鸣器已") + (enabled ? QStringLiteral("开启") : QStringLiteral("关闭")),
             QStringLiteral("设置失败: "));
}

void MagneticFieldPanel::set_baudrate()
{
    if (!check_connection())
        return;
    const auto supply = device;
    QMessageBox box(this);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(QStringLiteral("设置波特率"));
    box.setText(QStringLiteral("当前波特率: ") + QString::number(supply->baudrate) + QStringLiteral("\n\n请选择新的波特率："));
    // Remembers which rate each button stands for, so the choice need not be parsed back from the
    // button's text. The box owns the buttons, so the pointers hold only while it lives.
    std::vector<std::pair<QAbstractButton*, int>> buttons;
    for (const auto& [rate, code] : BAUD_CODES)
        buttons.emplace_back(box.addButton(QString::number(rate), QMessageBox::ActionRole), rate);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    run_dialog(&box);
    QAbstractButton* clicked = box.clickedButton();
    // 0 stands for no choice, as no entry of BAUD_CODES has that rate. Cancel is not in the list,
    // so it leaves 0 and nothing is sent.
    int rate = 0;
    for (const auto& [button, r] : buttons) {
        if (button == clicked)
            rate = r;
    }
    if (rate == 0)
        return;
    try {
        // The rate came from BAUD_CODES, so the search finds its code: 9600 gives 4 and the line
        // ":SYST:COMM:SER:BAUD 4".
        int code = 0;
        for (const auto& [r, c] : BAUD_CODES) {
            if (r == rate)
                code = c;
        }
        // Sent before the stored rate and the combo box change, so an exception leaves both at the
        // old rate.
        supply->send_command(QStringLiteral(":SYST:COMM:SER:BAUD ") + QString::number(code));
        supply->baudrate = rate;  // the open port keeps its rate until the next connect
        // findText() returns -1 for a rate the combo box does not list; its selection then stays
        // as it is.
        const int index = combo_baud->findText(QString::number(rate));
        if (index >= 0)
            combo_baud->setCurrentIndex(index);
        message_information(this, QStringLiteral("成功"),
                            QStringLiteral("波特率已设置为 ") + QString::number(rate) +
                                QStringLiteral("\n\n注意：需要重新连接串口才能生效"));
        log(QStringLiteral("波特率已设置为 ") + QString::number(rate));
    } catch (const std::exception& e) {
        // Shown in a box as well as logged, unlike the failures in _command().
        const QString text = QStringLiteral("设置波特率失败: ") + error_text(e);
        message_warning(this, QStringLiteral("错误"), text);
        log(text);
    }
}

void MagneticFieldPanel::save_to_group()
{
    if (!check_connection())
        return;
    // The mode text picks the dialog's title, button and command; "save" stores to a group.
    StorageDialog dialog(device, QStringLiteral("save"), this);
    run_dialog(&dialog);
}

void MagneticFieldPanel::load_from_group()
{
    if (!check_connection())
        return;
    // The dialog compares its mode only with "save", so this one recalls a group.
    StorageDialog dialog(device, QStringLiteral("load"), this);
    run_dialog(&dialog);
}
