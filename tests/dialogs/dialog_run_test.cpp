/*
 * Checks run_dialog() with a handler set and with none. The handler gets the dialog in place of a
 * visible run, and its int becomes both the return value and dialog.result(). The handler is
 * global state, so both tests leave it at nullptr.
 */
#include "dialogs/dialog_run.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

namespace {

TEST(DialogRun, HandlerFillsTheDialogAndItsAnswerIsTheResult)
{
    QDialog dialog;
    auto* edit = new QLineEdit(&dialog);
    QDialog* seen = nullptr;
    set_dialog_run_handler([&seen](QDialog* d) {
        seen = d;
        d->findChild<QLineEdit*>()->setText("filled");
        return int(QDialog::Accepted);
    });
    EXPECT_EQ(run_dialog(&dialog), QDialog::Accepted);
    EXPECT_EQ(seen, &dialog);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(edit->text(), QStringLiteral("filled"));
    EXPECT_FALSE(dialog.isVisible());

    set_dialog_run_handler([](QDialog*) { return int(QDialog::Rejected); });
    EXPECT_EQ(run_dialog(&dialog), QDialog::Rejected);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);

    // Without a handler the dialog really runs its own loop.
    set_dialog_run_handler(nullptr);
    // Queued before the call because run_dialog() blocks; the timer fires inside the dialog's
    // loop.
    QTimer::singleShot(0, &dialog, &QDialog::accept);
    EXPECT_EQ(run_dialog(&dialog), QDialog::Accepted);
}

TEST(DialogRun, ADialogDeletedWhileItRunsIsRejected)
{
    auto* owner = new QWidget();
    auto* dialog = new QDialog(owner);
    set_dialog_run_handler([owner](QDialog*) {
        delete owner;   // takes the dialog with it, as a panel replaced during the dialog does
        return int(QDialog::Accepted);
    });
    // The handler's Accepted is dropped, since the dialog no longer exists when it returns.
    EXPECT_EQ(run_dialog(dialog), QDialog::Rejected);
    set_dialog_run_handler(nullptr);
}

}  // namespace
