#pragma once
// The token selection: one row per usable token (label and serial number); OK hands back the
// chosen row's slot.
#include <vector>

#include "ui/dialog_base.h"
#include "ui/ui_api.h"

class QTableWidget;
class QPushButton;

namespace r7k::ui {

struct TokenRow {
  uint32_t slotId = 0;
  QString label;
  QString serial;
};

std::vector<TokenRow> RowsFrom(const r7k_ui_token_row* rows, size_t count);

class SelectTokenDialog : public TableDialog {
  Q_OBJECT
 public:
  explicit SelectTokenDialog(std::vector<TokenRow> rows, QWidget* parent = nullptr);
  uint32_t ChosenSlot() const { return m_chosen; }
  QTableWidget* List() const { return m_list; }
  // The column widths of the first dialog of the process (tests).
  static void ResetColumnWidths();

 protected:
  void showEvent(QShowEvent* event) override;

 private slots:
  void OnSelectionChanged();

 private:
  std::vector<TokenRow> m_rows;
  QTableWidget* m_list = nullptr;
  QPushButton* m_ok = nullptr;
  uint32_t m_chosen = 0;
};

}  // namespace r7k::ui
