// Ini text (settings and language files) and the enciphered settings reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/ini_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  r7k::CIniFile ini;
  if (ini.LoadBytes(data, size)) {
    const r7k::CIniSection* s = ini.GetSection(u"PIN");
    ini.GetInt(s, u"lang_id");
    ini.GetBool(s, u"sec_desktop_mdwr");
  }
  std::string plain;
  if (r7k::DecipherSettings(data, size, plain))
    ini.LoadBytes(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  return 0;
}
