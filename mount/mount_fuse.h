// libfuse's low-level interface, at the version the mount is written against. Only the
// files of the mount include it.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
