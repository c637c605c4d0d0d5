#pragma once
// Which thread runs the dialogs, decided once per process before any Qt object is made, and the
// dispatcher that runs a dialog there while the caller waits.
#include <functional>
#include <string>

#include "ui/ui_api.h"
#include "ui/verify_pin_dialog.h"

namespace r7k::ui {

enum class GuiMode { kUndecided, kHostApplication, kOwnThread, kUnavailable };

// True when a display can serve: QT_QPA_PLATFORM set, DISPLAY naming an X server that accepts a
// connection, or a Wayland socket that accepts one.
bool DisplayReachable();

// Decides (once) and starts the plug-in's own UI thread when needed. `why` says why not.
bool EnsureGui(std::string& why);
GuiMode CurrentGuiMode();
// Stops and joins the plug-in's own UI thread (at exit).
void StopGui();

// How long the GUI thread has to take a task before it is given up (milliseconds).
int StartTimeoutMs();

// Runs `task` on the GUI thread: directly when called there, otherwise queued while the caller
// waits and answers the events the task raises. Returns R7K_UI_UNAVAILABLE when the GUI thread
// did not take the task within the start time-out.
int Dispatch(const std::function<int(const EventHandler& ask)>& task, r7k_ui_event_fn onEvent, void* context);

}  // namespace r7k::ui
