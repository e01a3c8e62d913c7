#pragma once
// What one flow run hands to every step, and the abort signal that wakes sleeping steps at shutdown.

#include <QString>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

class MagneticFieldSupply;

// The magnetic-field panel's supply as the flow worker may see it. The panel (GUI thread) keeps it
// current; a step on the worker thread only asks for the supply, so it never touches the widget.
class MagneticFieldPanelLink {
public:
    // The supply while the panel reports it connected, else null. Safe from any thread.
    std::shared_ptr<MagneticFieldSupply> get_device() const;
    // The panel's supply and its connected flag, after every change of either.
    void set(std::shared_ptr<MagneticFieldSupply> device, bool connected);
    void clear();

private:
    mutable std::mutex _mutex;
    std::shared_ptr<MagneticFieldSupply> _device;
    bool _connected = false;
};

// Key of the magnetic-field panel's entry.
inline const QString FLOW_CONTEXT_MAGNETIC_FIELD_PANEL = QStringLiteral("magnetic_field_panel");

// One record per run, read only by the steps. An entry may be present with a null link (a panel
// without a supply).
using FlowContext = std::map<QString, std::shared_ptr<MagneticFieldPanelLink>>;

// Raised once when the program shuts down during a run: every step sleeping in abortable_sleep()
// wakes and throws. A user's stop does not use it; it takes effect between steps.
class FlowAbortSignal {
public:
    void raise();
    void clear();  // a new program life (tests)
    bool is_raised() const;
    // Sleeps up to `seconds`; answers false at once (or when woken) once the signal is raised.
    bool wait_for(double seconds);

private:
    mutable std::mutex _mutex;
    std::condition_variable _cv;
    bool _raised = false;
};

FlowAbortSignal& flow_abort_signal();

// The text a step throws when the abort signal ends its sleep.
inline const QString FLOW_ABORTED_MESSAGE = QStringLiteral("程序关闭，流程已中止");

// Blocks the calling thread like Python's time.sleep: sub-millisecond precision, a negative
// length sleeps 0, a length too large for the clock (or NaN) throws. Throws
// std::runtime_error(FLOW_ABORTED_MESSAGE) when the abort signal is raised.
void abortable_sleep(double seconds);
