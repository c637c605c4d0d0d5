/*
 * Builds the token list for the selection dialog and runs it through the plug-in. BuildTokenRows
 * keeps only usable candidates and turns their blank-padded label and serial into UTF-16 row
 * fields. RunSelectTokenDialog passes the rows to CUiPlugin::SelectToken and translates its answer
 * into the provider's error codes.
 */
#include "csp/select_token.h"

#include <string>
#include <string_view>

#include "csp/pin_verdict.h"
#include "platform/text.h"

namespace r7k {

namespace {

// The text of a blank-padded field, trailing blanks (and NULs) cut; into a row field.
template <size_t N>
uint32_t FieldText(const uint8_t* bytes, size_t size, r7k_ui_char (&out)[N]) {
  // Example: a 32-byte label of five letters followed by 27 blanks trims to n = 5 before
  // conversion; an all-blank field gives 0.
  size_t n = size;
  while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == 0)) --n;
  const std::u16string text = platform::Utf16(std::string_view(reinterpret_cast<const char*>(bytes), n));
  // One place of the row field is kept back, so characters past N - 1 are cut.
  const size_t count = std::min(text.size(), N - 1);
  for (size_t i = 0; i < count; ++i) out[i] = text[i];
  return static_cast<uint32_t>(count);
}

}  // namespace

std::vector<r7k_ui_token_row> BuildTokenRows(const std::vector<TokenCandidate>& candidates) {
  std::vector<r7k_ui_token_row> rows;
  for (const TokenCandidate& c : candidates) {
    if (!c.infoLoaded || !c.tokenPresent) continue;
    r7k_ui_token_row row{};
    row.slot_id = c.slotId;
    row.label_len = FieldText(c.label.data(), c.label.size(), row.label);
    row.serial_len = FieldText(c.serial.data(), c.serial.size(), row.serial);
    // The check comes after trimming and conversion, so a field of only blanks or NULs drops the
    // candidate.
    if (row.label_len == 0 || row.serial_len == 0) continue;
    rows.push_back(row);
  }
  return rows;
}

uint32_t RunSelectTokenDialog(const std::vector<TokenCandidate>& candidates, uint32_t* slotId, CUiPlugin& ui) {
  if (candidates.empty() || !slotId) return capi::NTE_FAIL;
  const std::vector<r7k_ui_token_row> rows = BuildTokenRows(candidates);
  uint32_t chosen = 0;
  const int result = ui.SelectToken(rows.data(), rows.size(), &chosen);
  if (result == R7K_UI_CANCEL) return capi::SCARD_W_CANCELLED_BY_USER;
  // R7K_UI_UNAVAILABLE and any other answer become NTE_FAIL; *slotId is written only on OK.
  if (result != R7K_UI_OK) return capi::NTE_FAIL;  // no dialog could be shown
  *slotId = chosen;
  return 0;
}

}  // namespace r7k
