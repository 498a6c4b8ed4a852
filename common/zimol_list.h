// The in-memory side of an archive, shared by the writer and the reader: the archive
// handle ZIMOL_INFO, its doubly linked list of entries, and the two operations every
// program needs, AddNewFileEntry (append an entry) and WriteFile (write an entry's data
// out under its stored name). Handles, nodes and data buffers come from the heap and live
// until the program ends.
//
// WriteFile and ExtractFile write as every extraction does, on the one extraction engine:
// they are defined beside it, in the reader library (extract.cpp), which a client that
// calls them links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "zimol_io.h"
#include "zimol_records.h"
#include "zimol_types.h"

#include "platform_names_begin.h"

struct ZIMOL_FILE_LIST;
using PZIMOL_FILE_LIST = ZIMOL_FILE_LIST*;

struct ZIMOL_FILE_LIST {
  USHORT usFileID;
  ULONG ulOffset;
  ULONG ulSize;
  char szFileName[260];
  PSZ szData;  // ulSize bytes owned by the node, or null while not loaded
  PZIMOL_FILE_LIST pPrevNode;
  PZIMOL_FILE_LIST pNextNode;
};

namespace zimol {

// What stands behind a handle and holds its archive open, one kind for each way: the
// reader's in a handle the reader opened (its source, reader/archive_source.h), the
// writer's (ArchiveWriter, writer/archive_writer.h) in one the writer began. The handle
// reaches it through pOwner, and each way takes its own from there (SourceOf, WriterOf):
// a handle holds nothing of the other way. What both ways know is here: which file the
// archive is.
class ArchiveOwner {
 public:
  enum class Way : unsigned char { kRead, kWrite };
  Way WayOf() const { return way_; }
  // The device and inode of the file the handle stands for (the archive read, or the new
  // file being written), taken once so that telling every input or member apart from the
  // archive costs no query on it; unknown (inode 0) where they could not be had.
  FileId Identity() const { return identity_; }
  ArchiveOwner(const ArchiveOwner&) = delete;
  ArchiveOwner& operator=(const ArchiveOwner&) = delete;

 protected:
  explicit ArchiveOwner(Way way, FileId identity = {}) : way_(way), identity_(identity) {}
  // Let go of as what it is, by the way that made it, never through this type.
  ~ArchiveOwner() = default;
  void Identify(FileId identity) { identity_ = identity; }

 private:
  Way way_;
  FileId identity_;
};

}  // namespace zimol

struct ZIMOL_INFO {
  std::FILE* fpZimolFile;
  ULONG ulFiles;
  USHORT usArchiveVersion;
  USHORT usProductNumber;
  char szArchiveName[50];
  char szProductName[50];
  char szArchiveDesc[255];
  PZIMOL_FILE_LIST pBegEntry;
  // Kept so that appending, and finding where the next member starts, do not walk the list.
  PZIMOL_FILE_LIST pEndEntry;
  // What holds the archive open: the reader's or the writer's, as the handle was made;
  // null in a handle made otherwise (one that only holds header fields) and once the
  // handle is closed.
  zimol::ArchiveOwner* pOwner;
};
using PZIMOL_INFO = ZIMOL_INFO*;

// Copies a NUL-terminated string into a fixed text field, stopping at the field's width
// less one whether or not the source is terminated within its own width, and zero-fills
// the rest of the field. Both widths come from the array types, never from a count.
template <std::size_t N, std::size_t M>
void CopyField(char (&dst)[N], const char (&src)[M]) {
  const std::size_t n = ::strnlen(src, (M < N ? M : N - 1));
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, N - n);
}
template <std::size_t N>
void CopyString(char (&dst)[N], const char* src) {
  const std::size_t n = ::strnlen(src, N - 1);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, N - n);
}

// Appends a node holding pEntry's name, number, offset and size, and its own copy of
// pEntry->ulSize bytes of szData (no data when szData is null). Returns the new node, or
// null when memory for it cannot be had; the list is then unchanged.
PZIMOL_FILE_LIST AddNewFileEntry(PZIMOL_INFO pbiInfo, PZIMOL_HEADER pEntry, PCHAR szData);
// A node for AppendFileEntry, had by malloc (the list frees it): no data, no neighbours;
// its other fields are AppendFileEntry's to set. Null when memory cannot be had.
PZIMOL_FILE_LIST NewFileEntryNode();
// Appends pNode, from NewFileEntryNode or all zeros from calloc, which the list owns from
// then on, holding what AddNewFileEntry puts in a node with no data. Returns pNode.
PZIMOL_FILE_LIST AppendFileEntry(PZIMOL_INFO pbiInfo, PZIMOL_HEADER pEntry, PZIMOL_FILE_LIST pNode);

// The device and inode of the handle's archive: its owner's, or for a handle made
// otherwise, its stream's, taken now; unknown (inode 0) when they cannot be had.
zimol::FileId ArchiveIdentity(PZIMOL_INFO pbiInfo);

// The programs keep handles, nodes and data until they end. A caller that opens many
// archives in one run (a test, a fuzz target) releases them with these: the data
// buffers the entries hold now, or the whole handle with its entries and their data, once
// it is closed (its owner is let go of by the close). A buffer that a later read replaced
// in its entry is the caller's to release.
void ReleaseEntryData(PZIMOL_INFO pbiInfo);
void ReleaseArchiveInfo(PZIMOL_INFO pbiInfo);

// The file-table record of a node, and the file header of a handle, in host byte order:
// every byte no field covers is zero.
void EntryToRecord(const ZIMOL_FILE_LIST& entry, ZIMOL_HEADER& record);
void InfoToHeader(const ZIMOL_INFO& info, ZIMOL_FILE_HEADER& header);

// A record's stored name as the entry list holds it: up to its terminator, or cut to the
// field's width less one when it has none. Every program takes a member's name so.
inline std::string_view StoredName(const ZIMOL_HEADER& record) {
  return {record.szFileName, ::strnlen(record.szFileName, sizeof record.szFileName - 1)};
}

// Writes the entry's ulSize bytes to a file named by its stored name, taken from the
// current directory as extraction takes it (see member_names.h): a name that would
// reach outside it is refused with "ERROR: Unsafe file name: %s\n", and no folder is
// made. The file is made beside its name and put in place once whole, replacing what is
// there (a link is replaced, never written through), as the extraction engine puts each
// member in place (extract_engine.h). Prints "File written.\n" once the data is there;
// otherwise "ERROR: Can't write file.\n" (or nothing when no file can be made there, or
// a folder is in its place) and returns FALSE.
BOOL WriteFile(PZIMOL_FILE_LIST pbhEntry, PSZ pszData);

// WriteFile for the programs that extract pbiInfo's archive: an entry whose name is the
// open archive itself (by device and inode, whatever the spelling or link) is refused
// with "ERROR: Can't write over the archive: %s\n" and the archive is left untouched.
BOOL ExtractFile(PZIMOL_INFO pbiInfo, PZIMOL_FILE_LIST pbhEntry, PSZ pszData);

// The number that stream error messages print: the stream's error indicator, 2 when the
// stream has recorded an error and 0 when it has not.
inline int StreamError(std::FILE* fp) { return std::ferror(fp) ? 2 : 0; }

// The seven-line archive information block.
void PrintArchiveInfo(const char* pszArchiveName, USHORT usArchiveVersion, USHORT usProductNumber,
                      ULONG ulFiles, const char* pszProductName, const char* pszArchiveDesc);

#include "platform_names_end.h"
