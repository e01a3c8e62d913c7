// The JSON readers of stored files: presets, flow files, the coil settings file, and the file
// reader under them. The input is the file. Invariant: each reader answers its ordinary failure
// (false, none, a left-out preset, std::runtime_error from a flow load), never another exception.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QTemporaryDir dir;
    FUZZ_CHECK(dir.isValid());
    const QString file = dir.filePath("doc.json");
    FUZZ_CHECK(write(file, bytes));
    try {
        QString error;
        const auto doc = read_json_file(file, &error);
        if (!doc)
            FUZZ_CHECK(!error.isEmpty());

        const QString presets = dir.filePath("presets");
        FUZZ_CHECK(write(presets + "/fuzz.json", bytes));
        PresetManager manager(presets);
        const auto listed = manager.list_presets();
        FUZZ_CHECK(listed.size() <= 1);
        (void)manager.load_preset(QStringLiteral("fuzz"));

        FlowRunner runner;
        try {
            runner.load_from_file(file);
        } catch (const std::runtime_error&) {
        }

        MagneticFieldSupply supply;
        supply.config_file = file;
        (void)supply.load_config();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "unexpected exception: %s\n", e.what());
        std::abort();
    }
    return 0;
}
