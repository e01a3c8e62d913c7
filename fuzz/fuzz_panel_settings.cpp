// The magnetic-field panel's settings file, loaded as the user would through its File menu (the
// open dialog and the boxes answered here). The input is the file. Invariants: no exception
// leaves the loader; coil constants it takes are positive and finite; a document nested past the
// limit changes nothing.

#include "fuzz_support.h"

#include "common/json_file.h"
#include "devices/magnetic_field_supply.h"
#include "dialogs/file_dialog.h"
#include "dialogs/message_box.h"
#include "panels/magnetic_field_panel.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <memory>

namespace {

struct Fixture {
    Fixture()
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QApplication>(argc, argv);
        set_message_box_handler([](const MessageBoxRequest&) { return QMessageBox::Ok; });
        set_open_file_dialog([this](QWidget*, const QString&, const QString&, const QString&) { return file; });
        supply = std::make_shared<MagneticFieldSupply>();
        panel = std::make_unique<MagneticFieldPanel>(nullptr, nullptr, supply, false);
        file = dir.filePath("config.json");
    }
    int argc = 1;
    char name[8] = "fuzz";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    QTemporaryDir dir;
    QString file;
    std::shared_ptr<MagneticFieldSupply> supply;
    std::unique_ptr<MagneticFieldPanel> panel;
};

}  // namespace

// The application and the panel live for the whole run on purpose (a widget per input would be
// too slow); LeakSanitizer would report them at exit.
extern "C" const char* __lsan_default_options()
{
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture* f = new Fixture;  // lives for the whole run
    {
        QFile out(f->file);
        FUZZ_CHECK(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const double max_before = f->supply->max_field_gauss;
    const double per_before = f->supply->current_per_gauss;
    const bool too_deep = !json_nesting_error(std::string_view(reinterpret_cast<const char*>(data), size)).isEmpty();
    try {
        f->panel->load_config_file();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception left the loader: %s\n", e.what());
        std::abort();
    }
    const double max_field = f->supply->max_field_gauss;
    const double per_gauss = f->supply->current_per_gauss;
    FUZZ_CHECK(std::isfinite(max_field) && max_field > 0);
    FUZZ_CHECK(std::isfinite(per_gauss) && per_gauss > 0);
    if (too_deep)
        FUZZ_CHECK(max_field == max_before && per_gauss == per_before);
    return 0;
}
