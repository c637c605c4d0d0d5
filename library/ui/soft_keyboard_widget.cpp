/*
 * Paints the keys of its model and turns a left click into the model's Press. Any character or
 * control key produced goes to the attached MaskedPinField and then to the keyProduced signal. The
 * shuffled model is laid out to the widget's size on each resize, or at the first paint if no
 * resize came first. Its generator is the one given, else the one set for new keyboards, else the
 * system's. The widget never takes focus, so clicks leave the focus with the PIN field.
 */
#include "ui/soft_keyboard_widget.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QThread>

#include "ui/masked_pin_field.h"

namespace r7k::ui {

namespace {
std::mutex g_generatorLock;
SoftKeyboardModel::Generator g_generator;

// The process-wide generator is copied under the lock, so a later SetGeneratorForNewKeyboards does
// not change a keyboard already made.
SoftKeyboardModel::Generator PickGenerator(SoftKeyboardModel::Generator given) {
  if (given) return given;
  std::lock_guard<std::mutex> lock(g_generatorLock);
  return g_generator ? g_generator : SoftKeyboardModel::SystemGenerator();
}

// Between a key's frame and its cap, on each side.
constexpr int kPadX = 3, kPadY = 2;

QString Cap(const SoftKey& key) {
  if (key.IsSpecial()) return QString::fromStdU16String(SoftKeyboardModel::SpecialLabel(key.shifted));
  if (key.shifted == u' ') return QStringLiteral("Space");
  return QString(QChar(key.shifted));
}

// A key with two characters shows its shifted one top left and its own bottom right.
bool TwoCharacters(const SoftKey& key) {
  // Letters show only their capital, and Space and the special keys show a label; digits and
  // punctuation show both characters.
  return !key.IsSpecial() && key.shifted != u' ' && !(key.shifted >= u'A' && key.shifted <= u'Z');
}
}  // namespace

QSize SoftKeyboardWidget::FittingSize(const QFont& font, QSize base) {
  // The model is unshuffled, since only the key sizes matter here.
  SoftKeyboardModel model(false);
  model.Layout(0, 0, base.width(), base.height());
  if (!model.LaidOut()) return base;
  const QFontMetrics fm(font);
  const QSize m = fm.size(Qt::TextSingleLine, QStringLiteral("M"));
  double sx = 1, sy = 1;
  const auto& keys = model.Keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].IsBreak()) continue;
    const KeyRect& r = model.Rects()[i];
    // The frame takes a pixel on each side.
    const int w = r.x1 - r.x0 - 2 - 2 * kPadX, h = r.y1 - r.y0 - 2 - 2 * kPadY;
    if (w <= 0 || h <= 0) continue;
    const int needW = TwoCharacters(keys[i]) ? 2 * m.width() : fm.horizontalAdvance(Cap(keys[i]));
    // This is the scale that makes the widest cap fit. A key 20 pixels wide leaves 20 - 2 - 6 = 12
    // inside; with an M 10 pixels wide, a two-character key needs 21, so sx becomes at least 21 /
    // 12 = 1.75. Both scales start at 1, so the result is never smaller than base.
    sx = std::max(sx, static_cast<double>(needW + 1) / w);
    sy = std::max(sy, static_cast<double>(m.height()) / h);
  }
  // Two more pixels are added on each axis.
  return {static_cast<int>(std::ceil(base.width() * sx)) + 2, static_cast<int>(std::ceil(base.height() * sy)) + 2};
}

void SoftKeyboardWidget::SetGeneratorForNewKeyboards(SoftKeyboardModel::Generator generator) {
  std::lock_guard<std::mutex> lock(g_generatorLock);
  g_generator = std::move(generator);
}

SoftKeyboardWidget::SoftKeyboardWidget(QWidget* parent, SoftKeyboardModel::Generator generator)
    : QWidget(parent), m_model(true, PickGenerator(std::move(generator))) {
  m_sleeper = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
  setFocusPolicy(Qt::NoFocus);
  // The widget is opaque because paintEvent fills the whole rectangle first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void SoftKeyboardWidget::Attach(MaskedPinField* field) {
  if (m_field != field) m_field = field;
}

void SoftKeyboardWidget::resizeEvent(QResizeEvent*) { m_model.Layout(0, 0, width(), height()); }

QPoint SoftKeyboardWidget::KeyCentre(char16_t ch) const {
  const auto& keys = m_model.Keys();
  for (size_t i = 0; i < keys.size(); ++i)
    if (!keys[i].IsBreak() && !keys[i].IsSpecial() && keys[i].normal == ch)
      return {m_model.Rects()[i].CentreX(), m_model.Rects()[i].CentreY()};
  return {-1, -1};
}

QPoint SoftKeyboardWidget::SpecialKeyCentre(char16_t code) const {
  const auto& keys = m_model.Keys();
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i].IsSpecial() && keys[i].shifted == code)
      return {m_model.Rects()[i].CentreX(), m_model.Rects()[i].CentreY()};
  return {-1, -1};
}

void SoftKeyboardWidget::DrawKey(QPainter& p, const SoftKey& key, const KeyRect& kr, bool pressed) {
  QRect r(QPoint(kr.x0, kr.y0), QPoint(kr.x1 - 1, kr.y1 - 1));
  const QPalette& pal = palette();
  const QColor face = pressed ? pal.color(QPalette::Highlight) : pal.color(QPalette::Button);
  const QColor lite = pal.color(QPalette::Light), dark = pal.color(QPalette::Dark);
  p.fillRect(r, face);
  // Light edges top and left and dark edges bottom and right give a raised look; they are swapped
  // when pressed for a sunken one.
  p.setPen(pressed ? dark : lite);
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.setPen(pressed ? lite : dark);
  p.drawLine(r.bottomLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomRight());
  p.setPen(pal.color(QPalette::Shadow));
  p.drawRect(r.adjusted(-1, -1, 0, 0));

  const QRect text = r.adjusted(kPadX, kPadY, -kPadX, -kPadY);
  p.setPen(pressed ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::ButtonText));
  if (key.IsSpecial()) {
    // Special labels are not clipped, so a long one may run past the key's padding.
    p.drawText(text, Qt::AlignCenter | Qt::TextSingleLine | Qt::TextDontClip,
               QString::fromStdU16String(SoftKeyboardModel::SpecialLabel(key.shifted)));
  } else if (key.shifted == u' ') {
    p.drawText(text, Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("Space"));
  } else if (key.shifted >= u'A' && key.shifted <= u'Z') {
    p.drawText(text, Qt::AlignCenter | Qt::TextSingleLine, QString(QChar(key.shifted)));
  } else {
    const QSize m = p.fontMetrics().size(Qt::TextSingleLine, QStringLiteral("M"));
    // The shifted character goes in an M-sized box at the top left, and the key's own character in
    // one at the bottom right.
    p.drawText(QRect(text.topLeft(), m), Qt::AlignLeft | Qt::AlignTop, QString(QChar(key.shifted)));
    p.drawText(QRect(text.right() - m.width() + 1, text.bottom() - m.height() + 1, m.width(), m.height()),
               Qt::AlignRight | Qt::AlignBottom, QString(QChar(key.normal)));
  }
}

void SoftKeyboardWidget::paintEvent(QPaintEvent*) {
  if (!m_model.LaidOut()) m_model.Layout(0, 0, width(), height());
  QPainter p(this);
  p.setClipRect(rect());
  p.fillRect(rect(), palette().color(QPalette::Window));
  const auto& keys = m_model.Keys();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].IsBreak()) continue;
    bool pressed = static_cast<int>(i) == m_pressed;
    // Shift and Caps look pressed according to the model's state, not the last click.
    if (keys[i].IsSpecial() && keys[i].shifted == kShift) pressed = m_model.Shift();
    if (keys[i].IsSpecial() && keys[i].shifted == kCaps) pressed = m_model.Caps();
    DrawKey(p, keys[i], m_model.Rects()[i], pressed);
  }
}

void SoftKeyboardWidget::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !isVisible()) return;
  const QPoint pt = e->position().toPoint();
  if (!rect().contains(pt)) return;
  const int index = m_model.HitTest(pt.x(), pt.y());
  if (index < 0) return;
  const SoftKey key = m_model.Keys()[static_cast<size_t>(index)];
  const bool toggle = key.IsSpecial() && (key.shifted == kShift || key.shifted == kCaps);
  // Other keys flash pressed: painted at once, held for 50 ms on this thread by the sleeper, then
  // cleared before Press.
  if (!toggle) {
    m_pressed = index;
    repaint();
    if (m_sleeper) m_sleeper(50);
    m_pressed = -1;
  }
  const KeyOutput out = m_model.Press(index);
  // Repainted after Press so Shift and Caps show their new state.
  repaint();
  if (out.produced) {
    if (m_field) m_field->OnKey(out.ch, out.control);
    emit keyProduced(out.ch, out.control);
  }
}

}  // namespace r7k::ui
