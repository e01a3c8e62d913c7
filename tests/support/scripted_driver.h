#pragma once
// A driver whose readings follow a script, shared by the panel and automation tests.

#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <QString>

#include "common/config_value.h"

class ResourceManager;

// A driver whose readings follow a script: throw `error_text`, answer empty, or read the simulator.
template <typename Driver>
class ScriptedDriver : public Driver {
public:
    enum Step { THROW, EMPTY, READ };
    ScriptedDriver(std::shared_ptr<ResourceManager> rm, const QString& resource, std::string error_text)
        : Driver(std::move(rm), resource), _error_text(std::move(error_text)) {}
    ConfigRecord get_measurement() override
    {
        Step step = READ;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            ++_calls;
            if (!_script.empty()) {
                step = _script.front();
                _script.pop_front();
            }
        }
        if (step == THROW) throw std::runtime_error(_error_text);
        if (step == EMPTY) return ConfigRecord();
        return Driver::get_measurement();
    }
    int call_count()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _calls;
    }
    void set_script(std::initializer_list<Step> steps)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _script.assign(steps);
        _calls = 0;
    }

private:
    std::string _error_text;
    std::mutex _mutex;
    std::deque<Step> _script;
    int _calls = 0;
};

