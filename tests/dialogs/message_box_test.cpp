// The message boxes: an outside text shows as text, and the buttons and answers are those of
// QMessageBox's static functions.

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "dialogs/message_box.h"
#include "support/open_watch.h"

namespace {

// QMessageBox gives no accessor for the label that holds its text, so it is looked up by Qt's
// internal object name. The result is null if no child has that name.
QLabel* text_label(QMessageBox* box)
{
    return box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
}

// Hands the next modal message box to `look`, then presses `button` on it.
void answer_next_box(QMessageBox::StandardButton button, std::function<void(QMessageBox*)> look)
{
    // Held on the heap and captured by itself, so it outlives this call and can queue itself
    // again.
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [attempt, button, look] {
        // Runs inside the event loop of the blocked show_message_box() call. If the box is not up
        // yet, it tries again 5 ms later.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(5, *attempt);
            return;
        }
        look(box);
        // A button the box does not have ends in reject(), so the box still closes and the blocked
        // caller returns.
        if (QAbstractButton* b = box->button(button))
            b->click();
        else
            box->reject();
        *attempt = nullptr;   // breaks the self-reference
    };
    QTimer::singleShot(0, *attempt);
}

}  // namespace

TEST(MessageBox, AnOutsideTextShowsAsTextAndNamesNoFile)
{
    HostileText hostile;
    OpenWatch watch(hostile.file);
    ASSERT_TRUE(watch.watching());
    {
        // What the watch sees when a label takes the text as markup, as a QMessageBox static function does.
        QLabel rich(hostile.text);
        paint_window(&rich);
        // Shows that the watch notices an open at all; otherwise the zeros expected below would
        // prove nothing. Those zeros come from the same watch, so they rest on opens() starting
        // afresh after each read.
        ASSERT_GT(watch.opens(), 0);
    }
    const struct {
        MessageBoxKind kind;
        QMessageBox::StandardButtons buttons;
        QMessageBox::Icon icon;
        // Listed in ascending enum value (Yes, No, Cancel), because the buttons found are sorted
        // before the comparison. The last case passes its flags in another order to show that this
        // makes no difference.
        QList<QMessageBox::StandardButton> shown;
        QMessageBox::StandardButton default_button;   // the first of the accepting role (Yes is not)
    } cases[] = {
        {MessageBoxKind::INFORMATION, QMessageBox::Ok, QMessageBox::Information, {QMessageBox::Ok}, QMessageBox::Ok},
        {MessageBoxKind::WARNING, QMessageBox::Ok, QMessageBox::Warning, {QMessageBox::Ok}, QMessageBox::Ok},
        {MessageBoxKind::CRITICAL, QMessageBox::Ok, QMessageBox::Critical, {QMessageBox::Ok}, QMessageBox::Ok},
        {MessageBoxKind::QUESTION, QMessageBox::Yes | QMessageBox::No, QMessageBox::Question,
         {QMessageBox::Yes, QMessageBox::No}, QMessageBox::NoButton},
        {MessageBoxKind::QUESTION, QMessageBox::No | QMessageBox::Cancel | QMessageBox::Yes, QMessageBox::Question,
         {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}, QMessageBox::NoButton},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind));
        const std::unique_ptr<QMessageBox> box =
            make_message_box({c.kind, nullptr, QStringLiteral("标题"), hostile.text, c.buttons});
        EXPECT_EQ(box->windowTitle(), "标题");
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        QLabel* label = text_label(box.get());
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(label->text(), hostile.text);
        EXPECT_EQ(box->icon(), c.icon);
        QList<QMessageBox::StandardButton> shown;
        for (QAbstractButton* b : box->buttons())
            shown << box->standardButton(b);
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, c.shown);
        // A question box has no default button: defaultButton() is then null, which
        // standardButton() turns into NoButton.
        EXPECT_EQ(box->standardButton(box->defaultButton()), c.default_button);
        // The box gets the same painting that made the markup label open the file, so the zero is
        // a fair comparison.
        paint_window(box.get());
        EXPECT_EQ(watch.opens(), 0);
    }
}

TEST(MessageBox, TheAboutBoxKeepsItsHeadingMarkup)
{
    const QString text = QStringLiteral("<h3>Torvane</h3><p>多品牌</p>");
    const std::unique_ptr<QMessageBox> box =
        make_message_box({MessageBoxKind::ABOUT, nullptr, QStringLiteral("关于"), text, QMessageBox::Ok});
    QLabel* label = text_label(box.get());
    ASSERT_NE(label, nullptr);
    // With AutoText Qt recognises the leading h3 tag as markup; the PlainText of the other kinds
    // would show the tags as characters.
    EXPECT_EQ(label->textFormat(), Qt::AutoText);
}

TEST(MessageBox, WithoutAHandlerTheBoxOpensAndAnswersWithThePressedButton)
{
    // A handler left installed would answer in place of the real box.
    set_message_box_handler(nullptr);
    HostileText hostile;
    const struct {
        MessageBoxKind kind;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton press;
    } cases[] = {
        {MessageBoxKind::WARNING, QMessageBox::Ok, QMessageBox::Ok},
        {MessageBoxKind::QUESTION, QMessageBox::Yes | QMessageBox::No, QMessageBox::No},
        {MessageBoxKind::QUESTION, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes},
        {MessageBoxKind::QUESTION, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.press));
        // Starts at a value other than the expected PlainText, so the check fails if the callback
        // is not reached.
        Qt::TextFormat format = Qt::AutoText;
        QString shown;
        // Must be queued before the blocking call below. Capturing the locals by reference works
        // because the box is answered before that call returns, within the same pass of the loop.
        answer_next_box(c.press, [&](QMessageBox* box) {
            format = box->textFormat();
            shown = box->text();
        });
        EXPECT_EQ(show_message_box({c.kind, nullptr, QStringLiteral("t"), hostile.text, c.buttons}), c.press);
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(shown, hostile.text);
    }
}

TEST(PlainToolTip, AnOutsideTextShowsAsTextAndAnyOtherStaysAsItIs)
{
    HostileText hostile;
    OpenWatch watch(hostile.file);
    ASSERT_TRUE(watch.watching());
    const QString second_line = QStringLiteral("型号: DP832\n") + hostile.text;
    const struct {
        QString text;
        bool unchanged;
    } cases[] = {
        {QStringLiteral("电源输出通道号 (DP832，共3通道)"), true},
        // Qt looks at the first line only: markup further down is shown as text anyway.
        {second_line, true},
        {hostile.text, false},
        {QStringLiteral("电源输出通道号 (") + hostile.text + QStringLiteral("，共3通道)\n第二行"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString tip = plain_tool_tip(c.text);
        // Where the tip has to change, its exact form is left open; what counts is what a label
        // makes of it.
        if (c.unchanged) {
            EXPECT_EQ(tip, c.text);
        }
        // A tooltip is a label that takes what looks like markup as markup: it shows the text.
        QLabel shown(tip);
        paint_window(&shown);
        EXPECT_EQ(watch.opens(), 0);
        QTextDocument rendered;
        // Makes the same choice as a label with automatic format, so the document holds what the
        // user would read.
        if (Qt::mightBeRichText(tip))
            rendered.setHtml(tip);
        else
            rendered.setPlainText(tip);
        // The tags must come out as visible characters. In the last case the line break before the
        // second line has to survive too.
        EXPECT_EQ(rendered.toPlainText(), c.text);
    }
}
