// Fixed-width integer, truth-value and string pointer types used by every ZIMOL module.
// The archive format was laid down on a 32-bit platform, so ULONG is 32 bits here too,
// never the host's `long`.
#pragma once

#include <cstdint>

#include "platform_names_begin.h"

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::uint32_t;
using APIRET = std::uint32_t;
using PSZ = char*;
using PCHAR = char*;
using PVOID = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

#include "platform_names_end.h"
