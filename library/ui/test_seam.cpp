/*
 * Drives dialogs from a script read once from the environment. The script is split on '|' into
 * parts, and each dialog that attaches takes the next part. A zero-delay timer runs that part's
 * ';'-separated actions through real key, mouse and click events. While a script exists, a message
 * hook answers every message box at once with 1 and journals its caption and text. One mutex
 * guards all script state.
 */
#include "ui/test_seam.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QStringList>
#include <QTableWidget>
#include <QTimer>

#include "ui/soft_keyboard_widget.h"
#include "ui/ui_host.h"

namespace r7k::ui {

namespace {
// Guards g_loaded, g_parts and g_journal. LoadScript expects its caller to hold it.
std::mutex g_lock;
bool g_loaded = false;
QStringList g_parts;
QString g_journal;

// The secure backdrop's windows on screen (they carry the desktop name as their object name).
int BackdropWindows() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->objectName().startsWith(QLatin1String("Brisca R7K-"))) ++n;
  return n;
}

void Journal(const QString& line) {
  QString path;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    path = g_journal;
  }
  QFile file(path);
  // The path is copied under the lock and the file is written outside it. An empty path writes
  // nothing.
  if (!path.isEmpty() && file.open(QIODevice::Append | QIODevice::Text)) file.write((line + '\n').toUtf8());
}

bool LoadScript() {
  // The environment is read only on the first call. Later calls only report whether parts remain.
  if (!g_loaded) {
    g_loaded = true;
    if (const char* script = secure_getenv("R7K_UI_TEST_ACTIONS"); script && *script)
      g_parts = QString::fromUtf8(script).split(QLatin1Char('|'));
    if (const char* journal = secure_getenv("R7K_UI_TEST_JOURNAL"); journal && !g_parts.isEmpty())
      g_journal = QString::fromLocal8Bit(journal);
    if (!g_parts.isEmpty()) {
      SetMessageHook([](const MessageRequest& m) {
        Journal(QStringLiteral("message %1: %2 backdrop=%3").arg(m.caption, m.text).arg(BackdropWindows()));
        return 1;
      });
    }
  }
  return !g_parts.isEmpty();
}

void TypeInto(QWidget* target, const QString& text) {
  if (!target) return;
  for (QChar c : text) {
    // Key code 0 with the character as the event text, so widgets that read the text see each
    // character.
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(target, &press);
    QApplication::sendEvent(target, &release);
  }
}

void ClickAt(QWidget* target, QPoint at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QApplication::sendEvent(target, &release);
}

void Run(QPointer<QWidget> dialog, const QString& part) {
  if (!dialog) return;
  const auto* keyboard = dialog->findChild<SoftKeyboardWidget*>(QStringLiteral("id131"));
  const auto* list = qobject_cast<QTableWidget*>(FindControl(dialog, 1002));
  Journal(QStringLiteral("dialog %1 keyboard=%2 rows=%3 backdrop=%4")
              .arg(dialog->windowTitle())
              .arg(keyboard && keyboard->isVisible() ? 1 : 0)
              .arg(list ? list->rowCount() : 0)
              .arg(BackdropWindows()));
  for (const QString& action : part.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    if (!dialog) return;
    // An action without '=' gives eq -1, so left(-1) returns the whole action as the verb and the
    // argument stays empty, as with cancel.
    const qsizetype eq = action.indexOf(QLatin1Char('='));
    const QString verb = action.left(eq), arg = eq < 0 ? QString() : action.mid(eq + 1);
    if (verb == "type") {
      QWidget* focus = dialog->focusWidget();
      TypeInto(focus ? focus : dialog.data(), arg);
    } else if (verb == "kbd") {
      auto* kb = dialog->findChild<SoftKeyboardWidget*>(QStringLiteral("id131"));
      if (!kb) continue;
      // Gives the keyboard a sleeper that does nothing before the clicks. A character without a
      // key yields a negative x and is skipped.
      kb->SetSleeper([](int) {});
      for (QChar c : arg) {
        const QPoint at = kb->KeyCentre(c.unicode());
        if (at.x() >= 0) ClickAt(kb, at);
      }
    } else if (verb == "click") {
      if (auto* b = qobject_cast<QAbstractButton*>(FindControl(dialog, arg.toUInt()))) b->click();
    } else if (verb == "check") {
      if (auto* b = qobject_cast<QCheckBox*>(FindControl(dialog, arg.toUInt()))) b->click();
    } else if (verb == "focus") {
      if (QWidget* w = FindControl(dialog, arg.toUInt())) w->setFocus();
    } else if (verb == "cancel") {
      if (auto* d = qobject_cast<QDialog*>(dialog.data())) d->done(R7K_UI_CANCEL);
    } else if (verb == "row") {
      if (auto* t = qobject_cast<QTableWidget*>(FindControl(dialog, 1002))) t->selectRow(arg.toInt());
    }
  }
}
}  // namespace

bool TestSeamActive() {
  std::lock_guard<std::mutex> lock(g_lock);
  return LoadScript();
}

void TestSeamAttach(QWidget* dialog) {
  QString part;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!LoadScript()) return;
    part = g_parts.takeFirst();
    // The appended cancel is taken by the next attach and appended again, so every dialog past the
    // script's end is cancelled, and LoadScript stays true from then on.
    if (g_parts.isEmpty()) g_parts.append(QStringLiteral("cancel"));  // dialogs beyond the script
  }
  QPointer<QWidget> target(dialog);
  // The dialog is the timer's context and the QPointer is checked in Run. The actions therefore
  // run once the event loop resumes, and not at all if the dialog is gone. Run rechecks the
  // pointer between actions, because an action can end the dialog.
  QTimer::singleShot(0, dialog, [target, part] { Run(target, part); });
}

}  // namespace r7k::ui
