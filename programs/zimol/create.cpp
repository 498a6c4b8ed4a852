#include "commands.h"

namespace zimol::cli {

int RunCreate(const CreateOptions&, const CommonOptions&) {
  Complain("create: not built yet");
  return kExitFailed;
}

}  // namespace zimol::cli
