/*
 * Keeps an ordered list of steps, runs it on the calling thread and converts it to and from a JSON
 * file. run claims the state atomically, then for one position after another checks stop and
 * pause, executes the action, turns its result or exception into a record and decides whether to
 * go on. stop, pause, resume and abort work through atomic flags that the loop reads between
 * steps; abort also raises the process-wide abort signal so that a sleeping action throws. Loading
 * rebuilds each action from its stored kind and settings, with the device manager given to the
 * constructor.
 */
#include "automation/flow_runner.h"

#include "common/failure_reason.h"
#include "common/json_file.h"
#include "common/text_util.h"
#include "common/time_text.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void flow_file_error(const char* what, const char* key)
{
    throw std::runtime_error(std::string(what) + key);
}

const Json& flow_key(const Json& map, const char* key)
{
    const auto it = map.find(key);
    if (it == map.end())
        flow_file_error("缺少字段: ", key);
    return *it;
}

QString flow_text(const Json& map, const char* key)
{
    const Json& v = flow_key(map, key);
    if (!v.is_string())
        flow_file_error("字段类型错误: ", key);
    return utf8_text(v.get_ref<const std::string&>());
}

bool flow_flag(const Json& map, const char* key, bool missing)
{
    const auto it = map.find(key);
    if (it == map.end())
        return missing;
    if (!it->is_boolean())
        flow_file_error("字段类型错误: ", key);
    return it->get<bool>();
}

// A stored id the step can hold as it stands; one outside int would be stored as another number.
std::optional<int> step_id_of(const Json& id)
{
    // The unsigned test comes first because is_number_integer is true for unsigned values too, and
    // a huge one read as int64 would wrap. An id of 3000000000 passes the type test but exceeds
    // the int maximum of 2147483647, so it gives nullopt; so does a number stored as 1.0.
    if (id.is_number_unsigned()) {
        const std::uint64_t v = id.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            return static_cast<int>(v);
    } else if (id.is_number_integer()) {
        const std::int64_t v = id.get<std::int64_t>();
        if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
            return static_cast<int>(v);
    }
    return std::nullopt;
}

FlowResult make_result(bool success, int total, int completed, QList<StepResultRecord> records, double elapsed,
                       QString error)
{
    FlowResult r;
    r.success = success;
    r.total_steps = total;
    r.completed_steps = completed;
    r.step_results = std::move(records);
    r.execution_time = elapsed;
    r.error_message = std::move(error);
    return r;
}

}  // namespace

Json StepResultRecord::to_json() const
{
    Json j = Json::object();
    j["step_id"] = step_id;
    j["name"] = name.toStdString();
    j["success"] = success;
    j["message"] = message.toStdString();
    // The optional is tested, not the JSON in it: an action that returned null data still gets a
    // data key.
    if (data)
        j["data"] = *data;
    j["timestamp"] = timestamp;
    return j;
}

std::shared_ptr<BaseAction> action_from_stored(const QString& action_type, const StepConfig& config,
                                               DeviceManager* device_manager)
{
    const auto type = enum_from_text<ActionType>(action_type);
    if (!type)
        throw std::invalid_argument(("未知的动作类型: " + action_type).toStdString());
    auto action = create_action(*type, device_manager);
    action->set_config(config);
    return action;
}

PresetStep stored_step(const BaseAction& action)
{
    return {display_text(action.action_type()), action.get_config()};
}

FlowRunner::FlowRunner(DeviceManager* manager) : device_manager(manager) {}

FlowStep FlowRunner::_make_step(std::shared_ptr<BaseAction> action, const QString& name, bool skip_on_error) const
{
    FlowStep step;
    // Right for a step appended at the end. insert_step renumbers afterwards, because there the
    // position can differ.
    step.step_id = steps.size();
    // display_name is read here, before the next line moves the pointer away.
    step.name = name.isEmpty() ? action->display_name() : name;
    step.action = std::move(action);
    step.skip_on_error = skip_on_error;
    return step;
}

int FlowRunner::add_step(std::shared_ptr<BaseAction> action, const QString& name, bool skip_on_error)
{
    steps.append(_make_step(std::move(action), name, skip_on_error));
    return steps.last().step_id;
}

void FlowRunner::insert_step(int index, std::shared_ptr<BaseAction> action, const QString& name, bool skip_on_error)
{
    // Python's list.insert: negative indexes count from the end, anything out of range clamps.
    const int n = steps.size();
    // With 5 steps, -2 becomes 3, -9 becomes 0 and 12 becomes 5, which appends.
    if (index < 0)
        index = std::max(0, index + n);
    steps.insert(std::min(index, n), _make_step(std::move(action), name, skip_on_error));
    _renumber();
}

bool FlowRunner::remove_step(int step_id)
{
    // Ids loaded from a file may repeat or have gaps until a renumbering; the first match goes.
    const auto it = std::find_if(steps.begin(), steps.end(), [step_id](const FlowStep& s) { return s.step_id == step_id; });
    if (it == steps.end())
        return false;
    steps.erase(it);
    _renumber();
    return true;
}

void FlowRunner::_renumber()
{
    for (int i = 0; i < steps.size(); ++i)
        steps[i].step_id = i;
}

void FlowRunner::clear_steps()
{
    steps.clear();
}

bool FlowRunner::_stop_requested() const
{
    // Two flags, because run clears _stop_flag at its start but leaves _aborted set.
    return _stop_flag.load() || _aborted.load();
}

FlowResult FlowRunner::run(const FlowContext& run_context)
{
    // One atomic check-and-set: two runs over one step list would race.
    FlowState current = state.load();
    // A failed exchange, spurious or real, puts the present state into current, so each pass
    // repeats the test before trying again. The refusal returns before the guard exists and so
    // leaves the running flow's state alone.
    do {
        if (current == FlowState::RUNNING || current == FlowState::PAUSED)
            return make_result(false, steps.size(), 0, {}, 0.0, QStringLiteral("流程已在运行中"));
    } while (!state.compare_exchange_weak(current, FlowState::RUNNING));

    // A callback that throws leaves run; the runner must not stay "running" for ever after.
    struct StateGuard {
        std::atomic<FlowState>& state;
        bool done = false;
        ~StateGuard()
        {
            if (!done)
                state.store(FlowState::ERROR);
        }
    } guard{state};

    _stop_flag = false;
    _pause_flag = false;
    context = run_context;
    const double start = epoch_seconds();
    QList<StepResultRecord> records;
    int completed = 0;
    std::optional<FlowResult> ended;

    for (int i = 0; i < steps.size(); ++i) {
        if (_stop_requested()) {
            state = FlowState::STOPPED;
            break;
        }
        // Loop and timeout work together: a wait ends after about 100 ms at the latest and the
        // flags are tested again. A stop ends the pause too, so the check after the loop is needed
        // before the step starts.
        while (_pause_flag.load() && !_stop_requested()) {
            state = FlowState::PAUSED;
            std::unique_lock<std::mutex> lock(_wait_mutex);
            _wait_cv.wait_for(lock, std::chrono::milliseconds(100),
                              [this] { return !_pause_flag.load() || _stop_requested(); });
        }
        if (_stop_requested()) {
            state = FlowState::STOPPED;
            break;
        }
        state = FlowState::RUNNING;
        current_step_index = i;

        // A reference into the list: a callback that adds or removes steps could leave it dangling
        // for the rest of the pass.
        const FlowStep& step = steps[i];
        // A disabled step gets no record, no callbacks and no place in completed_steps, though
        // total_steps and the progress count it. Three steps with one disabled can end as success
        // with 2 of 3.
        if (!step.enabled)
            continue;
        if (on_step_start)
            on_step_start(i, step);

        // Stays empty when execute throws; the code below tells an exception from a reported
        // failure by that.
        std::optional<ActionResult> outcome;
        QString error;
        try {
            clear_failure_reason();   // what a step's failure names is that step's own reason
            outcome = step.action->execute(context);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("未知错误");
        }

        StepResultRecord record;
        record.step_id = step.step_id;
        record.name = step.name;
        if (outcome) {
            record.success = outcome->success;
            record.message = outcome->message;
            record.data = outcome->data;
            record.timestamp = outcome->timestamp;
        } else {
            record.success = false;
            record.message = error;
            record.timestamp = epoch_seconds();
        }
        records.append(record);

        if (outcome && outcome->success) {
            ++completed;
        } else if (!step.skip_on_error) {
            // The step that ends the run is recorded, but the break skips its on_step_complete.
            state = FlowState::ERROR;
            const QString why = outcome ? QStringLiteral(" 失败: ") + outcome->message : QStringLiteral(" 异常: ") + error;
            ended = make_result(false, steps.size(), completed, records, epoch_seconds() - start,
                                QStringLiteral("步骤 ") + step.name + why);
            break;
        } else if (!outcome) {
            // A skipped exception needs a result made up here, since on_step_complete is passed
            // the dereferenced outcome. It takes the record's timestamp so that both agree.
            outcome = ActionResult(false, error);
            outcome->timestamp = record.timestamp;
        }

        if (on_step_complete)
            on_step_complete(i, step, *outcome);
    }

    if (!ended) {
        const double elapsed = epoch_seconds() - start;
        if (state.load() == FlowState::STOPPED) {
            ended = make_result(false, steps.size(), completed, records, elapsed, QString::fromUtf8(FLOW_STOPPED_TEXT));
        } else {
            state = FlowState::COMPLETED;
            ended = make_result(true, steps.size(), completed, records, elapsed, QString());
        }
    }
    // The end state is set; a listener that throws leaves it as it is.
    guard.done = true;
    if (on_flow_complete)
        on_flow_complete(*ended);
    return *ended;
}

void FlowRunner::_wake()
{
    // Taking the lock orders the flag change before the waiter's next predicate check.
    { std::lock_guard<std::mutex> lock(_wait_mutex); }
    _wait_cv.notify_all();
}

void FlowRunner::stop()
{
    _stop_flag = true;
    _wake();
}

void FlowRunner::pause()
{
    _pause_flag = true;
}

void FlowRunner::resume()
{
    _pause_flag = false;
    _wake();
}

void FlowRunner::abort()
{
    // The flags go up before the signal: a woken step marked skip_on_error does not end the run,
    // and the loop must then find the stop instead of starting the next step.
    _aborted = true;
    _stop_flag = true;
    _wake();
    flow_abort_signal().raise();
}

std::pair<int, int> FlowRunner::get_progress() const
{
    // Index 2 of 5 gives (3, 5); before any run the index is -1 and the first number 0.
    return {current_step_index.load() + 1, static_cast<int>(steps.size())};
}

void FlowRunner::save_to_file(const QString& filepath) const
{
    // The whole document first: an action that fails leaves the file untouched.
    Json list = Json::array();
    for (const FlowStep& step : steps) {
        Json item = Json::object();
        item["step_id"] = step.step_id;
        // The kind is written as display text, the form that action_from_stored reads back.
        item["action_type"] = display_text(step.action->action_type()).toStdString();
        item["name"] = step.name.toStdString();
        item["config"] = step.action->get_config().to_json();
        item["enabled"] = step.enabled;
        item["skip_on_error"] = step.skip_on_error;
        list.push_back(std::move(item));
    }
    Json doc = Json::object();
    doc["steps"] = std::move(list);
    QString error;
    if (!write_json_file(filepath, doc, &error))
        throw std::runtime_error(error.toStdString());
}

void FlowRunner::load_from_file(const QString& filepath)
{
    QString error;
    const auto doc = read_json_file(filepath, &error);
    if (!doc)
        throw std::runtime_error(error.toStdString());

    // From here a bad element leaves the steps read before it.
    steps.clear();
    if (!doc->is_object())
        flow_file_error("字段类型错误: ", "steps");
    const Json& list = flow_key(*doc, "steps");
    if (!list.is_array())
        flow_file_error("字段类型错误: ", "steps");
    for (const Json& item : list) {
        if (!item.is_object())
            flow_file_error("字段类型错误: ", "steps");
        const Json& id = flow_key(item, "step_id");
        const auto step_id = step_id_of(id);
        if (!step_id)
            flow_file_error("字段类型错误: ", "step_id");
        FlowStep step;
        step.step_id = *step_id;
        const QString kind = flow_text(item, "action_type");
        step.name = flow_text(item, "name");
        const StepConfig config = config_from_stored(flow_key(item, "config"));
        try {
            step.action = action_from_stored(kind, config, device_manager);
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(e.what());  // an unknown kind is a bad file like any other
        }
        // Files without these two keys load as enabled and not skipped on error; a key that is
        // present must be a boolean.
        step.enabled = flow_flag(item, "enabled", true);
        step.skip_on_error = flow_flag(item, "skip_on_error", false);
        // Appended last, so a step with a bad field does not enter the list half built.
        steps.append(step);
    }
}
