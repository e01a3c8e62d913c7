// Run log: one coloured, time-stamped paragraph per message, and its export as plain text.

#include "main_window/main_window.h"

#include "common/save_file.h"
#include "common/time_text.h"
#include "dialogs/file_dialog.h"

#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

// Builds the log view and hands it back without a parent, so the caller has to place it. The
// layout makes the label and the text box children of the panel, which then owns them. Until this
// has run, log() has nowhere to write.
QWidget* MainWindow::create_bottom_panel()
{
    auto* panel = new QFrame();
    panel->setMinimumHeight(150);
    panel->setMaximumHeight(200);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(10, 5, 10, 5);

    auto* title = new QLabel(QStringLiteral("📋 运行日志"));
    title->setFont(QFont(QStringLiteral("Microsoft YaHei"), 11, QFont::Bold));
    layout->addWidget(title);

    log_text = new QTextEdit();
    log_text->setReadOnly(true);
    log_text->setStyleSheet(QStringLiteral("QTextEdit { background-color: #1e1e1e; color: #d4d4d4; "
                                           "font-family: Consolas, Monaco, monospace; font-size: 13px; "
                                           "border: 1px solid #333; border-radius: 4px; padding: 5px; }"));
    layout->addWidget(log_text);
    return panel;
}

// The match is exact and case-sensitive. An unlisted level gets #d4d4d4, the same colour the style
// sheet gives plain text.
QString MainWindow::_log_level_color(const QString& level)
{
    if (level == QLatin1String("INFO"))
        return QStringLiteral("#4fc3f7");
    if (level == QLatin1String("SUCCESS"))
        return QStringLiteral("#81c784");
    if (level == QLatin1String("WARNING"))
        return QStringLiteral("#ffb74d");
    if (level == QLatin1String("ERROR"))
        return QStringLiteral("#e57373");
    return QStringLiteral("#d4d4d4");
}

// Escaping turns a message such as "a<b" into "a&lt;b", so it cannot open a tag inside the span.
// The level itself is not printed; it only picks the colour.
QString MainWindow::_log_entry_html(const QString& time_text, const QString& message, const QString& level)
{
    // Only the line's frame is markup: messages carry instruments' replies, file names and the update
    // server's words, which must show as they are.
    return QStringLiteral("<span style=\"color: #888\">[") + time_text + QStringLiteral("]</span> <span style=\"color: ") +
           _log_level_color(level) + QStringLiteral("\">") + message.toHtmlEscaped() + QStringLiteral("</span>");
}

void MainWindow::log(const QString& message, const QString& level)
{
    // A message logged before the panel exists is dropped, not queued.
    if (!log_text)
        return;
    log_text->append(_log_entry_html(time_hms(), message, level));
    QScrollBar* bar = log_text->verticalScrollBar();
    // Read after the append, so the maximum already counts the new paragraph and the view jumps to
    // the newest entry even if the user had scrolled up.
    bar->setValue(bar->maximum());
}

void MainWindow::export_log()
{
    const QString path = get_save_path(this, QStringLiteral("导出日志"), QStringLiteral("运行日志.txt"),
                                       QStringLiteral("文本文件 (*.txt)"));
    if (path.isEmpty())
        return;
    QString text = log_text->toPlainText();
    // toPlainText() separates paragraphs with a bare "\n"; the file gets "\r\n", so two entries
    // "a" and "b" are written as "a\r\nb" in UTF-8.
    text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    const QByteArray bytes = text.toUtf8();
    QString error;
    if (!save_file_atomically(path, bytes, &error)) {
        // The text was taken before this call, so the export's own result line appears in the log
        // but not in the exported file.
        log(QStringLiteral("导出失败: ") + error, "ERROR");
        return;
    }
    log(QStringLiteral("已导出: ") + path, "SUCCESS");
}
