#pragma once
// Checks the screenshot programs run on every window besides the cut-text check: text colours against
// the colours they stand on, windows that fit the screen, titles that the window manager can show in
// full; and the look the programs render with (default font size, a dark palette).
#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace r7k::shots {

// The least contrast between a text and what it stands on.
inline constexpr double kLeastContrast = 3.0;

// A colour's relative luminance (sRGB), and the ratio of two (1 to 21).
inline double Luminance(const QColor& c) {
  auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
inline double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline QString Named(const QWidget* w) {
  return QStringLiteral("%1 %2").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

// A widget that shows text on its base colour: edits, lists, trees, tables, combo and spin boxes, and
// a custom field that says so with the property "r7kField".
inline bool IsField(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
         qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractItemView*>(w) ||
         qobject_cast<const QComboBox*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
         w->property("r7kField").toBool();
}

// True when the picture of a field that holds text shows something of enough contrast on its most
// common colour (the base): typed text that a colour of its own did not hide.
inline bool TextVisible(QWidget* w) {
  const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
  if (img.isNull()) return true;
  QHash<QRgb, int> counts;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ++counts[img.pixel(x, y)];
  QRgb base = 0;
  int most = -1;
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (it.value() > most) most = it.value(), base = it.key();
  for (auto it = counts.cbegin(); it != counts.cend(); ++it)
    if (Contrast(QColor(it.key()), QColor(base)) >= kLeastContrast) return true;
  return false;
}

// Every visible text colour of `root` (itself included) that stands on its background with less
// than the least contrast: a field's text on its base, a label's or a window's text on the window.
// A field that holds text is also looked at in its picture.
inline QStringList LowContrast(QWidget* root) {
  QStringList out;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    if (!w->isVisible()) continue;
    const QPalette& p = w->palette();
    auto check = [&](QPalette::ColorRole text, QPalette::ColorRole back, const char* what) {
      const double ratio = Contrast(p.color(QPalette::Active, text), p.color(QPalette::Active, back));
      if (ratio < kLeastContrast)
        out << QStringLiteral("%1: %2 %3 on %4 (%5:1)")
                   .arg(Named(w), QString::fromLatin1(what), p.color(QPalette::Active, text).name(),
                        p.color(QPalette::Active, back).name())
                   .arg(ratio, 0, 'f', 2);
    };
    if (IsField(w)) {
      check(QPalette::Text, QPalette::Base, "text");
      QString typed;
      if (auto* e = qobject_cast<QLineEdit*>(w)) typed = e->text();
      else if (w->property("r7kFieldLength").toInt() > 0) typed = QStringLiteral("*");
      if (!typed.isEmpty() && !TextVisible(w)) out << Named(w) + QStringLiteral(": the typed text does not show");
    } else if (w->isWindow() || qobject_cast<QLabel*>(w) || qobject_cast<QCheckBox*>(w) ||
               qobject_cast<QRadioButton*>(w) || qobject_cast<QGroupBox*>(w)) {
      if (auto* label = qobject_cast<QLabel*>(w); label && label->text().isEmpty()) continue;
      check(QPalette::WindowText, QPalette::Window, "window text");
    }
  }
  return out;
}

// Every visible top-level window that does not fit the available area of its screen.
inline QStringList OffScreen() {
  QStringList out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    const QRect area = screen->availableGeometry();
    const QRect frame = w->frameGeometry();
    if (frame.width() > area.width() || frame.height() > area.height() || !area.contains(frame))
      out << QStringLiteral("%1 \"%2\": %3x%4 at %5,%6 outside the screen's %7x%8")
                 .arg(Named(w), w->windowTitle())
                 .arg(frame.width())
                 .arg(frame.height())
                 .arg(frame.x())
                 .arg(frame.y())
                 .arg(area.width())
                 .arg(area.height());
  }
  return out;
}

// The width a window manager's title bar needs for `title`: the text in a bold default font, and
// room for an icon and three buttons of the bar's height.
inline int TitleBarWidth(const QString& title) {
  QFont f = QApplication::font();
  f.setBold(true);
  const QFontMetrics m(f);
  return m.horizontalAdvance(title) + 4 * (m.height() + 8) + 16;
}

// A window narrower than its title needs (unless it is as wide as the screen lets it be).
inline QStringList ShortTitle(QWidget* w) {
  const QRect area = (w->screen() ? w->screen() : QGuiApplication::primaryScreen())->availableGeometry();
  const int needed = std::min(TitleBarWidth(w->windowTitle()), area.width());
  if (w->windowTitle().isEmpty() || w->frameGeometry().width() >= needed) return {};
  return {QStringLiteral("%1: title \"%2\" needs %3, the window is %4")
              .arg(Named(w), w->windowTitle())
              .arg(needed)
              .arg(w->frameGeometry().width())};
}

// The look of a desktop the programs render for: the default font's size (--point-size P, and
// --font-scale F on top of it) and a dark palette (--dark). Where the qt6ct platform theme is
// installed, it sets them as on a desktop that uses it, so that they reach the platform's fonts too
// (the system font, the title font); without it, the application's font and palette are set.
class Look {
 public:
  // The Qt default when no desktop says otherwise.
  static constexpr double kDefaultPoints = 9.0;

  // Takes argv[i] (and its value) when it is one of the options.
  bool Take(int argc, char** argv, int& i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--dark") == 0) return m_dark = true;
    const bool points = std::strcmp(a, "--point-size") == 0, scale = std::strcmp(a, "--font-scale") == 0;
    if ((!points && !scale) || i + 1 >= argc) return false;
    const double v = std::atof(argv[++i]);
    if (v <= 0) return false;
    (points ? m_points : m_scale) = v;
    return true;
  }
  bool Dark() const { return m_dark; }
  bool Any() const { return m_dark || m_points > 0 || m_scale != 1.0; }
  double Points() const { return (m_points > 0 ? m_points : kDefaultPoints) * m_scale; }

  // Before the application exists: the platform theme's settings.
  void BeforeApplication() {
    const QString plugin =
        QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platformthemes/libqt6ct.so");
    if (!Any() || !QFileInfo::exists(plugin) || !m_config.isValid()) return;
    QDir(m_config.path()).mkpath(QStringLiteral("qt6ct"));
    QFile file(m_config.filePath(QStringLiteral("qt6ct/qt6ct.conf")));
    if (!file.open(QIODevice::WriteOnly)) return;
    QString text = QStringLiteral("[Appearance]\n");
    if (m_dark)
      text +=
          QStringLiteral("color_scheme_path=/usr/share/qt6ct/colors/darker.conf\ncustom_palette=true\nstyle=Fusion\n");
    const QString size = QString::number(Points(), 'f', 1);
    text += QStringLiteral(
                "\n[Fonts]\ngeneral=\"DejaVu Sans,%1,-1,5,400,0,0,0,0,0,0,0,0,0,0,1\"\n"
                "fixed=\"DejaVu Sans Mono,%1,-1,5,400,0,0,0,0,0,0,0,0,0,0,1\"\n")
                .arg(size);
    file.write(text.toUtf8());
    file.close();
    setenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit().constData(), 1);
    setenv("QT_QPA_PLATFORMTHEME", "qt6ct", 1);
    m_themed = true;
  }

  // Once the application exists: the font and palette, where no platform theme set them.
  void AfterApplication() const {
    if (m_themed || !Any()) return;
    QFont f = QApplication::font();
    f.setPointSizeF(Points());
    QApplication::setFont(f);
    if (m_dark) {
      QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
      QApplication::setPalette(DarkPalette());
    }
  }

  // A dark palette, as a desktop's dark theme sets every role.
  static QPalette DarkPalette() {
    QPalette p;
    const QColor window(66, 66, 69), base(61, 61, 61), text(255, 255, 255), disabled(128, 128, 128);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, QColor(63, 63, 54));
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(66, 66, 69));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, text);
    p.setColor(QPalette::Light, QColor(151, 151, 151));
    p.setColor(QPalette::Midlight, QColor(94, 92, 91));
    p.setColor(QPalette::Mid, QColor(74, 73, 71));
    p.setColor(QPalette::Dark, QColor(48, 47, 46));
    p.setColor(QPalette::Shadow, QColor(231, 228, 224));
    p.setColor(QPalette::Highlight, QColor(18, 96, 138));
    p.setColor(QPalette::HighlightedText, QColor(249, 249, 249));
    p.setColor(QPalette::Link, QColor(9, 134, 211));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
      p.setColor(QPalette::Disabled, role, disabled);
    return p;
  }

 private:
  bool m_dark = false, m_themed = false;
  double m_points = 0, m_scale = 1.0;
  QTemporaryDir m_config;
};

}  // namespace r7k::shots
