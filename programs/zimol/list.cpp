#include "commands.h"

namespace zimol::cli {

int RunList(const ListOptions&, const CommonOptions&) {
  Complain("list: not built yet");
  return kExitFailed;
}

}  // namespace zimol::cli
