#pragma once
// The token selection of the provider: one row per usable candidate, the dialog through the
// plug-in, and the answer in the provider's error codes.
#include <array>
#include <cstdint>
#include <vector>

#include "csp/ui_loader.h"

namespace r7k {

// What the provider read of one candidate slot (under that slot's own lock).
struct TokenCandidate {
  uint32_t slotId = 0;
  bool infoLoaded = false;
  bool tokenPresent = false;
  std::array<uint8_t, 32> label{};   // the token information's label, blank-padded
  std::array<uint8_t, 16> serial{};  // its serialNumber, blank-padded
};

// Rows for the candidates with loaded information, a present token and a non-empty label and
// serial number, in candidate order.
std::vector<r7k_ui_token_row> BuildTokenRows(const std::vector<TokenCandidate>& candidates);

// 0 and the chosen slot id (which may be 0); NTE_FAIL for no candidate, no out pointer or no
// dialog; SCARD_W_CANCELLED_BY_USER when the user cancelled.
uint32_t RunSelectTokenDialog(const std::vector<TokenCandidate>& candidates, uint32_t* slotId,
                              CUiPlugin& ui = CUiPlugin::Instance());

}  // namespace r7k
