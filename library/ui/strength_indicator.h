#pragma once
// A round coloured indicator with a white bold caption (PIN strength Low, Mid, High).
#include <QAbstractButton>
#include <QColor>

namespace r7k::ui {

class StrengthIndicator : public QAbstractButton {
  Q_OBJECT
 public:
  explicit StrengthIndicator(QWidget* parent = nullptr);
  void SetColour(const QColor& colour);
  QColor Colour() const { return m_colour; }
  void SetLanguageId(uint32_t langId);
  QFont CaptionFont() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QColor m_colour;
  uint32_t m_langId = 0;
};

}  // namespace r7k::ui
