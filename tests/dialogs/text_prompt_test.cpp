// The text-prompt seam: the installed handler answers, and without one the real input dialog runs.

#include <QApplication>
#include <QInputDialog>
#include <QTimer>

#include <gtest/gtest.h>

#include "dialogs/text_prompt.h"

namespace {

// Answers the next modal input dialog (entering `text`, or cancelling when it is none).
void answer_next_dialog(const std::optional<QString>& text)
{
    // Shared ownership lets the function outlive this call and retry every 5 ms until the dialog
    // is the active modal widget.
    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [attempt, text] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            QTimer::singleShot(5, *attempt);
            return;
        }
        if (text) {
            dialog->setTextValue(*text);
            dialog->accept();
        } else {
            dialog->reject();
        }
        *attempt = nullptr;   // breaks the self-reference
    };
    QTimer::singleShot(0, *attempt);
}

}  // namespace

TEST(TextPrompt, TheInstalledHandlerAnswersWithWhatItWasAsked)
{
    QString seen;
    set_text_prompt_handler([&](QWidget*, const QString& title, const QString& label, const QString& text) {
        // Joined with a separator, so one comparison checks all three texts and their order.
        seen = title + "|" + label + "|" + text;
        return std::optional<QString>(text + "-x");
    });
    EXPECT_EQ(prompt_text(nullptr, "命名", "名称:", "a"), QString("a-x"));
    EXPECT_EQ(seen, "命名|名称:|a");
    set_text_prompt_handler([](QWidget*, const QString&, const QString&, const QString&) {
        // An empty optional stands for a cancel and must reach the caller as one.
        return std::optional<QString>();
    });
    EXPECT_FALSE(prompt_text(nullptr, "t", "l").has_value());
    set_text_prompt_handler(nullptr);
}

TEST(TextPrompt, WithoutAHandlerTheInputDialogAnswers)
{
    // Queued first because prompt_text() blocks until the dialog closes. The preset "old" must be
    // replaced by the entered text.
    answer_next_dialog(QString("预设 1"));
    EXPECT_EQ(prompt_text(nullptr, "t", "l", "old"), QString("预设 1"));
    // QString() becomes an optional that holds an empty string, so the helper accepts the dialog;
    // std::nullopt further down makes it cancel.
    answer_next_dialog(QString());
    const auto empty = prompt_text(nullptr, "t", "l", "old");
    ASSERT_TRUE(empty.has_value()) << "accepting an empty line is an answer, not a cancel";
    EXPECT_TRUE(empty->isEmpty());
    answer_next_dialog(std::nullopt);
    EXPECT_FALSE(prompt_text(nullptr, "t", "l", "old").has_value());
}
