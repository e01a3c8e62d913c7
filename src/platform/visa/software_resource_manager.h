#pragma once

#include "platform/visa/resource_manager.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// One usbtmc device as the kernel's sysfs describes it.
struct UsbtmcDevice {
    QString resource;   // "USB0::0x1AB1::0x0E11::DP8C123456::INSTR"
    QString device;     // "/dev/usbtmc0"
};

// usbtmc devices under <sysfs_root>/class/usbtmc (sysfs_root is "/sys" on a live system).
QList<UsbtmcDevice> list_usbtmc_devices(const QString& sysfs_root = "/sys");

class SoftwareResourceManager : public ResourceManager {
public:
    // Static resources from the resource list file beside the program; live usbtmc and serial listing.
    SoftwareResourceManager();
    // Tests: the given static resources instead of the file. The live listing of usbtmc devices
    // (under sysfs_root) and system serial ports is kept only when discover is true.
    explicit SoftwareResourceManager(const QStringList& static_resources, bool discover = false,
                                     const QString& sysfs_root = "/sys");
    ~SoftwareResourceManager() override;

    QStringList list_resources(const QString& query = "?*::INSTR") override;
    std::shared_ptr<Session> open_resource(const QString& name) override;
    // Closes every session this manager opened; later calls fail with VI_ERROR_INV_OBJECT.
    void close() override;
    bool is_closed() const;

private:
    std::optional<QStringList> static_resources_;  // nullopt: read the file at each listing
    bool discover_ = true;
    QString sysfs_root_ = "/sys";
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::weak_ptr<Session>> sessions_;
};
