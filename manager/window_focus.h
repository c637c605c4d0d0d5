#pragma once
// The keyboard after a dialog. When a dialog of the manager (a page's dialog, a message box, a busy
// box) closes, the window it belongs to is made active again once the dialog has gone: a window
// manager may otherwise leave the focus on its own window, or on the dialog just destroyed, and no key
// reaches the manager until the user switches windows by hand.

namespace r7k::manager {

// Installed once, by the main window; further calls change nothing.
void KeepKeyboardWithOwners();

}  // namespace r7k::manager
