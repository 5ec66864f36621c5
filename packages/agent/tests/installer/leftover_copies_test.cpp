/*
 * Tests how leftovers beside the program are recognised and removed. A leftover's name is the
 * program's name plus one .uninstalled-N or .new-N mark, and only plain files of such names are
 * deleted. Each test makes files in a scratch folder, hands removeLeftoverCopies the program's
 * path, and compares the folder's sorted listing. Outside Windows, symbolic links also check that
 * nothing is deleted where a link leads.
 */
#include "installer/leftover_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "platform/fs.h"
#include "support/temp_folder.h"

namespace quillon {
namespace {

using testing::inFolder;

TEST(LeftoverCopies, NamesAreTheProgramsWithOneMarkAndDigitsAlone) {
    constexpr std::string_view program = "quillon-agent.exe";
    // Letter case does not matter for the program's name or the mark, and leading zeros count as
    // digits.
    for (const char* name : {"quillon-agent.exe.uninstalled-1", "quillon-agent.exe.uninstalled-16",
                             "quillon-agent.exe.uninstalled-0042", "quillon-agent.exe.new-4242",
                             "QUILLON-AGENT.EXE.NEW-7", "Quillon-Agent.exe.Uninstalled-3"})
        EXPECT_TRUE(isLeftoverCopyName(name, program)) << name;
    // Rejected: no digits, trailing text or blanks, signs or letters among the digits, a non-ASCII
    // digit, a missing hyphen, another mark, another file's name, two marks, and empty text.
    for (const char* name : {"quillon-agent.exe", "quillon-agent.exe.uninstalled-", "quillon-agent.exe.new-",
                             "quillon-agent.exe.uninstalled-1 ", "quillon-agent.exe.uninstalled-1.txt",
                             "quillon-agent.exe.new-12a", "quillon-agent.exe.new--1", "quillon-agent.exe.new-+1",
                             "quillon-agent.exe.new-\xd9\xa1", "quillon-agent.exe.uninstalled1",
                             "quillon-agent.exe.old-1", "xquillon-agent.exe.new-1", "br.quillon.agent.json.new-1",
                             "quillon-agent.exe.new-1.uninstalled-2", "notes.txt", ""})
        EXPECT_FALSE(isLeftoverCopyName(name, program)) << name;
    // An empty program name does not let a bare mark pass as a leftover.
    EXPECT_FALSE(isLeftoverCopyName(".new-1", ""));
}

std::vector<std::string> sortedNames(const std::string& folder) {
    auto names = platform::folderEntryNames(folder);
    // On a listing error the result is a single "<message>" entry, so the comparison prints the
    // error.
    if (!names) return {"<" + names.error().text + ">"};
    std::sort(names->begin(), names->end());
    return *names;
}

// Only plain files of a leftover's name go: the program, other files, and a
// folder of such a name (with what it holds) stay.
TEST(LeftoverCopies, RemovesOnlyPlainFilesOfALeftoversName) {
    testing::ScratchFolder scratch("leftovers");
    const std::string folder = scratch.file("Quillon");
    const std::string program = inFolder(folder, "quillon-agent.exe");
    // A folder under a leftover's name, holding a file, must survive along with its content.
    const std::string kept = inFolder(folder, "quillon-agent.exe.uninstalled-2");
    // This also creates the Quillon folder above it.
    ASSERT_TRUE(platform::createDirectories(kept).has_value());
    for (const char* name : {"quillon-agent.exe", "quillon-agent.exe.uninstalled-1", "quillon-agent.exe.new-4242",
                             "br.quillon.agent.json", "quillon-agent.exe.old"})
        ASSERT_TRUE(platform::replaceWholeFile(inFolder(folder, name), asBytes(name), 0644).has_value());
    ASSERT_TRUE(platform::replaceWholeFile(inFolder(kept, "inside"), asBytes("mine"), 0644).has_value());

    removeLeftoverCopies(program);
    EXPECT_EQ(sortedNames(folder), (std::vector<std::string>{"br.quillon.agent.json", "quillon-agent.exe",
                                                             "quillon-agent.exe.old",
                                                             "quillon-agent.exe.uninstalled-2"}));
    EXPECT_EQ(testing::fileText(inFolder(kept, "inside")), "mine");

    // A program path whose folder does not exist returns quietly.
    removeLeftoverCopies(inFolder(scratch.file("missing"), "quillon-agent.exe"));  // nothing to do, no failure
}

#ifndef _WIN32
// A folder reached through a link, and a link of a leftover's name, are left
// as they are: nothing is deleted where the link leads.
TEST(LeftoverCopies, NothingIsDeletedThroughALink) {
    namespace fs = std::filesystem;
    testing::ScratchFolder scratch("leftovers");
    const fs::path real = testing::hostFilesystemPath(scratch.file("real"));
    fs::create_directories(real);
    for (const char* name : {"quillon-agent.exe", "quillon-agent.exe.new-1"})
        ASSERT_TRUE(platform::replaceWholeFile(inFolder(scratch.file("real"), name), asBytes(name), 0644).has_value());
    fs::create_directory_symlink(real, testing::hostFilesystemPath(scratch.file("linked")));
    // Handed the program's path through the link, the removal leaves the real folder's leftover in
    // place.
    removeLeftoverCopies(inFolder(scratch.file("linked"), "quillon-agent.exe"));
    EXPECT_TRUE(fs::exists(real / "quillon-agent.exe.new-1"));

    // A link named like a leftover, pointing at a real leftover: the link is kept, while its
    // target goes on its own name.
    fs::create_symlink(real / "quillon-agent.exe.new-1", real / "quillon-agent.exe.uninstalled-1");
    removeLeftoverCopies(inFolder(scratch.file("real"), "quillon-agent.exe"));
    EXPECT_TRUE(fs::is_symlink(real / "quillon-agent.exe.uninstalled-1"));
    EXPECT_FALSE(fs::exists(real / "quillon-agent.exe.new-1"));  // the plain file itself goes
}
#endif

}  // namespace
}  // namespace quillon
