#pragma once
// Modal dialogs of the windows run through here, so that tests can fill and answer them without
// a nested event loop ever opening.

#include <functional>

class QDialog;

// dialog->exec(), or the installed handler, which gets the dialog before it would be shown, may
// fill it and returns QDialog::Accepted or QDialog::Rejected.
int run_dialog(QDialog* dialog);

// nullptr restores exec().
using DialogRunHandler = std::function<int(QDialog*)>;
void set_dialog_run_handler(DialogRunHandler handler);
