// Text conversions between UTF-8, UTF-16 (char16_t) and the system's "ANSI" code page, which is
// GBK (code page 936). Other code pages go through iconv by number.
//
// Pure functions; thread-safe. Invalid input becomes U+FFFD (or '?' in a single-byte target).
#pragma once
#include <string>
#include <string_view>

namespace kv {

constexpr int kCodePageAnsi = 0;     // CP_ACP: GBK here
constexpr int kCodePageGbk = 936;
constexpr int kCodePageUtf8 = 65001;

std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

// Like MultiByteToWideChar / WideCharToMultiByte.
std::u16string codepage_to_utf16(std::string_view bytes, int code_page);
std::string utf16_to_codepage(std::u16string_view text, int code_page);

std::string utf8_to_ansi(std::string_view s);  // UTF-8 -> GBK
std::string ansi_to_utf8(std::string_view s);  // GBK -> UTF-8

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

}  // namespace kv
