/*
 * Names pass through the charset, or are copied as they are without one; a failed conversion
 * yields nothing, for which only MemberName substitutes the stored bytes.
 */
#include "record_text.h"

namespace zimol {

std::optional<std::string> TakenName(std::string_view stored, const Charset* charset) {
  if (charset == nullptr) return std::string(stored);
  return charset->ToUtf8(stored);
}

std::optional<std::string> RecordName(const ZIMOL_HEADER& record, const Charset* charset) {
  return TakenName(StoredName(record), charset);
}

std::string MemberName(const ZIMOL_HEADER& record, const Charset* charset) {
  return RecordName(record, charset).value_or(std::string(StoredName(record)));
}

}  // namespace zimol
