#pragma once
// What a panel's parent offers for the panel's log lines. A panel whose parent is not one prints
// its lines to the console instead. The message is text, shown as it is (the main window's run log
// escapes it).

class QString;

class PanelLogTarget {
public:
    virtual void log(const QString& message, const QString& level) = 0;

protected:
    ~PanelLogTarget() = default;
};
