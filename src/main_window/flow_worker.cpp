#include "main_window/flow_worker.h"

#include <exception>
#include <optional>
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

namespace {

FlowResult worker_failure(const QString& message)
{
    FlowResult failure;
    failure.error_message = message;
    return failure;
}

}  // namespace

void FlowWorker::run()
{
    // The relays go before the final report: the page may start the next run (and its worker set
    // the runner's callbacks anew) as soon as that report has arrived.
    struct ClearRelays {
        FlowRunner& runner;
        ~ClearRelays()
        {
            runner.on_step_start = nullptr;
            runner.on_step_complete = nullptr;
            runner.on_flow_complete = nullptr;
        }
    };
    std::optional<FlowResult> outcome;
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
        flow_runner->on_flow_complete = [&outcome](const FlowResult& result) { outcome = result; };
        const FlowResult result = flow_runner->run(context);
        // A refused run calls no listener; the page still has to learn that it ended.
        if (!outcome)
            outcome = result;
    } catch (const std::exception& e) {
        if (!outcome)
            outcome = worker_failure(QString::fromUtf8(e.what()));
    } catch (...) {
        if (!outcome)
            outcome = worker_failure(QStringLiteral("未知错误"));
    }
    emit flow_completed(*outcome);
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
