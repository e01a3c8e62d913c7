#pragma once
// The thread that runs the automation page's flow through the main window's one runner and turns
// the runner's callbacks into queued signals for the GUI thread.

#include <QList>
#include <QMetaType>
#include <QThread>

#include <atomic>
#include <memory>

#include "automation/flow_runner.h"

Q_DECLARE_METATYPE(FlowStep)
Q_DECLARE_METATYPE(ActionResult)
Q_DECLARE_METATYPE(FlowResult)

class FlowWorker : public QThread {
    Q_OBJECT

public:
    // actions: the page's list as it stands now (the pointers copied here, on the GUI thread), so
    // that edits made during the run never race with it.
    FlowWorker(std::shared_ptr<FlowRunner> flow_runner, QList<std::shared_ptr<BaseAction>> actions,
               FlowContext context = FlowContext());

    // A stop that may come before the thread reached the runner's run (which clears the runner's
    // flags): applied again when the next step starts.
    void request_stop();

    const std::shared_ptr<FlowRunner> flow_runner;
    const QList<std::shared_ptr<BaseAction>> actions;
    const FlowContext context;

signals:
    void step_started(int index, const FlowStep& step);
    void step_completed(int index, const FlowStep& step, const ActionResult& result);
    // The runner's result, or the worker's own failure (success false, the error text, 0 s).
    void flow_completed(const FlowResult& result);

protected:
    void run() override;

private:
    std::atomic<bool> _pending_stop{false};
};

// Registers the three signal argument types for queued delivery (once per program).
void register_flow_worker_types();
