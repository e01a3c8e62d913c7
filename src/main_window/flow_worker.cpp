#include "main_window/flow_worker.h"

#include <exception>
#include <utility>

FlowWorker::FlowWorker(std::shared_ptr<FlowRunner> runner, QList<std::shared_ptr<BaseAction>> list, FlowContext ctx)
    : QThread(nullptr), flow_runner(std::move(runner)), actions(std::move(list)), context(std::move(ctx))
{
    register_flow_worker_types();
}

void FlowWorker::request_stop()
{
    _pending_stop = true;
}

void FlowWorker::run()
{
    // The relays go again when the run ends: the runner outlives this worker.
    struct ClearRelays {
        FlowRunner& runner;
        ~ClearRelays()
        {
            runner.on_step_start = nullptr;
            runner.on_step_complete = nullptr;
            runner.on_flow_complete = nullptr;
        }
    };
    bool reported = false;
    try {
        ClearRelays clear{*flow_runner};
        flow_runner->clear_steps();
        for (const auto& action : actions)
            flow_runner->add_step(action, action->display_name());
        flow_runner->on_step_start = [this](int index, const FlowStep& step) {
            if (_pending_stop.load())
                flow_runner->stop();
            emit step_started(index, step);
        };
        flow_runner->on_step_complete = [this](int index, const FlowStep& step, const ActionResult& result) {
            emit step_completed(index, step, result);
        };
        flow_runner->on_flow_complete = [this, &reported](const FlowResult& result) {
            reported = true;
            emit flow_completed(result);
        };
        const FlowResult result = flow_runner->run(context);
        // A refused run calls no listener; the page still has to learn that it ended.
        if (!reported)
            emit flow_completed(result);
    } catch (const std::exception& e) {
        _report_failure(reported, QString::fromUtf8(e.what()));
    } catch (...) {
        _report_failure(reported, QStringLiteral("未知错误"));
    }
}

void FlowWorker::_report_failure(bool reported, const QString& message)
{
    if (reported)
        return;
    FlowResult failure;
    failure.error_message = message;
    emit flow_completed(failure);
}

void register_flow_worker_types()
{
    static const bool registered = [] {
        qRegisterMetaType<FlowStep>("FlowStep");
        qRegisterMetaType<ActionResult>("ActionResult");
        qRegisterMetaType<FlowResult>("FlowResult");
        return true;
    }();
    (void)registered;
}
