#pragma once
// The waveform export's option dialog: the channels to export and the time span (the screen, or a window
// typed in or read from the instrument's cursors on a background thread).

#include <QDialog>
#include <QPointer>
#include <QString>

#include <map>
#include <memory>
#include <vector>

#include "panels/oscilloscope_workers.h"

class QButtonGroup;
class QCheckBox;
class QDoubleSpinBox;
class QPushButton;
class QRadioButton;
class QWidget;
class Oscilloscope;

class WaveformExportDialog : public QDialog {
    Q_OBJECT
public:
    // Shares the driver, so a device dropped while the dialog is open stays valid (it just stops answering).
    explicit WaveformExportDialog(std::shared_ptr<Oscilloscope> device, QWidget* parent = nullptr);
    // Detaches a cursor read still under way and waits for it at most CURSOR_WAIT_MS.
    ~WaveformExportDialog() override;

    static constexpr int CURSOR_WAIT_MS = 3000;

    std::shared_ptr<Oscilloscope> device;
    std::map<int, QCheckBox*> chk_channels;
    QRadioButton* rb_screen = nullptr;
    QRadioButton* rb_cursor = nullptr;
    QButtonGroup* range_button_group = nullptr;
    QWidget* cursor_widget = nullptr;
    QDoubleSpinBox* spin_start_time = nullptr;
    QDoubleSpinBox* spin_end_time = nullptr;
    QPushButton* btn_read_cursor = nullptr;
    QPointer<CursorReadThread> _cursor_thread;

    void _init_ui();
    std::vector<int> get_selected_channels() const;
    QString get_range_mode() const;   // "SCREEN" or "CURSOR"
    double get_start_time() const;
    double get_end_time() const;

public slots:
    void _on_range_changed(bool checked);
    void _read_cursor_positions();
    void _on_cursor_read_done(const CursorPositions& positions);
};
