#pragma once
// The automation page's tests: instruments of any type and text (stand-in drivers over simulated
// instruments on 127.0.0.1, registered by the real DeviceManager), a main window whose boxes,
// dialogs and file dialogs the test answers, and reads of the run log by level.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFormLayout>
#include <QLayout>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "automation/flow_runner.h"
#include "automation/preset_manager.h"
#include "device_manager.h"
#include "devices/base.h"
#include "dialogs/dialog_run.h"
#include "dialogs/file_dialog.h"
#include "dialogs/message_box.h"
#include "main_window/main_window.h"
#include "platform/visa/software_resource_manager.h"
#include "sim/sim.h"
#include "support/test_timeouts.h"

// Settings records print as Python's dict repr in failure messages.
inline void PrintTo(const ConfigRecord& c, std::ostream* os)
{
    *os << config_repr(c).toStdString();
}

namespace flow_test {

// What a stand-in driver claims to be.
struct FakeIdentity {
    DeviceType type = DeviceType::POWER_SUPPLY;
    QString text;  // its text form
};

// A driver that is whatever the test says; it talks to nobody after the manager's probe.
class FakeDriver : public BaseDevice {
public:
    FakeDriver(std::shared_ptr<ResourceManager> rm, const QString& resource, FakeIdentity identity)
        : BaseDevice(std::move(rm), resource), identity_(std::move(identity))
    {
    }
    bool connect() override
    {
        device_type = identity_.type;
        state = DeviceState::CONNECTED;
        return true;
    }
    void disconnect() override { state = DeviceState::DISCONNECTED; }
    bool is_alive() const override { return state.load() == DeviceState::CONNECTED; }
    QString to_string() const override { return identity_.text; }
    ConfigRecord get_measurement() override { return {}; }
    QStringList get_supported_functions() override { return {}; }
    bool reset() override { return false; }
    bool self_test() override { return false; }
    QString class_name() const override { return "FakeDriver"; }

private:
    FakeIdentity identity_;
};

// Simulated instruments that answer the manager's identity probe; each resource becomes the
// stand-in driver the test named for it.
class FakeInstrumentBench {
public:
    // Serves one instrument per identity, in order; resources() follows that order.
    explicit FakeInstrumentBench(const std::vector<FakeIdentity>& identities)
    {
        for (const FakeIdentity& id : identities) {
            servers_.push_back(std::make_unique<SimServer>(make_power_supply("RIGOL"), SimTransportKind::HISLIP));
            const QString rs = servers_.back()->resource_string();
            identities_[rs] = id;
            resources_ << rs;
        }
    }

    // A manager that lists exactly these resources and builds stand-ins for them.
    std::unique_ptr<DeviceManager> make_manager() const
    {
        const QStringList listed = resources_;
        auto manager = std::make_unique<DeviceManager>(
            [] () -> std::shared_ptr<ResourceManager> { throw std::runtime_error("no system VISA in tests"); },
            [listed] { return std::make_shared<SoftwareResourceManager>(listed); });
        const auto identities = identities_;
        manager->_device_class_map.clear();
        for (DeviceType type : enum_members<DeviceType>()) {
            manager->_device_class_map.push_back({type, [identities](std::shared_ptr<ResourceManager> rm, const QString& rs) {
                                                      const auto it = identities.find(rs);
                                                      return std::make_shared<FakeDriver>(
                                                          std::move(rm), rs, it == identities.end() ? FakeIdentity{} : it->second);
                                                  }});
        }
        EXPECT_TRUE(manager->initialize());
        return manager;
    }

    // Connects the resources at these positions, in this order (the registry's order).
    static void connect(DeviceManager& manager, const QStringList& resources)
    {
        for (const QString& rs : resources)
            EXPECT_NE(manager.connect_device(rs), nullptr) << rs.toStdString();
    }

    const QStringList& resources() const { return resources_; }

private:
    std::vector<std::unique_ptr<SimServer>> servers_;
    std::map<QString, FakeIdentity> identities_;
    QStringList resources_;
};

// Waits for a condition that queued signals make true, bounded.
template <typename F>
bool wait_until(F condition, int timeout_ms = REPLY_WAIT_MS)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// A step that does what the test scripts: a result (with data), a wait for release, an abortable
// sleep, or an error. Its settings are whatever was last given, under the kind's display name.
class ScriptedAction : public BaseAction {
public:
    enum class Mode { RETURN, BLOCK, SLEEP, THROW };

    explicit ScriptedAction(ActionType type, ActionResult result = ActionResult(true, QStringLiteral("好")),
                            Mode mode = Mode::RETURN)
        : BaseAction(nullptr), type_(type), result_(std::move(result)), mode_(mode)
    {
    }
    ActionType action_type() const override { return type_; }
    const StepConfig& default_config() const override
    {
        static const StepConfig none;
        return none;
    }
    StepConfig get_config() const override
    {
        std::lock_guard<std::mutex> lock(m_);
        return config_;
    }
    void set_config(const StepConfig& config) override
    {
        std::lock_guard<std::mutex> lock(m_);
        config_ = config;
    }
    QString get_display_config() const override { return QStringLiteral("scripted"); }
    ActionResult execute(const FlowContext& context) override
    {
        {
            std::unique_lock<std::mutex> lock(m_);
            ++calls_;
            context_size_ = static_cast<int>(context.size());
            entered_ = true;
            cv_.notify_all();
            if (mode_ == Mode::BLOCK)
                cv_.wait(lock, [this] { return released_; });
        }
        if (mode_ == Mode::SLEEP)
            abortable_sleep(3600);
        if (mode_ == Mode::THROW)
            throw std::runtime_error("脚本错误");
        return result_;
    }

    // Waits (bounded, pumping the GUI's events) until execute has begun.
    bool wait_entered()
    {
        return wait_until([this] {
            std::lock_guard<std::mutex> lock(m_);
            return entered_;
        });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }
    int calls() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    int context_size() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return context_size_;
    }

private:
    ActionType type_;
    ActionResult result_;
    Mode mode_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    StepConfig config_;
    int calls_ = 0;
    int context_size_ = -1;
    bool entered_ = false;
    bool released_ = false;
};

struct LogEntry {
    QString message;
    QString level;
    bool operator==(const LogEntry& o) const { return message == o.message && level == o.level; }
};

inline std::ostream& operator<<(std::ostream& os, const LogEntry& e)
{
    return os << e.level.toStdString() << ": " << e.message.toStdString();
}

// The run log's entries: the message fragment of each line and the level its colour stands for.
inline std::vector<LogEntry> log_entries(const QTextEdit* view)
{
    const std::map<QString, QString> levels = {
        {"#4fc3f7", "INFO"}, {"#81c784", "SUCCESS"}, {"#ffb74d", "WARNING"}, {"#e57373", "ERROR"}};
    std::vector<LogEntry> out;
    for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
        QString message;
        QString colour;
        int n = 0;
        for (auto it = b.begin(); !it.atEnd(); ++it, ++n) {
            if (n == 0)
                continue;  // the time
            message += it.fragment().text();
            colour = it.fragment().charFormat().foreground().color().name();
        }
        message = message.mid(1);  // the blank after the time
        if (message.isEmpty())
            continue;
        const auto level = levels.find(colour);
        out.push_back({message, level == levels.end() ? colour : level->second});
    }
    return out;
}

// A main window over the given manager (a manager with nothing connected when null), with its own
// presets folder; boxes, dialog runs and save dialogs answered from queues and recorded.
class FlowWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        set_message_box_handler([this](const MessageBoxRequest& r) {
            boxes.push_back(r);
            return box_answer;
        });
        set_dialog_run_handler([this](QDialog* d) {
            if (dialog_answers.empty())
                return int(QDialog::Rejected);
            auto answer = std::move(dialog_answers.front());
            dialog_answers.pop_front();
            return answer(d);
        });
        set_save_file_dialog([this](QWidget*, const QString& title, const QString& start, const QString& filter) {
            save_calls.push_back({title, start, filter});
            return next_save_path;
        });
        flow_abort_signal().clear();
    }

    void TearDown() override
    {
        window.reset();
        set_message_box_handler(nullptr);
        set_dialog_run_handler(nullptr);
        set_save_file_dialog(nullptr);
        flow_abort_signal().clear();
    }

    void make_window(std::unique_ptr<DeviceManager> manager = nullptr)
    {
        if (!manager)
            manager = FakeInstrumentBench({}).make_manager();
        window = std::make_unique<MainWindow>(std::move(manager));
        window->preset_manager = std::make_shared<PresetManager>(presets_dir());
        window->refresh_preset_combo();
        window->log_text->clear();
    }

    QString presets_dir() const { return QDir(tmp.path()).filePath("presets"); }

    // Answers the next dialog run: f fills the dialog of type D, the dialog is then accepted.
    template <typename D>
    void accept_next(std::function<void(D&)> fill = {})
    {
        dialog_answers.push_back([fill](QDialog* d) {
            auto* typed = dynamic_cast<D*>(d);
            EXPECT_NE(typed, nullptr) << d->metaObject()->className();
            if (typed && fill)
                fill(*typed);
            return int(QDialog::Accepted);
        });
    }
    void reject_next()
    {
        dialog_answers.push_back([](QDialog*) { return int(QDialog::Rejected); });
    }

    std::vector<LogEntry> log() const { return log_entries(window->log_text); }

    struct SaveCall {
        QString title, start, filter;
    };
    QTemporaryDir tmp;
    std::unique_ptr<MainWindow> window;
    std::vector<MessageBoxRequest> boxes;
    QMessageBox::StandardButton box_answer = QMessageBox::Ok;
    std::deque<std::function<int(QDialog*)>> dialog_answers;
    std::vector<SaveCall> save_calls;
    QString next_save_path;
};

}  // namespace flow_test
