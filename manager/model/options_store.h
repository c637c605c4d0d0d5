#pragma once
// The website address of the options page: the value "http" of the product key in the machine
// hive, a 100-byte UTF-16 string. An ordinary user cannot write the machine hive, so, as the
// program's old platform did, a write that the machine key refuses goes to the same key in the user
// hive, and a read takes the user hive's copy when there is one.
#include <optional>
#include <string>
#include <string_view>

namespace r7k::manager {

// The key, with the trailing backslash the page names it by (the same key as the library's).
inline constexpr std::u16string_view kOptionsKey = u"SOFTWARE\\Halvorn\\Brisca R7K\\";
inline constexpr std::u16string_view kWebsiteValue = u"http";
// The address edit takes 49 characters: with the terminator they fill the 100 bytes written.
inline constexpr int kMaxWebsiteLength = 49;
inline constexpr size_t kWebsiteWriteBytes = 100;
inline constexpr size_t kWebsiteReadBytes = 200;

// The stored address (at most 200 bytes read, each UTF-16 unit reduced to its low byte); nullopt
// when no hive holds one or it is empty.
std::optional<std::u16string> ReadWebsite();
// Writes `address` (at most 49 units) as 100 bytes: its UTF-16 units, then zero bytes. False when
// neither hive takes it.
bool WriteWebsite(std::u16string_view address);

}  // namespace r7k::manager
