#pragma once
// Whether the manager can show its window at all. Without a display Qt's platform plug-in fails and
// Qt aborts with a long text that suggests reinstalling; the manager says why in one line instead and
// ends with status 1: before the application object when nothing names a display or a platform, and
// while it is made when the named platform does not start (a display that does not answer, a plug-in
// that is missing).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QApplication;

namespace r7k::manager {

// The status of a manager that found no display.
inline constexpr int kNoDisplayExitCode = 1;

// Why no window can show: neither DISPLAY, WAYLAND_DISPLAY nor QT_QPA_PLATFORM is set (nor is Qt's
// -platform option among `args`, the arguments after the program name); none otherwise.
std::optional<std::string> MissingDisplay(const std::vector<std::string>& args);

// Runs `make`, which makes the application object, such that a platform plug-in that cannot start
// prints "<program>: cannot show a window: <Qt's reasons>" on standard error and ends the process with
// kNoDisplayExitCode. The platform's messages from the start are held back until it has started, then
// passed on as usual.
std::unique_ptr<QApplication> StartApplication(const char* program,
                                               const std::function<std::unique_ptr<QApplication>()>& make);

}  // namespace r7k::manager
