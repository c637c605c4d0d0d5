/*
 * Reads the dialogs' JSON layout tables from Qt resources, keeping each table in a process-wide
 * cache after its first read. It derives a table's font from the desktop's default size, converts
 * dialog units to pixels through that font's average character width and line height, and
 * estimates how much room a title bar and a screen leave for a window.
 */
#include "ui/dialog_layout.h"

#include <map>
#include <mutex>

#include <QFile>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>

// Q_INIT_RESOURCE must be used outside any namespace, hence this file-scope helper.
static void InitDialogResources() { Q_INIT_RESOURCE(r7k_dialogs); }

namespace r7k::ui {

DialogTable ReadDialogTable(uint32_t id);

const ControlEntry* DialogTable::Find(uint32_t controlId) const {
  for (const ControlEntry& c : controls)
    if (c.id == controlId) return &c;
  return nullptr;
}

// The tables are read once per process.
DialogTable LoadDialogTable(uint32_t id) {
  static std::mutex lock;
  static std::map<uint32_t, DialogTable> cache;
  std::lock_guard<std::mutex> guard(lock);
  // Callers get a copy. A failed read is cached too, so a missing table stays empty for the rest
  // of the process.
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  DialogTable t = ReadDialogTable(id);
  cache.emplace(id, t);
  return t;
}

DialogTable ReadDialogTable(uint32_t id) {
  InitDialogResources();
  DialogTable t;
  QFile file(QStringLiteral(":/dialogs/%1.json").arg(id));
  // A missing resource yields the default table; invalid JSON yields an empty object, so the
  // fields below take 0, empty text and 8 points.
  if (!file.open(QIODevice::ReadOnly)) return t;
  const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
  t.id = static_cast<uint32_t>(o.value("id").toInt());
  t.caption = o.value("caption").toString();
  t.font = o.value("font").toString();
  t.points = o.value("points").toInt(8);
  t.units = QSize(o.value("width").toInt(), o.value("height").toInt());
  for (const QJsonValue& v : o.value("controls").toArray()) {
    const QJsonObject c = v.toObject();
    t.controls.push_back(
        {static_cast<uint32_t>(c.value("id").toInt()), c.value("kind").toString(), c.value("text").toString(),
         QRect(c.value("x").toInt(), c.value("y").toInt(), c.value("w").toInt(), c.value("h").toInt())});
  }
  return t;
}

QFont DialogFont(const DialogTable& table, double scale) {
  QFont f;
  // The named face through fontconfig, with metric-compatible and common fallbacks.
  f.setFamilies({table.font, QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  // The tables' sizes are for a desktop whose default is kTablePoints: here they grow and shrink
  // with the desktop's default size.
  const QFont base = QGuiApplication::font();
  const double desktop = base.pointSizeF() > 0 ? base.pointSizeF() : QFontInfo(base).pointSizeF();
  // The desktop's size scales the table's size, e.g. an 8-point table on a 10-point desktop at
  // scale 1 gives 8 × 10 / 9 ≈ 8.89 points; with no desktop size the table's own points times the
  // scale are used.
  f.setPointSizeF(table.points * scale * (desktop > 0 ? desktop : kTablePoints) / kTablePoints);
  return f;
}

int TitleBarWidth(const QString& title) {
  QFont f = QGuiApplication::font();
  f.setBold(true);
  const QFontMetrics m(f);
  // For example, a 100-pixel title with a 17-pixel line height needs 100 + 4 × 25 + 16 = 216
  // pixels.
  return m.horizontalAdvance(title) + 4 * (m.height() + 8) + 16;
}

int TitleBarHeight() { return QFontMetrics(QGuiApplication::font()).height() + 16; }

QSize WindowRoom(const QScreen* screen) {
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return {};
  // The available area less 8 pixels of width and one title bar's height.
  return screen->availableGeometry().size() - QSize(8, TitleBarHeight());
}

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetricsF fm(font);
  // The average width of the 52 letters; 6 and 13 are used when the metrics come back
  // non-positive.
  m_baseX = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0;
  m_baseY = fm.height();
  if (m_baseX <= 0) m_baseX = 6;
  if (m_baseY <= 0) m_baseY = 13;
}

QRect DialogUnits::ToPixels(const QRect& u) const {
  // One horizontal unit is a quarter of baseX and one vertical unit an eighth of baseY, rounded to
  // the nearest pixel: with baseX 7 and baseY 16, x 40 becomes 70 and y 20 becomes 40.
  auto x = [&](int v) { return static_cast<int>(v * m_baseX / 4.0 + 0.5); };
  auto y = [&](int v) { return static_cast<int>(v * m_baseY / 8.0 + 0.5); };
  return QRect(x(u.x()), y(u.y()), x(u.width()), y(u.height()));
}

QSize DialogUnits::ToPixels(const QSize& u) const { return ToPixels(QRect(QPoint(0, 0), u)).size(); }

}  // namespace r7k::ui
