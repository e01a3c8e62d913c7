#pragma once
// The magnetic-field tool window: a frame around one MagneticFieldPanel that passes the panel's
// connection reports on as its own.

#include <QMainWindow>

#include <memory>

class DeviceManager;
class MagneticFieldPanel;
class MagneticFieldSupply;

class MagneticFieldWindow : public QMainWindow {
    Q_OBJECT

public:
    MagneticFieldWindow(QWidget* parent = nullptr, DeviceManager* device_manager = nullptr,
                        std::shared_ptr<MagneticFieldSupply> external_device = nullptr, bool external_connected = false);

    MagneticFieldPanel* get_field_panel() const { return field_panel; }

    DeviceManager* const device_manager;
    MagneticFieldPanel* field_panel = nullptr;

signals:
    void connection_changed(bool connected);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _on_connection_changed(bool connected);
};
