// Measurement table: one numbered row per reading, values scaled to an SI prefix, CSV export.

#include "main_window/main_window.h"

#include "common/csv_writer.h"
#include "common/number_text.h"
#include "common/text_util.h"
#include "dialogs/file_dialog.h"
#include "dialogs/message_box.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>


namespace {

// Builds the measurement panel, fills its table and exports the readings as CSV. Each reading is
// held twice: as display text in the table cells, and as a record in data_records with the
// unscaled value, its unit and the full device name. Adding and clearing change both together,
// while the export works from the records alone and formats them with the same function as the
// cells. The panel has to be created before a reading is added or cleared, because that is where
// data_table is set.
constexpr int DEVICE_CELL_CHARS = 20;

}  // namespace

// The frame is returned without a parent, so the caller has to place it in the window, which then
// owns it. The table, title and buttons become children of the frame through its layout.
QWidget* MainWindow::create_data_panel()
{
    auto* panel = new QFrame();
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(10, 10, 10, 10);

    auto* title = new QLabel(QStringLiteral("📊 测量数据"));
    title->setFont(QFont(QStringLiteral("Microsoft YaHei"), 12, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);

    data_table = new QTableWidget();
    data_table->setColumnCount(4);
    data_table->setHorizontalHeaderLabels({QStringLiteral("序号"), QStringLiteral("测量值"), QStringLiteral("单位"),
                                           QStringLiteral("设备")});
    data_table->setToolTip(QStringLiteral("测量数据记录表\n自动记录设备测量结果"));
    data_table->setFont(QFont(QStringLiteral("Consolas"), 10));
    QHeaderView* header = data_table->horizontalHeader();
    // The value is what the table is read for, so it always shows in full; when the column is
    // narrow the device name gives way (elided, whole in its tool tip).
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::Stretch);
    data_table->setTextElideMode(Qt::ElideRight);
    layout->addWidget(data_table);

    auto* buttons = new QHBoxLayout();
    auto* btn_clear = new QPushButton(QStringLiteral("🗑 清空"));
    btn_clear->setToolTip(QStringLiteral("清空所有测量数据"));
    // Passing this as context ties the connection to the window's lifetime, so the lambda cannot
    // run on a destroyed window.
    connect(btn_clear, &QPushButton::clicked, this, [this] { _guarded(QStringLiteral("清空数据"), [this] { clear_data(); }); });
    auto* btn_export = new QPushButton(QStringLiteral("📁 导出CSV"));
    btn_export->setToolTip(QStringLiteral("导出测量数据到CSV文件\n可用Excel打开查看"));
    connect(btn_export, &QPushButton::clicked, this, [this] { _guarded(QStringLiteral("导出数据"), [this] { export_data(); }); });
    buttons->addWidget(btn_clear);
    buttons->addWidget(btn_export);
    layout->addLayout(buttons);
    return panel;
}

QPair<QString, QString> MainWindow::_format_auto_unit(double value, const QString& unit)
{
    return format_auto_unit(value, unit);
}

void MainWindow::add_data_record(double value, const QString& unit, const QString& device)
{
    // The explicit optional selects the other overload. Passing the plain double would match this
    // one again and recurse without end.
    add_data_record(std::optional<double>(value), unit, device);
}

void MainWindow::add_data_record(std::optional<double> value, const QString& unit, const QString& device)
{
    // The count taken before the insertion is the index of the new row: with 3 rows present the
    // reading goes to index 3 and is numbered 4.
    const int row = data_table->rowCount();
    data_table->insertRow(row);
    data_table->setItem(row, 0, new QTableWidgetItem(QString::number(row + 1)));
    QString value_text = QStringLiteral("--");
    QString unit_text;
    // Tests for presence, not for zero: a reading of 0.0 is formatted as a value, while a missing
    // one shows "--" with an empty unit.
    if (value) {
        const auto shown = _format_auto_unit(*value, unit);
        value_text = shown.first;
        unit_text = shown.second;
    }
    data_table->setItem(row, 1, new QTableWidgetItem(value_text));
    data_table->setItem(row, 2, new QTableWidgetItem(unit_text));
    auto* device_item = new QTableWidgetItem(left_chars(device, DEVICE_CELL_CHARS));
    device_item->setToolTip(plain_tool_tip(device));
    data_table->setItem(row, 3, device_item);
    // Keeps the value and unit as they came in, not the scaled text, so the export does not start
    // from already shortened digits.
    data_records.append(DataRecord{row + 1, value, unit, device});
}

void MainWindow::clear_data()
{
    // Numbers come from the row count, so the next reading starts at 1 again. The records must go
    // too, or an export would mix old and new rows under the same numbers.
    data_table->setRowCount(0);
    data_records.clear();
    log(QStringLiteral("数据已清空"), "INFO");
}

QList<QStringList> MainWindow::_data_csv_rows() const
{
    QList<QStringList> rows;
    rows.append({QStringLiteral("序号"), QStringLiteral("测量值"), QStringLiteral("单位"), QStringLiteral("设备")});
    for (const DataRecord& r : data_records) {
        if (r.value) {
            const auto shown = _format_auto_unit(*r.value, r.unit);
            // The device goes out in full here, although its table cell holds only the first 20
            // characters.
            rows.append({QString::number(r.number), shown.first, shown.second, r.device});
        } else {
            rows.append({QString::number(r.number), QStringLiteral("--"), QString(), r.device});
        }
    }
    return rows;
}

void MainWindow::export_data()
{
    if (data_records.isEmpty()) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("无数据可导出"));
        return;
    }
    const QString path = get_save_path(this, QStringLiteral("导出"), QStringLiteral("测量数据.csv"),
                                       QStringLiteral("CSV文件 (*.csv)"));
    // An empty path means no file was chosen, so the export ends without a message.
    if (path.isEmpty())
        return;
    QString error;
    // Fields go out as they are: the table's own format, read by spreadsheets as plain columns.
    if (!write_csv_file(path, _data_csv_rows(), &error, CsvQuoting::NONE)) {
        log(QStringLiteral("导出失败: ") + error, "ERROR");
        return;
    }
    log(QStringLiteral("已导出: ") + path, "SUCCESS");
    message_information(this, QStringLiteral("成功"), QStringLiteral("数据已导出到:\n") + path);
}
