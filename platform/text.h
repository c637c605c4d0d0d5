#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace r7k::platform {

// Code pages as the system numbers them. 0 is the "ANSI" page: UTF-8 unless R7K_ANSI_CODEPAGE names
// another one (for example 1251).
constexpr unsigned kCodePageAnsi = 0;
constexpr unsigned kCodePageUtf8 = 65001;
constexpr unsigned kCodePageUtf16Le = 1200;

// Converts narrow text in a code page to UTF-16 and back. Invalid input is replaced (U+FFFD, or '?'
// where the target page cannot hold a character); conversion never stops on bad input.
std::u16string ToWide(std::string_view text, unsigned codePage);
std::string FromWide(std::u16string_view text, unsigned codePage);

// UTF-16 <-> UTF-8 shorthands.
inline std::u16string Utf16(std::string_view utf8) { return ToWide(utf8, kCodePageUtf8); }
inline std::string Utf8(std::u16string_view text) { return FromWide(text, kCodePageUtf8); }

}  // namespace r7k::platform
