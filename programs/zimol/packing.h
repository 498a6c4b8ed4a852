// What the commands that write an archive share (create, append, delete): the files to
// pack gathered and checked as one rule has it, the header's fields, the format's limit,
// and the archive built beside its path and put in place once whole, from members
// carried over from an archive and files packed after them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "opened.h"
#include "charset.h"
#include "commands.h"
#include "from_foreign.h"
#include "gather.h"

namespace zimol::cli {

// One file to pack, gathered as ops/gather.h has it.
using ops::Member;
using ops::MemberList;

// What gathering gives: the members in order, and the archives of other kinds
// (@ARCHIVE among the paths) that those of Member::foreign N come from, held open.
struct Gathered {
  MemberList members;
  std::vector<OpenedSource> opened;
  std::vector<convert::ForeignSource> foreign;
};

// Every input of the options, gathered and checked (ops::GatherMembers), each warning
// and failure said as it is found; nothing when any failed, after saying so. A PATH
// "@ARCHIVE" stands for the members of that archive of another kind (tar, zip, ...),
// taken as `zimol convert -h` takes them. `archive` is the file at the archive's path,
// never packed. `transform` (--transform) changes each name stored.
std::optional<Gathered> GatherMembers(const CreateOptions& options, const Charset* charset,
                                      const NameTransform* transform, std::optional<FileId> archive);

// Says what gathering found, as it is found: a warning, or an input that cannot be
// packed. `listFile` is the -T FILE the entries were read from.
void SayGathered(const ops::GatherEvent& event, const std::string& listFile, const Charset* charset);

// The name extraction takes a member by: converted from the code page, with --charset.
using ops::ExtractedName;

// The bytes of data of `carried` bytes already there and the members', when the whole
// archive of `count` members stays within the format's limit; nothing, after saying so,
// when it would pass it.
std::optional<std::uint64_t> DataBytes(std::uint64_t count, std::uint64_t carried, const MemberList& members,
                                       const std::string& archive);

// The header's fields: those given, else those of `base` (the earlier archive's), else
// the default name (the archive's file name) and zeros.
struct HeaderFields {
  std::string name;
  USHORT version = 0;
  USHORT productNumber = 0;
  std::string productName;
  std::string description;
};
std::optional<HeaderFields> FieldsOf(const HeaderOptions& options, const std::string& archive,
                                     const HeaderFields* base);
// Puts the fields in a handle, for the writers.
void SetHeader(const HeaderFields& header, ZIMOL_INFO* pInfo);

// The members an archive is built from: those carried over first, then the files.
struct Contents {
  std::uint64_t carried = 0;   // how many the source gives
  int carriedFd = -1;          // the file their data is copied from
  CarriedSource source;        // null when none
  MemberList members;
  std::uint64_t dataBytes = 0;
  // The archives of other kinds the members of Member::foreign N come from, the first
  // (N = 1) first.
  std::vector<convert::ForeignSource> foreign;
};

// True, after saying so, when the archive would go to standard output ("-") and that is
// a terminal: an archive is never written to one, as tar has it.
bool RefusedTerminal(const std::string& archive);

// Builds the archive at `archive` and puts it in place: the exit status.
int BuildArchive(const std::string& archive, const HeaderFields& header, Contents& contents, bool verbose,
                 const CommonOptions& common);

}  // namespace zimol::cli
