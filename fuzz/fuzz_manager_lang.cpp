// The manager's language file reader, and the box width of every text it yields.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manager/model/language_table.h"
#include "manager/model/message_box.h"
#include "manager/model/text_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  r7k::manager::CLanguageTable table;
  table.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& t : r7k::manager::kTextDefaults) {
    std::string text = table.Lookup(t.id, t.text);
    r7k::manager::MessageBoxWidth(text.size());
  }
  return 0;
}
