#include "dialogs/dialog_run.h"

#include <QDialog>
#include <QPointer>

#include <utility>

namespace {

DialogRunHandler& handler()
{
    static DialogRunHandler h;
    return h;
}

}  // namespace

int run_dialog(QDialog* dialog)
{
    // A copy: the handler may install another one while it runs.
    const DialogRunHandler h = handler();
    if (h) {
        // As exec(): a dialog deleted while it ran (its owner went) counts as rejected.
        const QPointer<QDialog> guard(dialog);
        const int result = h(dialog);
        if (!guard)
            return QDialog::Rejected;
        dialog->setResult(result);
        return result;
    }
    return dialog->exec();
}

void set_dialog_run_handler(DialogRunHandler h)
{
    handler() = std::move(h);
}
