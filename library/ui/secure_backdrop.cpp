/*
 * Covers every screen with a frameless, stay-on-top, full-screen window that shows a darkened copy
 * of that screen, then holds the keyboard and mouse for one dialog at a time. The calls go Switch,
 * then HoldInput for each dialog that should take the input, then Restore, which the destructor
 * repeats. All backdrops of the process share one name generator behind a lock, seeded once from
 * the settable clock or else from the time. The name goes into each window's title and object
 * name.
 */
#include "ui/secure_backdrop.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <optional>

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace r7k::ui {

namespace {
std::mutex g_lock;
SecureBackdrop::Clock g_clock;
std::optional<NameGenerator> g_generator;

// The name is the prefix, the process id and 16 uppercase hex digits, each taken from Next() % 16;
// a Next() of 11 gives "B". The generator is made only once, so reseeding needs ResetGenerator.
QString NextName() {
  std::lock_guard<std::mutex> lock(g_lock);
  if (!g_generator) {
    const uint32_t seed = g_clock ? g_clock() : static_cast<uint32_t>(std::time(nullptr));
    g_generator.emplace(seed);
  }
  QString name = QStringLiteral("Brisca R7K-%1-").arg(static_cast<long>(getpid()));
  for (int i = 0; i < 16; ++i) name += QString::number(g_generator->Next() % 16, 16).toUpper();
  return name;
}

// A darkened copy of the screen; a plain dark picture when the screen cannot be read.
QPixmap Darkened(QScreen* screen) {
  QPixmap shot = screen->grabWindow(0);
  const QSize size = screen->geometry().size();
  if (shot.isNull() || shot.size().isEmpty()) {
    shot = QPixmap(size);
    shot.fill(QColor(48, 48, 48));
  }
  QPainter p(&shot);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  // Black at alpha 128 of 255 is drawn over the picture, leaving about half its brightness.
  p.fillRect(shot.rect(), QColor(0, 0, 0, 128));
  return shot;
}
}  // namespace

void SecureBackdrop::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_clock = std::move(clock);
}

void SecureBackdrop::ResetGenerator() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_generator.reset();
}

SecureBackdrop::SecureBackdrop() = default;

SecureBackdrop::~SecureBackdrop() { Restore(); }

bool SecureBackdrop::Switch() {
  m_name = NextName();
  const QList<QScreen*> screens = QGuiApplication::screens();
  for (QScreen* screen : screens) {
    if (!screen) continue;
    auto* window = new QLabel();
    window->setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    // The windows belong to m_windows and are deleted in Restore, not when they are closed.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(m_name);
    window->setObjectName(m_name);
    window->setScaledContents(true);
    window->setPixmap(Darkened(screen));
    window->setGeometry(screen->geometry());
    window->show();
    window->setScreen(screen);
    window->showFullScreen();
    m_windows.emplace_back(window);
  }
  return !m_windows.empty();
}

void SecureBackdrop::HoldInput(QWidget* dialog) {
  if (!dialog) return;
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->raise();
  dialog->activateWindow();
  dialog->grabKeyboard();
  dialog->grabMouse();
  // Qt lets only one widget grab at a time, so a new HoldInput takes the grab over from the
  // previous dialog.
  m_grabber = dialog;
}

void SecureBackdrop::Restore() {
  if (m_grabber) {
    m_grabber->releaseKeyboard();
    m_grabber->releaseMouse();
  }
  m_grabber.clear();
  // QPointer turns windows already destroyed into null, and deleting null does nothing, so Restore
  // can run twice.
  for (QPointer<QWidget>& w : m_windows) delete w.data();
  m_windows.clear();
}

std::vector<QWidget*> SecureBackdrop::Windows() const {
  std::vector<QWidget*> out;
  for (const QPointer<QWidget>& w : m_windows)
    if (w) out.push_back(w.data());
  return out;
}

}  // namespace r7k::ui
