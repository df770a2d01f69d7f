// Single characters through the system's ANSI code page, for the portable
// half of the library (the conversion itself is the platform's).
#pragma once

#include <cstdint>

namespace KSystem {
namespace SystemCodePage {

// The character of one byte read alone: bytes below 0x80 are themselves; a
// byte that is no character by itself (a lead byte of a double-byte
// character) or does not convert gives '?'.
wchar_t UnitOfByte(uint8_t byte);

} // namespace SystemCodePage
} // namespace KSystem
