#include "commands.h"

namespace zimol::cli {

int RunCheck(const CheckOptions&, const CommonOptions&) {
  Complain("check: not built yet");
  return kExitFailed;
}

}  // namespace zimol::cli
