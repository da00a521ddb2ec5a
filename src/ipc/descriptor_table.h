// The descriptor table is part of the process-life seam (process_life.h); the
// transport spells its two calls as names of this library.
#pragma once

#include "process_life.h"

namespace ipcmsg {

using processlife::closeTracked;
using processlife::openTracked;

}  // namespace ipcmsg
