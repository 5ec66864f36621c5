/*
 * Exercises the platform filesystem layer through its public calls: making folder chains,
 * replacing, reading and removing whole files, listing folders, renaming without replacing,
 * plain-type checks, making paths full, comparing paths without case, shared append files and the
 * temporary folder. Each test works in its own ScratchFolder, building paths with backslash
 * separators through inFolder and scratch.file. Where a test calls std::filesystem directly, it
 * maps those paths with hostFilesystemPath. Failures are checked by the start of the error text:
 * the step's word, the path, then ": ". Replacement tests list the folder with namesIn so that no
 * leftover temporary goes unseen, and on Windows FileHolder plays another process holding the
 * file.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <process.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#endif

#include "support/temp_folder.h"
#include "support/token_fixtures.h"

namespace quillon {
namespace {

using testing::inFolder;
using testing::ScratchFolder;

TEST(PlatformFs, CreatesNestedFoldersAndAcceptsExistingOnes) {
    ScratchFolder scratch("fs");
    const std::string& root = scratch.path();
    std::string deep = inFolder(inFolder(inFolder(root, "a"), "b"), "c");
    // ASSERT rather than EXPECT, since every later step needs the chain to exist.
    ASSERT_TRUE(platform::createDirectories(deep).has_value());
    EXPECT_TRUE(platform::pathExists(deep));
    // Folders that already exist are not an error, so a repeated call also succeeds.
    EXPECT_TRUE(platform::createDirectories(deep).has_value());
    // A trailing backslash names the same folder with an empty last part and must be accepted too.
    EXPECT_TRUE(platform::createDirectories(deep + "\\").has_value());

    // A file standing where a folder should go is an error naming the step and path.
    std::string file = inFolder(root, "file");
    ASSERT_TRUE(platform::replaceWholeFile(file, asBytes("x"), 0644).has_value());
    // "sub" cannot be made below a regular file; the error text must contain the blocking file's
    // path somewhere.
    auto blocked = platform::createDirectories(inFolder(file, "sub"));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_NE(blocked.error().text.find(file), std::string::npos) << blocked.error().text;
}

// The missing levels are made by a loop, not by a call per level: a path
// thousands of levels deep below a file fails as a shallow one does, naming
// the file, instead of running out of stack on the way up.
TEST(PlatformFs, APathThousandsOfLevelsDeepFailsAsAShallowOneDoes) {
    ScratchFolder scratch("fs");
    const std::string file = scratch.file("file");
    ASSERT_TRUE(platform::replaceWholeFile(file, asBytes("x"), 0644).has_value());
    std::string deep = file;
    // Each pass adds two characters, so 6000 passes add 12000 characters beyond the file's path,
    // as the next assertion confirms.
    for (int level = 0; level < 6000; ++level) deep += "\\a";
    ASSERT_GT(deep.size(), 12000u);
    // The shallow case gives the reference text; the deep one must match it exactly, so the error
    // names the blocking file and not the deepest path.
    auto shallow = platform::createDirectories(inFolder(file, "a"));
    auto blocked = platform::createDirectories(deep);
    ASSERT_FALSE(shallow.has_value());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().text, shallow.error().text);
    // rfind with start 0 only matches at position 0, so comparing it with 0 is the starts-with
    // test used throughout.
    EXPECT_EQ(blocked.error().text.rfind("mkdir " + file + ": ", 0), 0u) << blocked.error().text;
}

TEST(PlatformFs, WholeFileWritesTruncateAndReadBackExactly) {
    ScratchFolder scratch("fs");
    std::string path = scratch.file("data.bin");
    // The explicit length 8 keeps the NUL and the bytes after it; CR LF, NUL and a 0xFF byte would
    // show any newline translation or text-mode handling.
    std::string binary("a\r\nb\0c\n\xFF", 8);
    // The longer first content would leave a visible tail if the second write did not truncate.
    ASSERT_TRUE(platform::replaceWholeFile(path, asBytes("a much longer earlier content"), 0644).has_value());
    ASSERT_TRUE(platform::replaceWholeFile(path, asBytes(binary), 0644).has_value());
    auto back = platform::readWholeFile(path);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), binary);

    ASSERT_TRUE(platform::removeFile(path).has_value());
    EXPECT_FALSE(platform::pathExists(path));
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
    // Lists through std::filesystem and not the layer under test, and sorts, so vector comparisons
    // do not depend on listing order.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(testing::hostFilesystemPath(folder)))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives the id that the stale temporary's name is built from in the replacement test.
int thisProcessId() {
#ifdef _WIN32
    return _getpid();
#else
    return ::getpid();
#endif
}

TEST(PlatformFs, AReplacementPutsTheWholeFileInPlaceAndLeavesNothingElse) {
    ScratchFolder scratch("fs");
    const std::string path = scratch.file("quillon-agent.exe");
    ASSERT_TRUE(platform::replaceWholeFile(path, asBytes("first"), 0755).has_value());
    EXPECT_EQ(testing::fileText(path), "first");
    // A long content followed by a short one shows that nothing of the earlier file's tail
    // survives.
    ASSERT_TRUE(platform::replaceWholeFile(path, asBytes("a much longer earlier content"), 0755).has_value());
    ASSERT_TRUE(platform::replaceWholeFile(path, asBytes("newer"), 0755).has_value());
    EXPECT_EQ(testing::fileText(path), "newer");
    // After successful replacements the folder holds the target alone, with no temporary beside
    // it.
    EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"quillon-agent.exe"});

    // A temporary left by an ended process of this one's id is no obstacle.
    const std::string stale = path + ".new-" + std::to_string(thisProcessId());
    ASSERT_TRUE(platform::replaceWholeFile(stale, asBytes("half a copy"), 0644).has_value());
    auto replaced = platform::replaceWholeFile(path, asBytes("newest"), 0755);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text;
    EXPECT_EQ(testing::fileText(path), "newest");
    EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"quillon-agent.exe"});
}

// What stands at the path and cannot be written is refused before anything
// is written, with the error of opening it.
TEST(PlatformFs, AReplacementOfWhatCannotBeOpenedForWritingWritesNothing) {
    ScratchFolder scratch("fs");
    // scratch.file only forms a path inside the scratch folder; here that path becomes a folder.
    const std::string folder = scratch.file("quillon-agent.exe");
    ASSERT_TRUE(platform::createDirectories(folder).has_value());
    auto refused = platform::replaceWholeFile(folder, asBytes("program"), 0755);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text.rfind("open " + folder + ": ", 0), 0u) << refused.error().text;
    // The folder is neither replaced nor moved aside, and no temporary is left next to it.
    EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"quillon-agent.exe"});
    EXPECT_TRUE(platform::isPlainFolder(folder));

    // The parent folder "missing" does not exist, so opening fails, and the message still starts
    // with the target path.
    const std::string missing = inFolder(scratch.file("missing"), "quillon-agent.exe");
    auto nowhere = platform::replaceWholeFile(missing, asBytes("program"), 0755);
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_EQ(nowhere.error().text.rfind("open " + missing + ": ", 0), 0u) << nowhere.error().text;
}

#ifndef _WIN32
// A write that stops part-way (here at the file-size limit, as on a full
// disk) leaves the old file whole and takes its partial copy away. The
// Windows exe meets the same under Wine in the installer's process tests.
TEST(PlatformFs, AReplacementCutShortLeavesTheOldFileAndNoPartialCopy) {
    ScratchFolder scratch("fs");
    const std::string path = scratch.file("quillon-agent.exe");
    // With the 16 KiB limit set below, the 4 KiB old content fits but the 64 KiB new one cannot be
    // written in full.
    const std::string old(4096, 'o'), larger(64 * 1024, 'n');
    ASSERT_TRUE(platform::replaceWholeFile(path, asBytes(old), 0755).has_value());

    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
    // turns the overrun into a failed write with EFBIG.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, so the saved limits can be put back without privilege.
    limited.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto cut = platform::replaceWholeFile(path, asBytes(larger), 0755);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_FALSE(cut.has_value());
    // The exact text shows the failure is reported from the write step, with the system's own
    // EFBIG message.
    EXPECT_EQ(cut.error().text, "write " + path + ": " + std::strerror(EFBIG));
    // Comparing with == inside EXPECT_TRUE prints only the short message on failure, not both 4
    // KiB strings.
    EXPECT_TRUE(testing::fileText(path) == old) << "the old file, whole";
    EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"quillon-agent.exe"});
}
#endif

#ifdef _WIN32
// Another process's handle on a file, as a file scanner takes one: opened
// for reading, sharing what `share` says and never deletion, and closed
// after `holdFor` or when the holder goes, whichever comes first.
class FileHolder {
public:
    // If the open fails, handle_ stays INVALID_HANDLE_VALUE, no thread starts and holding()
    // reports false; tests assert on that before relying on the hold.
    FileHolder(const std::string& path, DWORD share, std::chrono::milliseconds holdFor) {
        // The wide form lets CreateFileW open paths with non-ASCII names.
        const std::wstring wide = testing::hostFilesystemPath(path).wstring();
        handle_ = CreateFileW(wide.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) return;
        // The closer thread waits up to holdFor, leaving early once leaving_ is set, and then
        // closes the handle; this thread is the only place the handle is closed.
        closer_ = std::thread([this, holdFor] {
            std::unique_lock lock(mutex_);
            // The predicate form ignores spurious wakeups, and it returns at once if the
            // destructor set leaving_ before the wait began.
            released_.wait_for(lock, holdFor, [this] { return leaving_; });
            CloseHandle(handle_);
        });
    }
    // Sets leaving_ under the mutex so the waiting thread sees it, then wakes and joins that
    // thread, so the handle is closed before the members go away; with no thread, nothing is
    // joined.
    ~FileHolder() {
        {
            std::lock_guard lock(mutex_);
            leaving_ = true;
        }
        released_.notify_one();
        if (closer_.joinable()) closer_.join();
    }
    bool holding() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    // Owned by the object and closed only by closer_.
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::mutex mutex_;
    std::condition_variable released_;
    // Guarded by mutex_ and set only by the destructor.
    bool leaving_ = false;
    std::thread closer_;
};

// A scanner holding the file for a moment, sharing reading alone (the open
// for writing waits) or reading and writing (the rename over it waits), is
// waited out: the replacement succeeds once it lets go.
TEST(PlatformFs, AReplacementWaitsForAFileHeldForAMoment) {
    ScratchFolder scratch("fs");
    const std::string path = scratch.file("quillon-agent.exe");
    ASSERT_TRUE(platform::replaceWholeFile(path, asBytes("old"), 0755).has_value());
    int round = 0;
    // FILE_SHARE_READ alone blocks any open for writing; adding FILE_SHARE_WRITE lets that open
    // through, but without delete sharing a rename over the file is still refused.
    for (DWORD share : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
        SCOPED_TRACE(share);
        // Each round writes different content, so the check cannot pass on what the first round
        // left.
        const std::string data = "new " + std::to_string(++round);
        // The replacement must keep retrying for at least 1500 ms to succeed here.
        FileHolder scanner(path, share, std::chrono::milliseconds(1500));
        ASSERT_TRUE(scanner.holding());
        auto replaced = platform::replaceWholeFile(path, asBytes(data), 0755);
        ASSERT_TRUE(replaced.has_value()) << replaced.error().text;
        EXPECT_EQ(testing::fileText(path), data);
        EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"quillon-agent.exe"});
    }
}

// One that never lets go fails the replacement within the bound, with the
// step's usual error; the old file stays whole and the temporary goes.
TEST(PlatformFs, AReplacementGivesUpOnAFileHeldForGood) {
    ScratchFolder scratch("fs");
    const std::string path = scratch.file("quillon-agent.exe");
    ASSERT_TRUE(platform::replaceWholeFile(path, asBytes("old"), 0755).has_value());
    // Each share mode is paired with the step that must report the refusal: read-only sharing
    // stops the open, read-write sharing stops the rename.
    for (auto [share, refusal] : {std::pair{DWORD{FILE_SHARE_READ}, "open "},
                                  std::pair{DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}, "rename "}}) {
        SCOPED_TRACE(share);
        // Fifteen seconds is longer than the bound checked below, so the call has to give up on
        // its own rather than succeed after release.
        FileHolder scanner(path, share, std::chrono::seconds(15));
        ASSERT_TRUE(scanner.holding());
        const auto started = std::chrono::steady_clock::now();
        auto refused = platform::replaceWholeFile(path, asBytes("new"), 0755);
        // Elapsed time under 13 seconds shows that the retrying is bounded.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(13));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text.rfind(refusal + path + ": ", 0), 0u) << refused.error().text;
        EXPECT_EQ(testing::fileText(path), "old");
        EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{"quillon-agent.exe"});
    }
}
#endif

TEST(PlatformFs, FolderEntryNamesListEverythingButTheDots) {
    ScratchFolder scratch("fs");
    const std::string folder = scratch.file("listed");
    ASSERT_TRUE(platform::createDirectories(inFolder(folder, "sub")).has_value());
    ASSERT_TRUE(platform::replaceWholeFile(inFolder(folder, "a.txt"), asBytes("a"), 0644).has_value());
    // A non-ASCII name checks that names come back as the same byte string they were created with.
    ASSERT_TRUE(platform::replaceWholeFile(inFolder(folder, "Ação.exe"), asBytes("b"), 0644).has_value());
    auto names = platform::folderEntryNames(folder);
    ASSERT_TRUE(names.has_value()) << names.error().text;
    // Byte order puts "Ação.exe" first, because 'A' sorts below 'a'.
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"Ação.exe", "a.txt", "sub"}));

    // An empty folder yields an empty list, not an error.
    auto empty = platform::folderEntryNames(inFolder(folder, "sub"));
    ASSERT_TRUE(empty.has_value()) << empty.error().text;
    EXPECT_TRUE(empty->empty());

    const std::string missing = inFolder(folder, "missing");
    auto refused = platform::folderEntryNames(missing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text.rfind("list " + missing + ": ", 0), 0u) << refused.error().text;
}

TEST(PlatformFs, ARenameNeverReplacesAnEntryOfTheNewName) {
    ScratchFolder scratch("fs");
    const std::string from = scratch.file("a.exe"), to = scratch.file("a.exe.uninstalled-1");
    ASSERT_TRUE(platform::replaceWholeFile(from, asBytes("program"), 0755).has_value());
    // The destination does not exist yet, so the rename moves the file and its content.
    ASSERT_TRUE(platform::renameNoReplace(from, to).has_value());
    EXPECT_FALSE(platform::pathExists(from));
    EXPECT_EQ(testing::fileText(to), "program");

    ASSERT_TRUE(platform::replaceWholeFile(from, asBytes("newer"), 0755).has_value());
    // Now the destination exists, so the rename is refused and both files keep their own content.
    auto refused = platform::renameNoReplace(from, to);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text.rfind("rename " + from + ": ", 0), 0u) << refused.error().text;
    EXPECT_EQ(testing::fileText(from), "newer");
    EXPECT_EQ(testing::fileText(to), "program");

    const std::string folder = scratch.file("folder");
    ASSERT_TRUE(platform::createDirectories(folder).has_value());
    // An existing folder as destination is refused too, and a missing source fails without
    // creating the destination.
    EXPECT_FALSE(platform::renameNoReplace(from, folder).has_value());
    EXPECT_FALSE(platform::renameNoReplace(scratch.file("missing"), scratch.file("other")).has_value());
    EXPECT_FALSE(platform::pathExists(scratch.file("other")));
}

TEST(PlatformFs, FailuresNameTheOperationAndThePath) {
    ScratchFolder scratch("fs");
    std::string missing = scratch.file("missing.txt");
    auto read = platform::readWholeFile(missing);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text.rfind("open " + missing + ": ", 0), 0u) << read.error().text;
    // The text must run past the prefix, so the system's message follows it.
    EXPECT_GT(read.error().text.size(), ("open " + missing + ": ").size()) << "the system's message follows";

    auto removed = platform::removeFile(missing);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().text.rfind("remove " + missing + ": ", 0), 0u) << removed.error().text;
}

TEST(PlatformFs, PathsHoldingANulAreRefusedNotCutShort) {
    ScratchFolder scratch("fs");
    std::string cut = scratch.file("cut");
    // The string holds the bytes of cut, a NUL, then "rest"; an API taking C strings would see
    // only cut.
    std::string withNul = cut + std::string(1, '\0') + "rest";
    EXPECT_FALSE(platform::replaceWholeFile(withNul, asBytes("x"), 0644).has_value());
    EXPECT_FALSE(platform::openAppendShared(withNul).has_value());
    EXPECT_FALSE(platform::createDirectories(withNul).has_value());
    // None of the three calls that could create something may have made cut.
    EXPECT_FALSE(platform::pathExists(cut)) << "nothing may be made at the part before the NUL";
    // Now cut exists, so the calls below must neither find nor remove it through the NUL path.
    ASSERT_TRUE(platform::replaceWholeFile(cut, asBytes("x"), 0644).has_value());
    EXPECT_FALSE(platform::pathExists(withNul));
    EXPECT_FALSE(platform::readWholeFile(withNul).has_value());
    EXPECT_FALSE(platform::removeFile(withNul).has_value());
    EXPECT_TRUE(platform::pathExists(cut));
}

TEST(PlatformFs, OnlyARegularFileOrFolderItselfCountsAsAPlainOne) {
    ScratchFolder scratch("fs");
    const std::string file = scratch.file("file.exe"), folder = scratch.file("folder.exe");
    ASSERT_TRUE(platform::replaceWholeFile(file, asBytes("x"), 0644).has_value());
    ASSERT_TRUE(platform::createDirectories(folder).has_value());
    EXPECT_TRUE(platform::isPlainFile(file));
    EXPECT_FALSE(platform::isPlainFile(folder));
    EXPECT_FALSE(platform::isPlainFile(scratch.file("missing.exe")));
    // The trailing NUL makes the path invalid even though the part before it names a real file.
    EXPECT_FALSE(platform::isPlainFile(file + std::string(1, '\0')));
    EXPECT_TRUE(platform::isPlainFolder(folder));
    EXPECT_FALSE(platform::isPlainFolder(file));
    EXPECT_FALSE(platform::isPlainFolder(scratch.file("missing")));
    EXPECT_FALSE(platform::isPlainFolder(folder + std::string(1, '\0')));
#ifndef _WIN32
    // A link is not followed, whether to a file or to a folder.
    for (const std::string& target : {file, folder}) {
        const std::string link = target + ".link";
        // The link is made with std::filesystem inside the scratch folder, beside its target.
        std::filesystem::create_symlink(testing::hostFilesystemPath(target), testing::hostFilesystemPath(link));
        EXPECT_FALSE(platform::isPlainFile(link)) << link;
        EXPECT_FALSE(platform::isPlainFolder(link)) << link;
    }
#endif
}

TEST(PlatformFs, ARelativePathIsMadeFullAgainstTheCurrentFolderAndAFullOneOnlyNormalised) {
    const std::filesystem::path here = std::filesystem::current_path();
    // "." is dropped and "x\.." cancels out, leaving three parts under the current folder.
    auto full = platform::absolutePath("AppData\\Local\\.\\x\\..\\Quillon");
    ASSERT_TRUE(full.has_value()) << full.error().text;
    EXPECT_EQ(testing::hostFilesystemPath(*full), here / "AppData" / "Local" / "Quillon") << *full;

    ScratchFolder scratch("fs");
    // A full path is only normalised: "a\.." cancels, giving the scratch folder's "b".
    auto same = platform::absolutePath(scratch.path() + "\\a\\..\\b");
    ASSERT_TRUE(same.has_value()) << same.error().text;
    EXPECT_EQ(testing::hostFilesystemPath(*same), testing::hostFilesystemPath(scratch.file("b"))) << *same;

    EXPECT_FALSE(platform::absolutePath(std::string("a\0b", 3)).has_value());
}

TEST(PlatformFs, PathsCompareWithLetterCaseAside) {
    EXPECT_TRUE(platform::samePathIgnoringCase("C:\\Users\\Ana\\Quillon\\quillon-agent.exe",
                                               "c:\\users\\ANA\\quillon\\QUILLON-AGENT.EXE"));
    EXPECT_FALSE(platform::samePathIgnoringCase("C:\\Users\\Ana\\a.exe", "C:\\Users\\Ana\\b.exe"));
    EXPECT_FALSE(platform::samePathIgnoringCase("C:\\Users\\Ana\\a.exe", "C:\\Users\\Ana\\a.exe2"));
    // '[' is 0x5B and '{' is 0x7B, differing only by 0x20 just as 'A' and 'a' do, so setting that
    // bit alone would wrongly match them.
    EXPECT_FALSE(platform::samePathIgnoringCase("C:\\a[", "C:\\A{"));  // not folded by bit 0x20 alone
#ifdef _WIN32
    // On Windows, accented letters must fold as well.
    EXPECT_TRUE(platform::samePathIgnoringCase("C:\\Usuários\\João", "C:\\USUÁRIOS\\JOÃO"));
#endif
}

TEST(PlatformFs, AnAppendFileCanBeRemovedWhileItIsOpen) {
    // A user deletes the log while a host still writes to it.
    ScratchFolder scratch("fs");
    std::string path = scratch.file("quillon-agent.log");
    // The result holds an owning pointer to the writer; reset destroys it, closing the file before
    // pathExists is checked.
    auto log = platform::openAppendShared(path);
    ASSERT_TRUE(log.has_value()) << log.error().text;
    (*log)->write("before\n");
    // The file is removed while the writer still has it open, and the next write must neither fail
    // the test nor bring the file back.
    auto removed = platform::removeFile(path);
    ASSERT_TRUE(removed.has_value()) << removed.error().text;
    (*log)->write("after\n");  // lands nowhere, harmlessly
    log->reset();
    EXPECT_FALSE(platform::pathExists(path));

    // Opening again makes a new file, and only "new\n" lands in it, showing that neither earlier
    // write reached it.
    auto fresh = platform::openAppendShared(path);
    ASSERT_TRUE(fresh.has_value()) << fresh.error().text;
    (*fresh)->write("new\n");
    fresh->reset();
    EXPECT_EQ(testing::fileText(path), "new\n");
}

TEST(PlatformFs, TemporaryFolderDropsItsTrailingSeparatorExceptAtADriveRoot) {
    using Case = std::pair<std::optional<std::string>, std::string>;  // variable's value, folder
#ifdef _WIN32
    const char* variable = "TMP";
    // A drive root keeps its separator, since "C:" alone would mean the current folder on drive C.
    Case cases[] = {{"C:\\quillon-tmp-test\\", "C:\\quillon-tmp-test"}, {"C:\\", "C:\\"}};
#else
    const char* variable = "TMPDIR";
    // When TMPDIR is unset or empty, the folder falls back to /tmp.
    Case cases[] = {{"/var/tmp/quillon/", "/var/tmp/quillon"}, {std::nullopt, "/tmp"}, {"", "/tmp"}};
#endif
    for (const auto& [value, folder] : cases) {
        // Sets the variable through env for one pass of the loop, with nullopt standing for unset,
        // as the printed "<unset>" shows.
        testing::ScopedEnv env(variable, value);
        EXPECT_EQ(platform::tempDirectory(), folder) << value.value_or("<unset>");
    }
}

}  // namespace
}  // namespace quillon
