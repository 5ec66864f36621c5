// The process's own command line, for installer mode (agent mode never looks
// at it).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace quillon::platform {

// The arguments after the program's own name, split by the platform's rules
// (Windows: blanks, quotes and backslashes as the C runtime, msvcrt, splits
// the command line for a program's main), as UTF-8. An error, never an empty
// list, when the command line cannot be read.
Result<std::vector<std::string>> programArguments();

}  // namespace quillon::platform
