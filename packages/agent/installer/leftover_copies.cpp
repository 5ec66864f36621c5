/*
 * Recognises and deletes the program's leftover copies. removeLeftoverCopies lists the folder
 * holding the program, keeps the names isLeftoverCopyName accepts, and removes each one that is a
 * plain file, ignoring failures.
 */
#include "installer/leftover_copies.h"

#include <string>

#include "common/paths.h"
#include "installer/install_layout.h"
#include "platform/fs.h"

namespace quillon {

namespace {

// Whether the text starts with the prefix, letter case aside as Windows
// file names take it; the rest is left in `text`.
bool consumePrefix(std::string_view& text, std::string_view prefix) {
    // The length check comes first, so substr never takes more than the text holds; on a mismatch
    // `text` is left as it was.
    if (text.size() < prefix.size() || !platform::samePathIgnoringCase(text.substr(0, prefix.size()), prefix))
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

bool allAsciiDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

bool isLeftoverCopyName(std::string_view name, std::string_view programName) {
    // E.g. "quillon-agent.exe.new-123" against "quillon-agent.exe" leaves ".new-123", then "123",
    // all digits, so true; "quillon-agent.exe.new-" leaves an empty rest, which allAsciiDigits
    // refuses.
    if (programName.empty() || !consumePrefix(name, programName)) return false;
    for (std::string_view suffix : {kUninstalledCopyMark, std::string_view(".new-")}) {
        std::string_view rest = name;
        if (consumePrefix(rest, suffix) && allAsciiDigits(rest)) return true;
    }
    return false;
}

void removeLeftoverCopies(std::string_view programPath) {
    // Only a backslash counts as a separator; a bare name has no folder, and nothing is removed.
    const std::size_t separator = programPath.find_last_of('\\');
    if (separator == std::string_view::npos) return;
    const std::string_view folder = programPath.substr(0, separator);
    const std::string_view programName = programPath.substr(separator + 1);
    if (!platform::isPlainFolder(folder)) return;
    const auto names = platform::folderEntryNames(folder);
    if (!names) return;
    for (const std::string& name : *names) {
        if (!isLeftoverCopyName(name, programName)) continue;
        const std::string path = joinPathElements({folder, name});
        if (platform::isPlainFile(path)) (void)platform::removeFile(path);
    }
}

}  // namespace quillon
