// The text a header or a record holds, as every command takes it: a fixed field up to
// its terminator, and a member's name converted from the archive's code page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "charset.h"
#include "zimol_list.h"

namespace zimol {

// A fixed text field of a record, up to its terminator or its whole width.
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return {field, n};
}
template <std::size_t N>
bool FieldTerminated(const char (&field)[N]) {
  return FieldText(field).size() < N;
}

// A stored name as the commands take it: converted from the code page when there is one,
// else as stored. Nothing when it does not convert. Every rule and message takes a name so.
std::optional<std::string> TakenName(std::string_view stored, const Charset* charset);
// The same of a record's name (StoredName).
std::optional<std::string> RecordName(const ZIMOL_HEADER& record, const Charset* charset);
// A record's name so taken where one that does not convert is shown as stored.
std::string MemberName(const ZIMOL_HEADER& record, const Charset* charset);

}  // namespace zimol
