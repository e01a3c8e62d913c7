/*
 * Drives an IVTestWindow without devices or real dialogs. SetUp installs handlers that log dialog
 * requests in lists and answer from fields the test fills in beforehand, then opens the window;
 * TearDown destroys the window and then removes the handlers. feed plays the worker's part by
 * calling the window's slots, px turns values into widget pixels, and send and press pass mouse
 * events straight to an event filter. Pixel positions hold only after a draw, which is why feed
 * ends with one.
 */
#pragma once
// The curve-view tests' fixture: an IV window without instruments, fed with points through
// on_data_point, and every dialog seam answered by the test.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <qcustomplot.h>

#include <cmath>
#include <memory>
#include <optional>

#include "dialogs/color_prompt.h"
#include "dialogs/dialog_run.h"
#include "dialogs/file_dialog.h"
#include "dialogs/message_box.h"
#include "dialogs/popup_menu.h"
#include "dialogs/text_prompt.h"
#include "iv_test_window/composite_plot_window.h"
#include "iv_test_window/iv_test_window.h"

// Lets GoogleTest print a QString as quoted text in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

class IVViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        set_message_box_handler([this](const MessageBoxRequest& r) {
            boxes.append(r);
            return QMessageBox::Ok;
        });
        set_text_prompt_handler([this](QWidget*, const QString& title, const QString&, const QString& text) {
            prompts << title + "|" + text;
            if (prompt_answers.isEmpty())
                return std::optional<QString>(text);
            return prompt_answers.takeFirst();
        });
        set_color_prompt_handler([this](const QColor&, QWidget*, const QString& title) {
            color_titles << title;
            return next_color;
        });
        set_popup_menu_handler([this](const QStringList& actions, const QPoint&) {
            menus << actions;
            return menu_answer;
        });
        set_save_file_dialog([this](QWidget*, const QString& title, const QString& start, const QString&) {
            save_titles << title;
            save_starts << start;
            return next_save_path;
        });
        window = std::make_unique<IVTestWindow>(nullptr);
        window->show();
    }
    void TearDown() override
    {
        // The window goes while the handlers are still in place, and they are cleared because they
        // capture this fixture.
        window.reset();
        set_message_box_handler(nullptr);
        set_text_prompt_handler(nullptr);
        set_color_prompt_handler(nullptr);
        set_popup_menu_handler(nullptr);
        set_save_file_dialog(nullptr);
        set_dialog_run_handler(nullptr);
        reset_last_save_dir();
    }

    // Feeds (volts, amperes) points and ends the run as a successful sweep (final redraw, lock).
    void feed(const std::vector<std::pair<double, double>>& points, const QString& unit = "A", bool finish = true)
    {
        // Continues the numbering, so a second feed appends to the run.
        int i = window->voltages.size();
        for (const auto& [v, x] : points)
            window->on_data_point(i++, v, x, unit);
        if (finish)
            window->on_finished(true, "完成");
        // Brings the axis geometry up to date at once; px would otherwise convert with the layout
        // of an earlier draw.
        window->plot_widget->replot(QCustomPlot::rpImmediateRefresh);
    }

    // The widget pixel of a raw point in the live plot.
    QPoint px(double v, double x) const
    {
        // The factors come first: with _val_factor at 1000, 0.002 A is looked up at 2 on the axis.
        const QCustomPlot* p = window->plot_widget;
        return QPoint(int(std::lround(p->xAxis->coordToPixel(v * window->_v_factor))),
                      int(std::lround(p->yAxis->coordToPixel(x * window->_val_factor))));
    }
    static QPoint px(const QCustomPlot* p, double x, double y)
    {
        return QPoint(int(std::lround(p->xAxis->coordToPixel(x))), int(std::lround(p->yAxis->coordToPixel(y))));
    }

    static bool send(QObject* filter, QWidget* target, QEvent::Type type, Qt::MouseButton button, const QPoint& pos)
    {
        // The global position is derived from target, and a move reports no held buttons.
        QMouseEvent ev(type, QPointF(pos), target->mapToGlobal(pos), button,
                       type == QEvent::MouseMove ? Qt::NoButton : button, Qt::NoModifier);
        // Calls the filter directly, so the result tells whether it consumed the event.
        return filter->eventFilter(target, &ev);
    }
    bool press(const QPoint& pos, Qt::MouseButton b = Qt::LeftButton)
    {
        return send(window.get(), window->plot_widget, QEvent::MouseButtonPress, b, pos);
    }

    QStringList log_lines() const { return window->log_text->toPlainText().split('\n', Qt::SkipEmptyParts); }
    int count_lines(const QString& text) const
    {
        int n = 0;
        // Including the "] " that ends the line's prefix keeps longer messages with the same
        // ending from counting.
        for (const QString& l : log_lines())
            n += l.endsWith("] " + text) ? 1 : 0;
        return n;
    }
    QString path(const QString& name) const { return QDir(tmp.path()).filePath(name); }
    static QByteArray read_file(const QString& p)
    {
        QFile f(p);
        // The marker keeps a missing file apart from an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }
    // Saves the current run as a series under its default name.
    void save_series() { window->save_current_series(); }

    QTemporaryDir tmp;
    std::unique_ptr<IVTestWindow> window;
    QList<MessageBoxRequest> boxes;
    QStringList prompts;
    // Used up one per prompt: nullopt cancels, an empty string is accepted as text, and an empty
    // list accepts the default.
    QList<std::optional<QString>> prompt_answers;
    QStringList color_titles;
    // Invalid until a test sets it, which the window takes as a cancelled prompt.
    QColor next_color;
    QList<QStringList> menus;
    std::optional<QString> menu_answer;
    QStringList save_titles;
    QStringList save_starts;
    QString next_save_path;
};
