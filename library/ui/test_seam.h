#pragma once
// Answers dialogs programmatically through their real widgets, for tests whose GUI thread is the
// plug-in's own (where the test's thread cannot drive the widgets). Does nothing unless the
// environment names a script in R7K_UI_TEST_ACTIONS.
//
// The script holds one part per dialog, in the order the dialogs open, separated by '|'; a part
// is a list of actions separated by ';':
//   type=TEXT      keys typed into the focused widget
//   kbd=TEXT       clicks on the on-screen keyboard's keys for these characters
//   click=ID       a click on the control with this id
//   check=ID       toggles the check box with this id
//   focus=ID       gives the control with this id the focus
//   row=N          selects row N of the token list
//   cancel         ends the dialog as cancelled
// Message boxes are acknowledged at once while a script is active. When R7K_UI_TEST_JOURNAL names
// a file, each answered dialog appends "dialog CAPTION keyboard=0|1 rows=N backdrop=N" (the
// on-screen keyboard shown, the rows of a token list, the secure backdrop's windows on screen) and
// each message box "message CAPTION: TEXT backdrop=N"; never a PIN.
class QWidget;

namespace r7k::ui {

bool TestSeamActive();
// Schedules the next part of the script for this dialog once it shows.
void TestSeamAttach(QWidget* dialog);

}  // namespace r7k::ui
