// Copies of the program that earlier runs left in its folder for good: one
// an uninstall moved aside whose delayed removal gave up on it (a browser
// kept it running), and the temporary of an install that was ended mid-way.
#pragma once

#include <string_view>

namespace quillon {

// Whether a folder entry's name is "<program>.uninstalled-<digits>" or
// "<program>.new-<digits>", with one or more ASCII digits and nothing after.
// Letters are compared without case: Windows takes a name in any letter case
// for the same file, so "QUILLON-AGENT.EXE.UNINSTALLED-1" is the file the
// uninstall's own name would reach, and blocks that name all the same.
bool isLeftoverCopyName(std::string_view name, std::string_view programName);

// Deletes, from the folder that holds `programPath`, each plain file (not a
// folder, link or junction) of a leftover copy's name. One that cannot be
// deleted (still running, held by another process) stays, silently; nothing
// is done in a folder that is itself a link or junction, whose deletions
// would reach what it leads to.
void removeLeftoverCopies(std::string_view programPath);

}  // namespace quillon
