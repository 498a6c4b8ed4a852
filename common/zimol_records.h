// The on-disk records of a ZIMOL archive: a 368-byte file header at offset 0, then one
// 272-byte file-table record per member, then the members' data back to back.
//
// Each record is the image of its structure under natural alignment; the padding bytes
// are written as zero and never read. Integers are little-endian on disk: call
// RecordByteOrder() on a record right after reading it and right before writing it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "zimol_types.h"

#include "platform_names_begin.h"

inline constexpr USHORT ZIMOL_SIGNATURE = 0x00BA;

struct ZIMOL_FILE_HEADER {
  USHORT usSignature;
  ULONG ulFiles;
  USHORT usArchiveVersion;
  USHORT usProductNumber;
  char szArchiveName[50];
  char szProductName[50];
  char szArchiveDesc[255];
};
using PZIMOL_FILE_HEADER = ZIMOL_FILE_HEADER*;

struct ZIMOL_HEADER {
  char szFileName[260];
  USHORT usFileID;
  ULONG ulOffset;
  ULONG ulSize;
};
using PZIMOL_HEADER = ZIMOL_HEADER*;

static_assert(sizeof(ZIMOL_FILE_HEADER) == 368);
static_assert(offsetof(ZIMOL_FILE_HEADER, usSignature) == 0);
static_assert(offsetof(ZIMOL_FILE_HEADER, ulFiles) == 4);
static_assert(offsetof(ZIMOL_FILE_HEADER, usArchiveVersion) == 8);
static_assert(offsetof(ZIMOL_FILE_HEADER, usProductNumber) == 10);
static_assert(offsetof(ZIMOL_FILE_HEADER, szArchiveName) == 12);
static_assert(offsetof(ZIMOL_FILE_HEADER, szProductName) == 62);
static_assert(offsetof(ZIMOL_FILE_HEADER, szArchiveDesc) == 112);

static_assert(sizeof(ZIMOL_HEADER) == 272);
static_assert(offsetof(ZIMOL_HEADER, szFileName) == 0);
static_assert(offsetof(ZIMOL_HEADER, usFileID) == 260);
static_assert(offsetof(ZIMOL_HEADER, ulOffset) == 264);
static_assert(offsetof(ZIMOL_HEADER, ulSize) == 268);

// Where the file table and the data area start.
inline constexpr ULONG ZIMOL_TABLE_POS = sizeof(ZIMOL_FILE_HEADER);
inline constexpr ULONG ZIMOL_RECORD_SIZE = sizeof(ZIMOL_HEADER);

// Largest archive the format can address: every position is an unsigned 32-bit value.
inline constexpr std::uint64_t ZIMOL_MAX_ARCHIVE_SIZE = 0xFFFFFFFFu;

// Where record `index` of the file table lies; the table of n records ends at
// RecordPosition(n), where the data area starts. In 64 bits: nothing wraps.
constexpr std::uint64_t RecordPosition(std::uint64_t index) {
  return std::uint64_t{ZIMOL_TABLE_POS} + std::uint64_t{ZIMOL_RECORD_SIZE} * index;
}

// Absolute position of a member's data: header, ulFiles records, then the offset within
// the data area. Computed in 64 bits, where nothing wraps: a hostile count or offset
// gives a position past 4 GiB, never one back inside the header or the table.
constexpr std::uint64_t DataPosition(ULONG ulFiles, ULONG ulOffset) {
  return RecordPosition(ulFiles) + ulOffset;
}

// True when the format can address the data: it starts below 4 GiB and, when it has
// bytes, its last byte lies below 4 GiB too. Data that does not lies past the end of
// every archive, whatever the file's length; a member of no bytes only needs its
// position to be a 32-bit one.
constexpr bool DataAddressable(ULONG ulFiles, ULONG ulOffset, ULONG ulSize) {
  const std::uint64_t pos = DataPosition(ulFiles, ulOffset);
  return pos <= ZIMOL_MAX_ARCHIVE_SIZE && pos + ulSize <= ZIMOL_MAX_ARCHIVE_SIZE + 1;
}

namespace zimol_detail {
constexpr USHORT Swap(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }
constexpr ULONG Swap(ULONG v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}
template <class T>
constexpr void ToLittle(T& v) {
  if constexpr (std::endian::native == std::endian::big) v = Swap(v);
}
}  // namespace zimol_detail

// Converts a record between host and disk byte order; the conversion is its own inverse.
constexpr void RecordByteOrder(ZIMOL_FILE_HEADER& r) {
  zimol_detail::ToLittle(r.usSignature);
  zimol_detail::ToLittle(r.ulFiles);
  zimol_detail::ToLittle(r.usArchiveVersion);
  zimol_detail::ToLittle(r.usProductNumber);
}
constexpr void RecordByteOrder(ZIMOL_HEADER& r) {
  zimol_detail::ToLittle(r.usFileID);
  zimol_detail::ToLittle(r.ulOffset);
  zimol_detail::ToLittle(r.ulSize);
}

#include "platform_names_end.h"
