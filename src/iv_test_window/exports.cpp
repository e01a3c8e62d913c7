// The live window's CSV export and curve images.

#include "iv_test_window/iv_test_window.h"

#include "common/csv_writer.h"
#include "common/number_text.h"
#include "common/save_file.h"
#include "common/time_text.h"
#include "dialogs/dialog_run.h"
#include "dialogs/file_dialog.h"
#include "dialogs/message_box.h"
#include "iv_test_window/plot_export.h"

#include <qcustomplot.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

QList<QStringList> IVTestWindow::_csv_rows() const
{
    QList<QStringList> rows;
    // The run's own unit picks the layout: amperes in milliamperes, anything else with a prefix.
    const bool milliamps = current_unit == QLatin1String("A");
    // The ampere layout needs no unit column because its header fixes the unit for all rows. The
    // other layout has a fourth column, since the prefix can differ from row to row.
    if (milliamps)
        rows << QStringList{QStringLiteral("序号"), QStringLiteral("电压(V)"), QStringLiteral("测量电流(mA)")};
    else
        rows << QStringList{QStringLiteral("序号"), QStringLiteral("电压(V)"), QStringLiteral("测量值"), QStringLiteral("单位")};
    // Numbers rows from 1 in list order, independently of the index stored in each record.
    int n = 0;
    for (const IVTestRecord& r : test_data) {
        ++n;
        if (milliamps) {
            rows << QStringList{QString::number(n), format_fixed(r.voltage, 6), milliamp_text(r.value)};
        } else {
            // Uses the unit stored with the record, whereas the choice of layout above goes by the
            // window's current unit.
            const auto shown = format_auto_unit(r.value, r.unit);
            rows << QStringList{QString::number(n), format_fixed(r.voltage, 6), shown.first, shown.second};
        }
    }
    return rows;
}

void IVTestWindow::export_data()
{
    if (test_data.isEmpty()) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("无数据"));
        return;
    }
    const QString path = get_save_path(this, QStringLiteral("导出"), QStringLiteral("IV测试_") + timestamp_compact() + QStringLiteral(".csv"),
                                       QStringLiteral("CSV (*.csv)"));
    // An empty path means no file was chosen, so the method ends without a log line.
    if (path.isEmpty())
        return;
    QString error;
    // A failed write is reported in the log alone; the message box appears after success.
    if (!write_csv_file(path, _csv_rows(), &error)) {
        log(QStringLiteral("导出失败: ") + error, QStringLiteral("ERROR"));
        return;
    }
    log(QStringLiteral("已导出: ") + path, QStringLiteral("SUCCESS"));
    message_information(this, QStringLiteral("成功"), QStringLiteral("已导出:\n") + path);
}

void IVTestWindow::save_curve_menu()
{
    // Checks the plotted voltages, as save_curve_image does, whereas the CSV export checks the
    // recorded rows.
    if (voltages.isEmpty()) {
        message_warning(this, QStringLiteral("提示"), QStringLiteral("无曲线数据"));
        return;
    }
    // Lives on the stack and owns the widgets added to its layout, so the combo and the check box
    // can still be read after run_dialog returns and are destroyed with it at the end of the
    // method.
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("保存曲线"));
    dialog.setFixedSize(300, 150);
    auto* layout = new QVBoxLayout(&dialog);
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(QStringLiteral("格式:")));
    auto* combo = new QComboBox();
    combo->addItems({QStringLiteral("PNG"), QStringLiteral("SVG")});
    combo->setObjectName(QStringLiteral("format"));
    row->addWidget(combo);
    layout->addLayout(row);
    auto* check = new QCheckBox(QStringLiteral("包含标注信息"));
    check->setChecked(true);
    layout->addWidget(check);
    auto* buttons = new QHBoxLayout();
    auto* ok = new QPushButton(QStringLiteral("保存"));
    auto* cancel = new QPushButton(QStringLiteral("取消"));
    connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);
    // The lower-cased entry is what save_curve_image compares: "PNG" becomes "png". A new format
    // needs an entry in the list above and a branch there.
    if (run_dialog(&dialog) == QDialog::Accepted)
        save_curve_image(combo->currentText().toLower(), check->isChecked());
}

namespace {

// Hides the annotation labels and markers for one export and shows them again afterwards.
class AnnotationsHidden {
public:
    // Takes the condition as an argument so the exports can create the guard unconditionally; with
    // hide false neither the constructor nor the destructor touches the plot.
    AnnotationsHidden(bool hide, const QList<std::shared_ptr<CurveAnnotation>>& anns, QCPCurve* markers)
        : _hide(hide), _anns(anns), _markers(markers)
    {
        _set(false);
    }
    // Makes everything visible instead of restoring remembered states, so it counts on labels and
    // markers being visible outside an export.
    ~AnnotationsHidden() { _set(true); }

private:
    void _set(bool visible)
    {
        if (!_hide)
            return;
        // An annotation may have no text item; its dot is part of the shared marker curve, hidden
        // below.
        for (const auto& a : _anns)
            if (a->text_item)
                a->text_item->setVisible(visible);
        _markers->setVisible(visible);
    }
    bool _hide;
    // A copy of the list, whose shared pointers keep the annotations alive until the destructor
    // has run, even if the window's own list changes meanwhile.
    QList<std::shared_ptr<CurveAnnotation>> _anns;
    QCPCurve* _markers;
};

}  // namespace

// Expects fmt in lower case; a value other than "png" or "svg" returns without a message.
void IVTestWindow::save_curve_image(const QString& fmt, bool include_annotations)
{
    if (voltages.isEmpty())
        return;
    // Taken before the file dialog opens, so the suggested name carries the time of the request,
    // not of the confirmation.
    const QString stamp = timestamp_compact();
    if (fmt == QLatin1String("png")) {
        const QString path = get_save_path(this, QStringLiteral("保存PNG"), QStringLiteral("IV曲线_") + stamp + QStringLiteral(".png"),
                                           QStringLiteral("PNG (*.png)"));
        if (path.isEmpty())
            return;
        QString error;
        bool saved = false;
        {
            // The enclosing braces matter: the guard must be gone before the replot below, or the
            // window would be redrawn without its annotations.
            AnnotationsHidden hidden(!include_annotations, user_annotations, annotation_scatter);
            // toPixmap's scale gives a width of 1600 whatever the widget's size.
            const int w = std::max(1, plot_widget->width());
            // A plot 800 pixels wide gets a scale of 2.0. Width and height of 0 stand for the
            // plot's current size, and the lower bound of 1 on w avoids a division by zero.
            const QPixmap pixmap = plot_widget->toPixmap(0, 0, 1600.0 / w);
            saved = save_image_file(path, pixmap.toImage(), "png", &error);
            if (!saved) {
                // The fallback grabs the widget as it is on screen, at screen resolution.
                // Replotting at once is needed first, because a queued replot would run after the
                // grab and the annotations would still be in the picture.
                plot_widget->replot(QCustomPlot::rpImmediateRefresh);
                saved = save_image_file(path, plot_widget->grab().toImage(), "png", &error);
            }
        }
        // Changing visibility does not redraw the plot by itself; this brings the annotations back
        // on screen, whether or not the save worked.
        plot_widget->replot(QCustomPlot::rpQueuedReplot);
        if (!saved) {
            log(QStringLiteral("保存失败: ") + error, QStringLiteral("ERROR"));
            return;
        }
        log(QStringLiteral("已保存PNG: ") + path, QStringLiteral("SUCCESS"));
        message_information(this, QStringLiteral("成功"), QStringLiteral("已保存:\n") + path);
    } else if (fmt == QLatin1String("svg")) {
        const QString path = get_save_path(this, QStringLiteral("保存SVG"), QStringLiteral("IV曲线_") + stamp + QStringLiteral(".svg"),
                                           QStringLiteral("SVG (*.svg)"));
        if (path.isEmpty())
            return;
        QString error;
        bool saved = false;
        {
            AnnotationsHidden hidden(!include_annotations, user_annotations, annotation_scatter);
            QByteArray bytes;
            // A failed rendering ends the expression, so the target file is not touched, and error
            // holds the text of whichever step failed.
            saved = render_svg(plot_widget, &bytes, &error) && save_file_atomically(path, bytes, &error);
        }
        plot_widget->replot(QCustomPlot::rpQueuedReplot);
        if (!saved) {
            log(QStringLiteral("保存失败: ") + error, QStringLiteral("ERROR"));
            return;
        }
        log(QStringLiteral("已保存SVG: ") + path, QStringLiteral("SUCCESS"));
        message_information(this, QStringLiteral("成功"), QStringLiteral("已保存:\n") + path);
    }
}
