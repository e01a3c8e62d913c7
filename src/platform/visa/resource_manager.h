#pragma once

#include "platform/visa/session.h"

#include <QString>
#include <QStringList>

#include <memory>

class ResourceManager {
public:
    virtual ~ResourceManager();

    // Resources matching a VISA resource expression. Opens nothing, sends nothing.
    virtual QStringList list_resources(const QString& query = "?*::INSTR") = 0;
    // Throws VisaError for an unknown or unreachable resource.
    virtual std::shared_ptr<Session> open_resource(const QString& name) = 0;
    virtual void close() = 0;
};

// The installed vendor VISA library (loaded at run time); throws VisaError when there is none.
// Asked again, hands back the manager that is already open.
std::shared_ptr<ResourceManager> open_system_resource_manager();
// Our own implementation; always works. Reads visa_resources.txt beside the program.
// Asked again, hands back the manager that is already open.
std::shared_ptr<ResourceManager> open_software_resource_manager();

// VISA resource-expression matching: ? * [set] [^set] a|b, whole string, case-insensitive.
bool visa_match(const QString& expression, const QString& resource);
