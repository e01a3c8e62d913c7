// The JSON readers of stored files: presets, flow files, the coil settings file, and the file
// reader under them. The input is the file. Invariants: each reader answers its ordinary failure
// (false, none, a left-out preset, std::runtime_error from a flow load), never another exception;
// whatever a reader takes, written back and read again, is what it took; a document nested past
// the limit is every reader's ordinary failure (the file reader's for that reason, unless a
// byte-order mark refuses the file first).

#include "fuzz_support.h"

#include "automation/flow_runner.h"
#include "automation/preset_manager.h"
#include "common/json_file.h"
#include "devices/magnetic_field_supply.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

namespace {

bool write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray contents(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QTemporaryDir dir;
    FUZZ_CHECK(dir.isValid());
    const QString file = dir.filePath("doc.json");
    FUZZ_CHECK(write(file, bytes));
    const bool too_deep = !json_nesting_error(std::string_view(bytes.constData(), size_t(bytes.size()))).isEmpty();
    try {
        QString error;
        const auto doc = read_json_file(file, &error);
        // A byte-order mark refuses the file before its text is looked at, with its own reason.
        if (too_deep)
            FUZZ_CHECK(!doc && (error.contains(QStringLiteral("JSON 嵌套层数超过 128")) ||
                                (bytes.startsWith("\xEF\xBB\xBF") && error.contains(QStringLiteral("BOM")))));
        if (!doc) {
            FUZZ_CHECK(!error.isEmpty());
        } else {
            const QString again = dir.filePath("again.json");
            FUZZ_CHECK(write_json_file(again, *doc));
            const auto back = read_json_file(again);
            FUZZ_CHECK(back && *back == *doc);
        }

        const QString presets = dir.filePath("presets");
        FUZZ_CHECK(write(presets + "/fuzz.json", bytes));
        PresetManager manager(presets);
        const auto listed = manager.list_presets();
        FUZZ_CHECK(listed.size() <= 1);
        if (too_deep)
            FUZZ_CHECK(listed.empty() && !manager.load_preset(QStringLiteral("fuzz")));
        if (const auto preset = manager.load_preset(QStringLiteral("fuzz"))) {
            PresetManager copy(dir.filePath("copy"));
            FUZZ_CHECK(copy.save_preset(*preset));
            const auto back = copy.load_preset(preset->name);
            FUZZ_CHECK(back && back->to_dict() == preset->to_dict());
        }

        FlowRunner runner;
        bool loaded = true;
        try {
            runner.load_from_file(file);
        } catch (const std::runtime_error&) {
            loaded = false;
        }
        FUZZ_CHECK(!(too_deep && loaded));
        if (loaded) {
            const QString saved = dir.filePath("flow1.json");
            const QString resaved = dir.filePath("flow2.json");
            runner.save_to_file(saved);
            FlowRunner again;
            again.load_from_file(saved);
            FUZZ_CHECK(again.steps.size() == runner.steps.size());
            again.save_to_file(resaved);
            FUZZ_CHECK(contents(saved) == contents(resaved));
        }

        MagneticFieldSupply supply;
        supply.config_file = file;
        const bool coil_loaded = supply.load_config();
        FUZZ_CHECK(!(too_deep && coil_loaded));
        if (coil_loaded) {
            supply.config_file = dir.filePath("coil/saved.json");
            FUZZ_CHECK(supply.save_config());
            MagneticFieldSupply back;
            back.config_file = supply.config_file;
            FUZZ_CHECK(back.load_config());
            FUZZ_CHECK(back.max_field_gauss == supply.max_field_gauss && back.current_per_gauss == supply.current_per_gauss);
            FUZZ_CHECK(back.coil_resistance == supply.coil_resistance && back.model == supply.model);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected exception: %s\n", e.what());
        std::abort();
    }
    return 0;
}
