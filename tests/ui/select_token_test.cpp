// The token selection, driven offscreen.
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <cstring>

#include "ui/select_token_dialog.h"
#include "ui/ui_host.h"

using namespace r7k::ui;

namespace {

// Host string callback that starts from the built-in text and swaps in fixed texts for four ids.
// It copies at most cap UTF-16 units into out and returns the full length, so "Numéro" with cap 3
// copies 3 units and returns 6.
size_t Strings(void*, uint32_t id, const r7k_ui_char* builtIn, size_t len, r7k_ui_char* out, size_t cap) {
  std::u16string text(reinterpret_cast<const char16_t*>(builtIn), len);
  if (id == 10000) text = u"Nom";
  if (id == 10001) text = u"Numéro";
  if (id == 1007) text = u"Choose:";
  if (id == 1013) text = u"not this one";
  std::memcpy(out, text.data(), std::min(cap, text.size()) * 2);
  return text.size();
}

// Looks a control up by its numeric id; qobject_cast gives null when that control is not a T.
template <class T>
T* Get(QWidget* dialog, uint32_t id) {
  return qobject_cast<T*>(FindControl(dialog, id));
}

}  // namespace

class SelectToken : public QObject {
  Q_OBJECT
 private slots:
  void rowsColumnsAndChoice() {
    // Column widths are static dialog state, so each test resets them to start from the same
    // widths whatever ran before.
    SelectTokenDialog::ResetColumnWidths();
    const r7k_ui_host host{sizeof(r7k_ui_host), nullptr, Strings, nullptr, nullptr};
    SetHost(&host);
    SelectTokenDialog d({{4, "Alpha", "0011"}, {9, "Beta", "2233"}});
    // The host is cleared before any check, so the "Nom" and "Numéro" headers below show the texts
    // are read while the dialog is built.
    SetHost(nullptr);
    QTableWidget* list = d.List();
    QCOMPARE(list->rowCount(), 2);
    QCOMPARE(list->item(0, 1)->text(), QStringLiteral("Alpha"));
    QCOMPARE(list->item(1, 2)->text(), QStringLiteral("2233"));
    QCOMPARE(list->horizontalHeaderItem(0)->text(), QStringLiteral(" "));
    QCOMPARE(list->horizontalHeaderItem(1)->text(), QStringLiteral("Nom"));
    QCOMPARE(list->horizontalHeaderItem(2)->text(), QString::fromUtf8("Numéro"));
    QCOMPARE(Get<QLabel>(&d, 1013)->text(), QStringLiteral("Choose:"));  // string 1007 wins
    QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(list->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(list->showGrid());
    // Row 0 selected and OK on; another row chosen and OK hands back its slot.
    QCOMPARE(d.ChosenSlot(), 4u);
    QVERIFY(Get<QPushButton>(&d, 1)->isEnabled());
    d.show();
    // Selecting a row changes the chosen slot at once, before OK is pressed.
    list->selectRow(1);
    QCOMPARE(d.ChosenSlot(), 9u);
    list->clearSelection();
    QVERIFY(!Get<QPushButton>(&d, 1)->isEnabled());
    list->selectRow(1);
    QTest::mouseClick(Get<QPushButton>(&d, 1), Qt::LeftButton);
    // OK, control 1, ends the dialog with result 1 and keeps slot 9 of the selected row.
    QCOMPARE(d.result(), 1);
    QCOMPARE(d.ChosenSlot(), 9u);
  }

  void columnWidthsOnceAProcessAndSizedAfterEachRow() {
    SelectTokenDialog::ResetColumnWidths();
    SelectTokenDialog empty({});
    QTableWidget* list = empty.List();
    // The client width is the table width less both frames. For example, 300 wide with frame 1
    // gives 298, so column 2 gets 298 - 35 - 100 = 163.
    const int client = list->width() - 2 * list->frameWidth();
    QCOMPARE(list->columnWidth(0), 35);
    QCOMPARE(list->columnWidth(1), 100);
    QCOMPARE(list->columnWidth(2), client - 135);
    // No row: OK keeps its state and hands back slot 0.
    empty.show();
    QVERIFY(Get<QPushButton>(&empty, 1)->isEnabled());
    QTest::mouseClick(Get<QPushButton>(&empty, 1), Qt::LeftButton);
    QCOMPARE(empty.result(), 1);
    QCOMPARE(empty.ChosenSlot(), 0u);
    // With rows, column i is sized to its contents after row i is in.
    SelectTokenDialog two({{1, "A label long enough to widen the column", "0011"}, {2, "B", "2233"}});
    QVERIFY(two.List()->columnWidth(1) > 100);
  }

  void cancelGivesSlotZero() {
    SelectTokenDialog d({{4, "Alpha", "0011"}});
    d.show();
    // Control 2 ends the dialog with result 2 and slot 0, although row 0 with slot 4 starts
    // selected.
    QTest::mouseClick(Get<QPushButton>(&d, 2), Qt::LeftButton);
    QCOMPARE(d.result(), 2);
    QCOMPARE(d.ChosenSlot(), 0u);
    QVERIFY(d.windowFlags() & Qt::WindowStaysOnTopHint);
  }
};

QTEST_MAIN(SelectToken)
#include "select_token_test.moc"
