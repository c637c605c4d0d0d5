#pragma once
// The look of a separate secure desktop: every screen covered by a darkened copy of itself, the
// PIN dialog modal on top with the keyboard and the mouse held. There is no desktop switching on
// X11 or Wayland, so this isolates nothing from the user's other programs.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QPointer>
#include <QString>

class QWidget;

namespace r7k::ui {

// The classic linear congruential generator: x = x * 214013 + 2531011, output (x >> 16) & 0x7FFF.
class NameGenerator {
 public:
  explicit NameGenerator(uint32_t seed) : m_x(seed) {}
  int Next() {
    m_x = m_x * 214013u + 2531011u;
    return static_cast<int>((m_x >> 16) & 0x7FFF);
  }

 private:
  uint32_t m_x;
};

class SecureBackdrop {
 public:
  using Clock = std::function<uint32_t()>;  // seconds
  // The process's generator is seeded once, from this clock, at the first backdrop.
  static void SetClock(Clock clock);
  static void ResetGenerator();

  SecureBackdrop();
  ~SecureBackdrop();
  SecureBackdrop(const SecureBackdrop&) = delete;
  SecureBackdrop& operator=(const SecureBackdrop&) = delete;

  // Covers every screen. False when nothing could be shown (no screen).
  bool Switch();
  // Holds the keyboard and the mouse for the dialog while it shows.
  void HoldInput(QWidget* dialog);
  // Releases the input and removes the windows; harmless when Switch failed or never ran.
  void Restore();

  const QString& Name() const { return m_name; }
  std::vector<QWidget*> Windows() const;

 private:
  QString m_name;
  std::vector<QPointer<QWidget>> m_windows;
  QPointer<QWidget> m_grabber;
};

}  // namespace r7k::ui
