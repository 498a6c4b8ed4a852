// A program may read a system header that defines some of the platform's names as macros
// (curses defines TRUE and FALSE) before ours, or after: it compiles either way, and
// each name means what the header read last made it mean.
#include <curses.h>

#include <gtest/gtest.h>

#include "builder.h"
#include "extract.h"
#include "platform.h"
#include "zimol.h"

namespace {

TEST(PlatformNames, CursesFirstCompilesAndKeepsItsMacros) {
  // curses' macros are back once our headers are read.
  EXPECT_EQ(TRUE, 1);
  EXPECT_EQ(FALSE, 0);
  // Ours are what the declarations were read with.
  EXPECT_EQ(sizeof(ULONG), 4u);
  BOOL (*const pWrite)(PZIMOL_FILE_LIST, PSZ) = &WriteFile;
  EXPECT_NE(pWrite, nullptr);
}

}  // namespace
