#pragma once
// The program entry's logic, kept out of main() so that it can be driven by tests.

#include <QString>

#include <functional>
#include <memory>

class QTranslator;
class ResourceManager;

// True when the VISA layer can produce a resource manager: the system's VISA library, or else
// our software implementation.
bool visa_layer_available();
// The same decision over given openers (a failure is a throw or none).
using ResourceManagerOpener = std::function<std::shared_ptr<ResourceManager>()>;
bool visa_layer_available_from(const ResourceManagerOpener& open_system, const ResourceManagerOpener& open_software);

// The one line written when the VISA layer cannot be used.
QString missing_visa_dependency_line();

// Checks the VISA layer with `visa_available`; without it writes missing_visa_dependency_line()
// to standard output and returns 1 without creating an application object. Otherwise returns
// what `run` (the main window module's run_app) returns.
int program_entry(int& argc, char** argv, const std::function<bool()>& visa_available,
                  const std::function<int(int&, char**)>& run);

// A termination request (SIGTERM, SIGINT) closes every window and ends the event loop normally,
// as closing the main window does, so that instruments are released and the status is 0.
// Needs the application object; call it once, before exec().
void install_termination_close();
// How a termination request closes the windows: the main window first, with nobody to answer a
// box, then every other window. The event loop is the caller's to end.
void close_program_unattended();

// Loads Qt's own Chinese translation ("qtbase_zh_CN.qm", else "qt_zh_CN.qm") from `dir`, Qt's
// translations folder by default, so that the standard dialogs and buttons speak the language of
// the rest of the program. Answers the installed translator (owned by the application object),
// or nullptr when the folder has neither file: the program then starts with Qt's own texts.
// Needs the application object.
QTranslator* install_qt_translation(const QString& dir = QString());
