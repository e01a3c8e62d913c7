/*
 * Builds the bench from the devices inwards: the simulated supply and probe first, then the
 * manager that can reach them, then the answers to dialogs. The panel is left to the test, which
 * calls make_panel() and then, as needed, connect_own(); registered_supply() opens a supply to
 * pass in from outside. Handlers read the answer members when they are called, so a test sets them
 * just before the action. Commands travel through a real serial path and arrive with a delay, so
 * traffic is read through settled() and reset through flush().
 */
#pragma once
// The magnetic-field panel tests' bench: the simulated coil supply on a pseudo-terminal (listed by
// the port lister seam), a Hall probe over HiSLIP that reads the coil's field, a DeviceManager
// over the software VISA layer, HOME and the coil settings in temporary folders, and every box,
// dialog and file dialog answered through the seams.

#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include "devices/magnetic_field_supply.h"
#include "dialogs/dialog_run.h"
#include "dialogs/file_dialog.h"
#include "panel_test_support.h"
#include "panels/magnetic_field_panel.h"
#include "platform/serial/port_lister.h"
#include "platform/serial/serial_port.h"
#include "sim/sim_bench.h"
#include "sim/sim_field_thermal_models.h"
#include "support/test_timeouts.h"

// Formats lines for the end of a failure message, with a leading space and brackets, so an empty
// list still shows as "[]".
inline std::string joined_lines(const QStringList& lines)
{
    return " [" + lines.join(" | ").toStdString() + "]";
}

class FieldPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // HOME belongs to the whole process, so the old value is kept and put back for the tests
        // that run afterwards.
        _old_home = qgetenv("HOME");
        qputenv("HOME", home.path().toUtf8());
        QDir(home.path()).mkpath("Desktop");
        // Set before any supply exists, so coil settings are read from and written to the
        // temporary folder from the start.
        MagneticFieldSupply::set_data_dir_override(data.path() + "/data");

        sim = std::make_shared<SimFieldSupply>();
        coil_server = std::make_unique<SimServer>(sim, SimTransportKind::PTY);
        port = coil_server->pty_name();
        const SimHallProbe hall_probe = make_hall_probe(sim);
        probe = hall_probe.meter;
        hall = hall_probe.source;
        probe_server = std::make_unique<SimServer>(probe, SimTransportKind::HISLIP);
        probe_res = probe_server->resource_string();
        const QStringList resources{probe_res};
        // The first factory throws as if no system library were installed, so initialize() can
        // only succeed through the second one, which lists nothing but the probe.
        manager = std::make_unique<DeviceManager>(
            []() -> std::shared_ptr<ResourceManager> { throw std::runtime_error("no system VISA library"); },
            [resources] { return std::make_shared<SoftwareResourceManager>(resources); });
        ASSERT_TRUE(manager->initialize());

        const QString pty = port;
        set_serial_port_lister([pty] { return QList<SerialPortInfo>{{pty, "模拟线圈电源", ""}}; });
        // A dialog for which the test has set no answer counts as rejected, so an unexpected one
        // can't block the run.
        set_dialog_run_handler([this](QDialog* d) { return dialog_answer ? dialog_answer(d) : int(QDialog::Rejected); });
        set_save_file_dialog([this](QWidget*, const QString& title, const QString&, const QString&) {
            file_dialog_titles << title;
            return save_path;
        });
        set_open_file_dialog([this](QWidget*, const QString& title, const QString&, const QString&) {
            file_dialog_titles << title;
            return open_path;
        });
        set_directory_dialog([this](QWidget*, const QString&, const QString& start) {
            directory_starts << start;
            return directory_answer;
        });
    }

    void TearDown() override
    {
        // The panel holds a plain pointer to the manager, so it has to go before the manager does.
        // The handlers, which capture this fixture, are removed in between.
        panel.reset();
        set_serial_port_lister(nullptr);
        set_dialog_run_handler(nullptr);
        set_save_file_dialog(nullptr);
        set_open_file_dialog(nullptr);
        set_directory_dialog(nullptr);
        reset_last_save_dir();
        manager.reset();
        MagneticFieldSupply::set_data_dir_override({});
        qputenv("HOME", _old_home);
    }

    // The fixture owns the panel; the returned pointer is valid until TearDown or the next call,
    // which replaces the panel. Without arguments there is no external supply.
    MagneticFieldPanel* make_panel(std::shared_ptr<MagneticFieldSupply> external = nullptr, bool external_connected = false)
    {
        panel = std::make_unique<MagneticFieldPanel>(nullptr, manager.get(), std::move(external), external_connected);
        return panel.get();
    }

    // Connects the panel's own supply on the simulator's port.
    void connect_own()
    {
        // The port is looked up by the data stored with the entry, so the wording of the visible
        // text doesn't matter.
        panel->combo_port->setCurrentIndex(panel->combo_port->findData(port));
        panel->combo_baud->setCurrentText("9600");
        panel->btn_connect->click();
        ASSERT_TRUE(panel->connected);
        // Drops what connecting itself sent, so a test sees only the commands it causes
        // afterwards.
        sim->traffic().clear();
    }

    // A supply of the device manager's own, open on the simulator's port.
    std::shared_ptr<MagneticFieldSupply> registered_supply()
    {
        // The cast gives null if connecting failed or produced another device type. That is
        // recorded as a failure, but the null is still returned, so callers check it before use.
        auto s = std::dynamic_pointer_cast<MagneticFieldSupply>(manager->connect_serial_device(port, "magnetic_field"));
        EXPECT_TRUE(s);
        sim->traffic().clear();
        return s;
    }

    // The coil traffic once the simulator has handled everything the panel sent.
    QStringList settled()
    {
        // Sends a query of its own behind the panel's commands. The serial line keeps their order,
        // so the query is the last to arrive and marks the end of the traffic.
        const auto s = panel->device;
        // Without an open port no marker can be sent, so what has been recorded so far is returned
        // as it is.
        if (!s || !s->_serial() || !s->_serial()->is_open())
            return sim->traffic().messages();
        const int before = sim->traffic().count();
        s->send_command("*IDN?", true);
        EXPECT_TRUE(sim->traffic().wait_for_count(before + 1, REPLY_WAIT_MS));
        QStringList m = sim->traffic().messages();
        // Takes the marker query off again, leaving only the panel's own commands.
        m.removeLast();
        return m;
    }

    // Forgets the traffic so far, once it has all arrived.
    void flush()
    {
        // Waiting comes first, since a command still on its way would otherwise arrive after the
        // clear and be taken for a new one.
        settled();
        sim->traffic().clear();
    }

    QStringList log_lines() const
    {
        QStringList out;
        for (const QString& line : panel->log_text->toPlainText().split('\n')) {
            // The text ends up with empty pieces when the log is empty; skipping them gives an
            // empty list. The prefix "[14:03:07] " is 8 + 2 + 1 = 11 characters long.
            if (!line.isEmpty())
                out << line.mid(11);  // drop "[HH:MM:SS] "
        }
        return out;
    }

    // Members are destroyed in reverse order, so the temporary folders, declared first, outlive
    // the servers and devices below them.
    QTemporaryDir home;
    QTemporaryDir data;
    std::shared_ptr<SimFieldSupply> sim;
    std::unique_ptr<SimServer> coil_server;
    QString port;
    std::shared_ptr<SimMultimeter> probe;
    std::shared_ptr<SimMultimeter::SourceFunction> hall;
    std::unique_ptr<SimServer> probe_server;
    QString probe_res;
    std::unique_ptr<DeviceManager> manager;
    BoxRecorder boxes;
    std::unique_ptr<MagneticFieldPanel> panel;

    // Receives the dialog itself, so a test can fill in its fields before returning the result
    // code.
    std::function<int(QDialog*)> dialog_answer;
    QString save_path;
    QString open_path;
    QString directory_answer;
    // Titles are recorded for open and save dialogs alike, in the order asked; folder dialogs note
    // their starting folder in the next list instead.
    QStringList file_dialog_titles;
    QStringList directory_starts;

private:
    QByteArray _old_home;
};
