#pragma once
// Runs an automation flow: an ordered list of steps, each one action, executed one after the
// other on the calling thread. Stop, pause and resume may come from another thread and take
// effect between two steps; abort (the program's shutdown) also wakes a sleeping step.

#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "automation/actions.h"
#include "automation/flow_context.h"
#include "automation/preset_manager.h"
#include "common/enum_table.h"

class DeviceManager;

enum class FlowState { IDLE, RUNNING, PAUSED, COMPLETED, ERROR, STOPPED };
TORVANE_ENUM_TABLE(FlowState,
    {FlowState::IDLE, "IDLE", "空闲"},
    {FlowState::RUNNING, "RUNNING", "运行中"},
    {FlowState::PAUSED, "PAUSED", "暂停"},
    {FlowState::COMPLETED, "COMPLETED", "完成"},
    {FlowState::ERROR, "ERROR", "错误"},
    {FlowState::STOPPED, "STOPPED", "已停止"})

struct FlowStep {
    int step_id = 0;
    std::shared_ptr<BaseAction> action;  // shared with the page's list of actions
    QString name;
    bool enabled = true;
    bool skip_on_error = false;
};

// One executed step. A step whose action threw has no "data" key.
struct StepResultRecord {
    int step_id = 0;
    QString name;
    bool success = false;
    QString message;
    std::optional<nlohmann::ordered_json> data;  // present (maybe null) when the action returned
    double timestamp = 0.0;

    nlohmann::ordered_json to_json() const;  // keys in record order, five or six
};

// The error text of a run that a stop ended.
inline const char* const FLOW_STOPPED_TEXT = "用户停止";

struct FlowResult {
    bool success = false;
    int total_steps = 0;
    int completed_steps = 0;
    QList<StepResultRecord> step_results;
    double execution_time = 0.0;  // seconds
    QString error_message;
};

class FlowRunner {
public:
    explicit FlowRunner(DeviceManager* device_manager = nullptr);

    // Kept for the actions that load_from_file creates; the run itself never uses it.
    DeviceManager* const device_manager;
    // The step list, the callbacks and the context belong to the thread that calls run.
    QList<FlowStep> steps;
    std::atomic<FlowState> state{FlowState::IDLE};
    std::function<void(int position, const FlowStep& step)> on_step_start;
    std::function<void(int position, const FlowStep& step, const ActionResult& outcome)> on_step_complete;
    std::function<void(const FlowResult& result)> on_flow_complete;
    FlowContext context;
    std::atomic<int> current_step_index{-1};

    int add_step(std::shared_ptr<BaseAction> action, const QString& name = QString(), bool skip_on_error = false);
    void insert_step(int index, std::shared_ptr<BaseAction> action, const QString& name = QString(),
                     bool skip_on_error = false);
    bool remove_step(int step_id);
    void clear_steps();

    // Refused ("流程已在运行中") while another run is running or paused. Errors thrown by an
    // action are caught; errors thrown by a callback leave run (the state is then ERROR).
    FlowResult run(const FlowContext& context = FlowContext());
    void stop();
    void pause();
    void resume();
    // Shutdown: a stop that no later run clears, the pause wait woken and the abort signal
    // raised, so that a sleeping step ends at once.
    void abort();

    // (1-based number of the step visited last, number of steps).
    std::pair<int, int> get_progress() const;

    // The whole step list as a flow file / the flow file's steps in place of the list. Both
    // throw std::runtime_error on failure; load keeps the list when the file cannot be parsed.
    void save_to_file(const QString& filepath) const;
    void load_from_file(const QString& filepath);

private:
    bool _stop_requested() const;
    FlowStep _make_step(std::shared_ptr<BaseAction> action, const QString& name, bool skip_on_error) const;
    void _renumber();
    void _wake();

    std::atomic<bool> _stop_flag{false};
    std::atomic<bool> _pause_flag{false};
    std::atomic<bool> _aborted{false};
    std::mutex _wait_mutex;
    std::condition_variable _wait_cv;
};

// A stored step (kind text and settings, as presets and flow files keep it) as a new action, and
// back. Throws std::invalid_argument for a text that names no kind ("未知的动作类型: …").
std::shared_ptr<BaseAction> action_from_stored(const QString& action_type, const StepConfig& config,
                                               DeviceManager* device_manager);
PresetStep stored_step(const BaseAction& action);
