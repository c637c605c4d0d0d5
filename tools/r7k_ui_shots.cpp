// Renders the library's dialogs offscreen in fixed states and writes one PNG per state into the
// output folder. Every dialog and box is checked on the way: no cut text (labels, buttons, the
// keyboard's caps), a title the window manager can show in full, every window within the screen, and
// text colours of enough contrast on what they stand on. Any finding is reported on stderr and fails
// the run. Options (see shots_checks.h): --point-size P, --font-scale F, --dark.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTableWidget>

#include <cstdio>
#include <cstdlib>

#include "ui/change_pin_dialog.h"
#include "ui/masked_pin_field.h"
#include "ui/secure_backdrop.h"
#include "ui/secure_pin_edit.h"
#include "ui/select_token_dialog.h"
#include "ui/soft_keyboard_widget.h"
#include "ui/strength_indicator.h"
#include "ui/ui_host.h"
#include "ui/verify_pin_dialog.h"
#include "keyboard_check.h"
#include "manager_text_check.h"
#include "shots_checks.h"
#include "shots_common.h"

using namespace r7k::ui;

namespace {

QString g_out;
int g_failures = 0;

// Reports every finding of the checks on `w` and its keyboards; true when there is none.
bool Check(QWidget& w, const char* name) {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  QStringList found = r7k::shots::CutTexts(&w) + r7k::shots::ElidedTableItems(&w);
  for (auto* keyboard : w.findChildren<SoftKeyboardWidget*>()) found << r7k::shots::CutCaps(keyboard);
  found << r7k::shots::ShortTitle(&w) << r7k::shots::OffScreen() << r7k::shots::LowContrast(&w);
  for (const QString& f : found) std::fprintf(stderr, "check failed: %s: %s\n", name, qPrintable(f));
  g_failures += static_cast<int>(found.size());
  return found.isEmpty();
}

QImage Framed(QWidget& w) { return r7k::shots::Framed(w); }
void Save(const QImage& img, const char* name) { r7k::shots::Save(g_out, img, name, g_failures); }
void Shoot(QWidget& w, const char* name) {
  Check(w, name);
  Save(Framed(w), name);
}

template <class T>
T* Get(QWidget* dialog, uint32_t id) {
  return qobject_cast<T*>(FindControl(dialog, id));
}

void Type(QWidget* w, const char* text) {
  if (auto* e = qobject_cast<SecurePinEdit*>(w)) e->setText(QString::fromLatin1(text));
}

void ClickKeys(SoftKeyboardWidget* kb, const char* keys) {
  kb->SetSleeper([](int) {});
  for (const char* c = keys; *c; ++c) {
    const QPoint at = kb->KeyCentre(static_cast<char16_t>(*c));
    QMouseEvent press(QEvent::MouseButtonPress, at, kb->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(kb, &press);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  r7k::shots::Look look;
  for (int i = 1; i < argc; ++i) {
    if (look.Take(argc, argv, i)) continue;
    if (argv[i][0] == '-' || !g_out.isEmpty()) {
      g_out.clear();
      break;
    }
    g_out = QString::fromLocal8Bit(argv[i]);
  }
  if (g_out.isEmpty()) {
    std::fprintf(stderr, "usage: r7k_ui_shots [--point-size P] [--font-scale F] [--dark] <folder>\n");
    return 2;
  }
  look.BeforeApplication();
  QApplication app(argc, argv);
  look.AfterApplication();
  QDir().mkpath(g_out);
  // A fixed digit order, so that the pictures do not change from run to run.
  SoftKeyboardWidget::SetGeneratorForNewKeyboards([](uint32_t n) { return (n * 7 + 3) % n; });
  SecureBackdrop::SetClock([] { return 20260101u; });

  {
    VerifyPinDialog d({Road::kPlain, 4, 12, false, true, 0}, {});
    d.show();
    Type(FindControl(&d, 1000), "123456");
    Shoot(d, "verify_pin");
  }
  {
    VerifyPinDialog d({Road::kPlain, 4, 12, true, true, 0}, {});
    d.show();
    ClickKeys(d.Keyboard(), "2468");
    Shoot(d, "verify_pin_keyboard");
  }
  {
    // The keyboard turned on once the dialog shows: checked, not kept.
    VerifyPinDialog d({Road::kPlain, 4, 12, false, true, 0}, {});
    d.show();
    Get<QCheckBox>(&d, 2003)->setChecked(true);
    Check(d, "verify_pin_keyboard_later");
    d.hide();
    ChangePinDialog change(Road::kPlain, 4, 16, false, true, 0);
    change.show();
    Get<QCheckBox>(&change, 1101)->setChecked(true);
    Check(change, "change_pin_keyboard_later");
  }
  {
    const auto box = MakeMessageBox({QStringLiteral("User Pin is Wrong! Retry times : 2"),
                                     QStringLiteral("Initial Password Verfication"), R7K_UI_MB_ICONWARNING, nullptr});
    box->show();
    Shoot(*box, "wrong_pin");
  }
  {
    ChangePinDialog d(Road::kPlain, 4, 16, false, true, 0);
    d.show();
    Type(FindControl(&d, 1017), "123456");
    Get<QCheckBox>(&d, 1096)->setChecked(true);
    Type(FindControl(&d, 1029), "Tr0ub4dor&3");
    Type(FindControl(&d, 1030), "Tr0ub4dor&3");
    Shoot(d, "change_pin");
  }
  {
    // With the keyboard: checked, not kept.
    ChangePinDialog d(Road::kPlain, 4, 16, true, true, 0);
    d.show();
    ClickKeys(d.findChild<SoftKeyboardWidget*>(), "1357");
    Check(d, "change_pin_keyboard");
  }
  {
    // A sample desktop, then the darkened backdrop with the secure road's dialog on top.
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect geometry = screen->geometry();
    QLabel desktop;
    desktop.setWindowFlag(Qt::FramelessWindowHint);
    desktop.setGeometry(geometry);
    desktop.setAutoFillBackground(true);
    desktop.setAlignment(Qt::AlignCenter);
    desktop.setStyleSheet(
        QStringLiteral("QLabel { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #3a7bd5, stop:1 #00d2ff);"
                       " color: white; font-size: 40px; }"));
    desktop.setText(QStringLiteral("Another program's window"));
    desktop.show();
    QApplication::processEvents();
    SecureBackdrop backdrop;
    backdrop.Switch();
    VerifyPinDialog d({Road::kSecure, 4, 12, true, true, 0}, {});
    d.show();
    ClickKeys(d.Keyboard(), "1357");
    Check(d, "secure_backdrop");
    QImage shot(geometry.size(), QImage::Format_RGB32);
    shot.fill(Qt::black);
    QPainter p(&shot);
    if (!backdrop.Windows().empty()) p.drawImage(0, 0, backdrop.Windows().front()->grab().toImage());
    const QImage dialog = Framed(d);
    p.drawImage((shot.width() - dialog.width()) / 2, (shot.height() - dialog.height()) / 2, dialog);
    p.end();
    Save(shot.scaled(shot.size() / 2, Qt::KeepAspectRatio, Qt::SmoothTransformation), "secure_backdrop");
    backdrop.Restore();
  }
  {
    SelectTokenDialog d({{1, QStringLiteral("Finance office"), QStringLiteral("3A1F000512340001")},
                         {2, QStringLiteral("Signing key"), QStringLiteral("3A1F000512340002")}});
    d.show();
    Shoot(d, "select_token");
  }
  return g_failures ? 1 : 0;
}
