#pragma once
// The on-screen keyboard: paints the keys of its model and feeds the bound masked field.
#include <functional>

#include <QWidget>

#include "ui/models/soft_keyboard_model.h"

namespace r7k::ui {

class MaskedPinField;

class SoftKeyboardWidget : public QWidget {
  Q_OBJECT
 public:
  using Sleeper = std::function<void(int ms)>;
  // Without a generator: the one set for new keyboards, else the system's random source.
  explicit SoftKeyboardWidget(QWidget* parent = nullptr, SoftKeyboardModel::Generator generator = {});
  // A fixed digit order for every keyboard made afterwards (screenshots); empty: back to random.
  static void SetGeneratorForNewKeyboards(SoftKeyboardModel::Generator generator);

  // The size at least `base` in which every key's cap fits in `font` (the widget paints with its font).
  static QSize FittingSize(const QFont& font, QSize base);

  SoftKeyboardModel& Model() { return m_model; }
  void Attach(MaskedPinField* field);
  MaskedPinField* Attached() const { return m_field; }
  void SetSleeper(Sleeper sleeper) { m_sleeper = std::move(sleeper); }
  // The centre of the first key that types `ch` without Shift or Caps (tests); (-1,-1) when none.
  QPoint KeyCentre(char16_t ch) const;
  QPoint SpecialKeyCentre(char16_t code) const;
  int PressedKey() const { return m_pressed; }

 signals:
  void keyProduced(char16_t ch, bool control);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void DrawKey(class QPainter& p, const SoftKey& key, const KeyRect& r, bool pressed);

  SoftKeyboardModel m_model;
  MaskedPinField* m_field = nullptr;
  Sleeper m_sleeper;
  int m_pressed = -1;
};

}  // namespace r7k::ui
