#pragma once
// The keyboard after a dialog. When a dialog of the manager (a page's dialog, a message box, a busy
// box) closes while the keyboard is the manager's, the window it belongs to is made active again once
// the dialog has gone: a window manager may otherwise leave the focus on its own window, or on the
// dialog just destroyed, and no key reaches the manager until the user switches windows by hand.
// When the user has turned to another program meanwhile, the manager neither raises nor activates
// itself: the keyboard stays with that program.

namespace r7k::manager {

// Installed once, by the main window; further calls change nothing.
void KeepKeyboardWithOwners();

}  // namespace r7k::manager
