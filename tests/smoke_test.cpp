#include "support.h"

namespace {
class Smoke : public zt::ScratchDir {};
TEST_F(Smoke, ExampleRoundTrip) {
  auto r = zt::Run(ZIMOLW_PATH);
  EXPECT_EQ(r.status, 1);
}
}  // namespace
