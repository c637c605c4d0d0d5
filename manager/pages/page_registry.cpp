/*
 * Keeps one page factory per page number.
 */
#include "pages/page_registry.h"

#include <map>

namespace r7k::manager {
namespace {
// Built on first use.
std::map<int, PageFactory>& Registry() {
  static std::map<int, PageFactory> pages;
  return pages;
}
}  // namespace

// A later registration replaces the earlier one.
void RegisterPage(int page, PageFactory factory) { Registry()[page] = factory; }

// Unknown numbers give null.
PageFactory FindPage(int page) {
  auto it = Registry().find(page);
  return it == Registry().end() ? nullptr : it->second;
}

}  // namespace r7k::manager
