// The token store's load of outside data: an index file (header and both directories) and the
// images of the two areas, split from the input, validated and walked into objects as a refresh
// does. Input: 474 index bytes, then the public area image, then the private area image (each as
// long as the header says, the rest zero).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pkcs11/object_map.h"
#include "pkcs11/token_store.h"
#include "platform/bytes.h"

using namespace r7k;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CObjectMap* map = [] {
    auto* m = new CObjectMap(1);
    SetObjectSourceResolver([m](uint32_t) -> IObjectSource* { return m; });
    return m;
  }();
  if (size < store_layout::kIndexFileSize) return 0;
  const uint8_t* index = data;
  const uint8_t* rest = data + store_layout::kIndexFileSize;
  size_t restLength = size - store_layout::kIndexFileSize;
  const size_t publicSize = platform::ByteReader::LoadU32Le(index + store_layout::kPublicSize);
  const size_t publicLength = restLength < publicSize ? restLength : publicSize;
  map->ClearObjects();
  CTokenStore store(*map, nullptr, false);
  store.LoadFromImages(index, store_layout::kIndexFileSize, rest, publicLength, rest + publicLength,
                       restLength - publicLength);
  // Whatever loaded can be written out again.
  for (const auto& o : map->SnapshotObjects()) {
    const uint8_t* record = nullptr;
    size_t length = 0;
    o->Serialize(&record, &length);
  }
  return 0;
}
