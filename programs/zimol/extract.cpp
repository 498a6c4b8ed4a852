#include "commands.h"

namespace zimol::cli {

int RunExtract(const ExtractOptions&, const CommonOptions&) {
  Complain("extract: not built yet");
  return kExitFailed;
}

}  // namespace zimol::cli
