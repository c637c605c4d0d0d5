// The service record as the service manager stand-in reads it (with the start arguments handed to a
// service), and the splitting of the command line it starts.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/process_start.h"
#include "platform/service_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  r7k::platform::ServiceRecord record;
  if (r7k::platform::ParseServiceRecord(data, size, record)) {
    // A record that reads back is written back byte for byte.
    const auto bytes = r7k::platform::SerializeServiceRecord(record);
    if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), data)) std::abort();
    r7k::platform::SplitCommandLine(record.config.commandLine);
  }
  r7k::platform::SplitCommandLine(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
