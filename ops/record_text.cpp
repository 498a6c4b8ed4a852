#include "record_text.h"

namespace zimol {

std::optional<std::string> RecordName(const ZIMOL_HEADER& record, const Charset* charset) {
  if (charset == nullptr) return std::string(StoredName(record));
  return charset->ToUtf8(StoredName(record));
}

}  // namespace zimol
