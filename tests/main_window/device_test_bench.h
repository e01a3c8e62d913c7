/*
 * Each test starts from a real MainWindow over an empty bench and fills it step by step. serve()
 * and serve_serial_port() start a simulated peer and add its key to rm->listed or to ports, where
 * the window's next scan or tick finds it. The usual order is serve, scan(), connect_keys(), then
 * reading the tree, the selector, the host and the log back through the helpers. The window's
 * callbacks refer to fixture members, so TearDown destroys the window before it clears the
 * handlers.
 */
#pragma once
// The device-column tests' bench: simulated instruments on 127.0.0.1 (HiSLIP) and pseudo-terminals,
// a resource manager whose listing the test changes while the window runs (sessions are the real
// software VISA layer's), an injected serial-port lister, answered message boxes, and stub panels
// that count their cleanup() calls.

#include <QComboBox>
#include <QElapsedTimer>
#include <QCoreApplication>
#include <QEvent>
#include <QPushButton>
#include <QLabel>
#include <QLayout>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItem>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "device_manager.h"
#include "devices/base.h"
#include "main_window/main_window.h"
#include "dialogs/message_box.h"
#include "platform/serial/port_lister.h"
#include "platform/visa/software_resource_manager.h"
#include "platform/visa/visa_error.h"
#include "sim/sim.h"

// Waits, events running, until pred holds or timeout_ms has passed; answers pred.
template <typename Pred>
bool wait_until(Pred pred, int timeout_ms)
{
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        // Past the deadline pred is asked once more, so a condition that has just come true still
        // counts. pred may run many times and has to be repeatable.
        if (t.elapsed() > timeout_ms)
            return pred();
        // qWait runs the event loop between two checks; a plain sleep would hold up the very
        // events pred is waiting for.
        QTest::qWait(5);
    }
    return true;
}

// A listing under the test's control; every session is opened by the software VISA layer.
class BenchResourceManager : public ResourceManager {
public:
    QStringList list_resources(const QString& query = "?*::INSTR") override
    {
        // Shared with set_listed(), so a listing sees either the old list or the new one, whole.
        std::lock_guard<std::mutex> lock(mutex_);
        ++list_calls;
        if (list_fails)
            throw VisaError(VI_ERROR_IO);
        // Matches keep the order of listed, so tests can expect rows in the order the instruments
        // were served.
        QStringList out;
        for (const QString& r : listed)
            if (visa_match(query, r))
                out << r;
        return out;
    }
    // Does not consult listed: unlisting a resource hides it from scans while its server and open
    // sessions go on.
    std::shared_ptr<Session> open_resource(const QString& name) override { return inner_->open_resource(name); }
    void close() override {}

    void set_listed(const QStringList& resources)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listed = resources;
    }

    std::mutex mutex_;
    QStringList listed;
    bool list_fails = false;
    int list_calls = 0;

private:
    // Built with an empty list because it is used for opening sessions alone; listings come from
    // listed.
    std::shared_ptr<SoftwareResourceManager> inner_ = std::make_shared<SoftwareResourceManager>(QStringList{});
};

// A serial peer that reads and never answers: enough for the serial drivers' connect().
class QuietSerialModel : public SimInstrument {
protected:
    void on_message(SimConnection&, const QByteArray&) override {}
};

// A hosted panel stand-in: counts cleanup() and can be told to fail there.
class StubPanel : public QWidget {
public:
    StubPanel(QString device_text, QWidget* parent) : QWidget(parent), device_text(std::move(device_text)) {}
    void cleanup()
    {
        // Counted before the throw, so a failing cleanup shows in the count too.
        ++cleanups;
        if (fail_cleanup)
            throw std::runtime_error("cleanup failed");
    }
    QString device_text;
    int cleanups = 0;
    // Shared by all stub panels, so a test can arm the failure without holding the panel. SetUp
    // and TearDown reset it to keep it from leaking into the next test.
    static inline bool fail_cleanup = false;
};

// Totals over all stub panels of one test. With one cleanup per panel, built == cleaned + 1 means
// one panel is still in use and built == cleaned means none is.
struct StubCounters {
    int built = 0;
    int cleaned = 0;
};

// Suites use this fixture under an alias, which gives each its own suite name; every test gets a
// fresh object.
class DeviceWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        StubPanel::fail_cleanup = false;
        // Records the request and answers at once; a real modal box would block the test.
        set_message_box_handler([this](const MessageBoxRequest& r) {
            boxes.append(r);
            return QMessageBox::Ok;
        });
        // Reads ports anew at each call, so a change to the list shows in the next listing.
        set_serial_port_lister([this] { return ports; });
        // A local copy, because a lambda cannot capture a member by name; the factory thereby
        // shares ownership of the manager.
        auto rm_for_window = rm;
        // The first factory fails as if no system VISA were installed, the second hands out the
        // bench's manager.
        window = std::make_unique<MainWindow>(std::make_unique<DeviceManager>(
            []() -> std::shared_ptr<ResourceManager> { throw VisaError(VI_ERROR_RSRC_NFOUND, "no system VISA"); },
            [rm_for_window] { return rm_for_window; }));
        window->_auto_refresh_timer->stop();   // ticks are driven by the tests
        // The serial snapshot follows the first paint; the tests start from it.
        for (int i = 0; i < 500 && window->_serial_snapshot_pending; ++i)
            QTest::qWait(10);
        window->_serial_kind_prompt = [this]() -> std::optional<QString> {
            ++kind_questions;
            return kind_answer;
        };
        // Needs the window's panel table, so it follows construction. Tests that want the real
        // panels call _init_panel_table() afterwards.
        install_stub_panels();
    }

    void TearDown() override
    {
        // The window goes first, while the handlers and the counters its panels' cleanup writes to
        // still exist.
        window.reset();
        set_serial_port_lister(nullptr);
        set_message_box_handler(nullptr);
        StubPanel::fail_cleanup = false;
    }

    // Instruments served over HiSLIP and listed by the resource manager.
    QString serve(std::shared_ptr<ScpiInstrument> instrument)
    {
        // servers keeps every peer running until the fixture goes. Indexes follow the order of the
        // serve calls, serial ports included, and tests rely on that.
        servers.push_back(std::make_unique<SimServer>(instrument, SimTransportKind::HISLIP));
        const QString resource = servers.back()->resource_string();
        rm->listed << resource;
        return resource;
    }
    QString serve_psu() { return serve(make_power_supply("RIGOL")); }
    QString serve_dmm() { return serve(make_multimeter("KEITHLEY")); }

    // A pseudo-terminal listed by the port lister; answers its device path ("/dev/pts/N").
    QString serve_serial_port(const QString& description = QStringLiteral("n/a"))
    {
        servers.push_back(std::make_unique<SimServer>(std::make_shared<QuietSerialModel>(), SimTransportKind::PTY));
        const QString port = servers.back()->pty_name();
        ports.append({port, description, QString()});
        return port;
    }

    void install_stub_panels()
    {
        for (MainWindow::PanelEntry& entry : window->_panel_table) {
            // Other types keep their real panels, the oscilloscope among them.
            if (entry.type != DeviceType::POWER_SUPPLY && entry.type != DeviceType::MULTIMETER)
                continue;
            entry.create = [this](MainWindow* w, const std::shared_ptr<BaseDevice>&, const QString& text) {
                ++stubs.built;
                auto* panel = new StubPanel(text, w);
                // Held as QPointer, so the entry turns null once the host has deleted the panel.
                live_stubs.append(panel);
                MainWindow::HostedPanel hosted;
                hosted.widget = panel;
                // Captures the bare panel pointer, so the host has to call this before it deletes
                // the widget.
                hosted.cleanup = [this, panel] {
                    ++stubs.cleaned;
                    panel->cleanup();
                };
                return hosted;
            };
        }
    }

    // ---- the tree ----
    QTreeWidgetItem* row(const QString& key) const { return window->_find_device_row(key); }
    QString mark(const QString& key) const
    {
        QTreeWidgetItem* r = row(key);
        return r ? r->text(2) : QStringLiteral("<no row>");
    }
    QString mark_color(const QString& key) const
    {
        QTreeWidgetItem* r = row(key);
        return r ? r->foreground(2).color().name() : QString();
    }
    void select(const QStringList& keys)
    {
        // setSelected() adds to the selection; without this, rows of an earlier call would join
        // the batch.
        window->device_tree->clearSelection();
        for (const QString& k : keys) {
            QTreeWidgetItem* r = row(k);
            // A failed assertion leaves select() alone: the calling helper goes on with the rows
            // selected so far.
            ASSERT_NE(r, nullptr) << k.toStdString();
            r->setSelected(true);
        }
    }
    QStringList top_level_texts() const
    {
        QStringList out;
        for (int i = 0; i < window->device_tree->topLevelItemCount(); ++i)
            out << window->device_tree->topLevelItem(i)->text(0);
        return out;
    }

    // ---- the selector and the host ----
    QStringList selector_keys() const
    {
        QStringList out;
        for (int i = 0; i < window->combo_device->count(); ++i)
            out << window->combo_device->itemData(i).toString();
        return out;
    }
    QList<QWidget*> hosted() const
    {
        // Layout items without a widget, such as spacers, are skipped.
        QList<QWidget*> out;
        for (int i = 0; i < window->control_layout->count(); ++i)
            if (QWidget* w = window->control_layout->itemAt(i)->widget())
                out << w;
        return out;
    }
    // The one hosted widget's text (a label) or its device text (a stub panel).
    QString host_text() const
    {
        const QList<QWidget*> w = hosted();
        // Two widgets give "<2 widgets>", so a comparison with the expected text fails and shows
        // why.
        if (w.size() != 1)
            return QStringLiteral("<%1 widgets>").arg(w.size());
        if (auto* label = qobject_cast<QLabel*>(w[0]))
            return label->text();
        // dynamic_cast, because StubPanel has no Q_OBJECT macro and qobject_cast needs one.
        if (auto* stub = dynamic_cast<StubPanel*>(w[0]))
            return QStringLiteral("stub:") + stub->device_text;
        return QStringLiteral("<%1>").arg(QString::fromLatin1(w[0]->metaObject()->className()));
    }
    QString driver_text(const QString& resource) const
    {
        auto d = window->device_manager->get_device(resource);
        return d ? d->to_string() : QStringLiteral("<none>");
    }

    // ---- the run log: "HH:mm:ss message" lines ----
    QStringList log_messages() const
    {
        QStringList out;
        // Cuts at the first space, which ends the time; later spaces stay in the message.
        for (const QString& line : window->log_text->toPlainText().split('\n', Qt::SkipEmptyParts))
            out << line.section(' ', 1);
        return out;
    }
    void clear_log() { window->log_text->clear(); }
    bool logged_with_color(const QString& message, const QString& color) const
    {
        const QString html = window->log_text->toHtml();
        // Finds the first occurrence, escaped as toHtml() writes it. If a message was logged
        // twice, the first one's colour decides.
        const int at = html.indexOf(message.toHtmlEscaped());
        if (at < 0)
            return false;
        // The nearest "<span" before the message opens its formatting; the text from there up to
        // the message holds the style with the colour.
        const int span = html.lastIndexOf(QStringLiteral("<span"), at);
        return span >= 0 && html.mid(span, at - span).contains(color, Qt::CaseInsensitive);
    }

    void scan() { window->scan_devices(); }
    void connect_keys(const QStringList& keys)
    {
        // The rows must exist, so a scan has to come first.
        select(keys);
        window->connect_devices();
    }
    void disconnect_keys(const QStringList& keys)
    {
        select(keys);
        window->disconnect_devices();
    }

    std::shared_ptr<BenchResourceManager> rm = std::make_shared<BenchResourceManager>();
    std::vector<std::unique_ptr<SimServer>> servers;
    QList<SerialPortInfo> ports;
    std::unique_ptr<MainWindow> window;
    QList<MessageBoxRequest> boxes;
    std::optional<QString> kind_answer = QStringLiteral("pulse");
    int kind_questions = 0;
    StubCounters stubs;
    QList<QPointer<StubPanel>> live_stubs;
};
