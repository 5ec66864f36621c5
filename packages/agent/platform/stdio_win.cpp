#include "platform/stdio.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <string>

#include "platform/utf16_win.h"

namespace quillon::platform {
namespace {

// The std handles are used with ReadFile/WriteFile directly, below the C
// runtime, so no newline translation can ever touch a frame.

constexpr DWORD kMaxTransfer = 1u << 30;  // one ReadFile/WriteFile at most

// The handles reserveStandardStreamsForFrames set aside for the frames; until
// then (null) the frames use the standard handles as they stand.
HANDLE frameInput = nullptr;
HANDLE frameOutput = nullptr;

HANDLE frameHandle(HANDLE reserved, DWORD which) { return reserved ? reserved : GetStdHandle(which); }

class HandleInput final : public InputStream {
public:
    Result<std::size_t> read(std::uint8_t* buffer, std::size_t size) override {
        HANDLE h = frameHandle(frameInput, STD_INPUT_HANDLE);
        DWORD want = size > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(size);
        DWORD got = 0;
        if (!ReadFile(h, buffer, want, &got, nullptr)) {
            DWORD err = GetLastError();
            // The browser closing its end of the pipe is the end of the stream.
            if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return std::size_t{0};
            // A message-mode pipe reports a message longer than the buffer
            // this way; the bytes read are good and the rest follows.
            if (err == ERROR_MORE_DATA) return static_cast<std::size_t>(got);
            return fail("read: " + win32Message(err));
        }
        return static_cast<std::size_t>(got);
    }
};

class HandleOutput final : public OutputStream {
public:
    Status write(const std::uint8_t* data, std::size_t size) override {
        HANDLE h = frameHandle(frameOutput, STD_OUTPUT_HANDLE);
        while (size > 0) {
            DWORD chunk = size > kMaxTransfer ? kMaxTransfer : static_cast<DWORD>(size);
            DWORD done = 0;
            if (!WriteFile(h, data, chunk, &done, nullptr)) return fail("write: " + win32Message(GetLastError()));
            if (done == 0) return fail("write: no progress");
            data += done;
            size -= done;
        }
        return {};
    }
};

bool usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

// A copy of `original` for the frames alone, which no child inherits; null
// when it cannot be made.
HANDLE privateCopy(HANDLE original) {
    HANDLE kept = nullptr;
    if (!usable(original) ||
        !DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &kept, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return kept;
}

// Whether two handles name one object: the same value, or (Windows 10 and
// later) two handles to it. CompareObjectHandles is taken from kernelbase,
// already loaded in every process, so the exe imports nothing more.
bool sameObject(HANDLE a, HANDLE b) {
    if (a == b) return true;
    using CompareFn = BOOL(WINAPI*)(HANDLE, HANDLE);
    static const CompareFn compare = [] {
        HMODULE kernelbase = GetModuleHandleW(L"kernelbase.dll");
        return kernelbase ? reinterpret_cast<CompareFn>(
                                reinterpret_cast<void*>(GetProcAddress(kernelbase, "CompareObjectHandles")))
                          : nullptr;
    }();
    return compare && usable(a) && usable(b) && compare(a, b);
}

// A standard stream as both the system and msvcrt hold it.
struct StandardSlot {
    DWORD which;
    int fd;
    int nullFlags;
};
constexpr StandardSlot kSlots[] = {
    {STD_INPUT_HANDLE, 0, _O_RDONLY}, {STD_OUTPUT_HANDLE, 1, _O_WRONLY}, {STD_ERROR_HANDLE, 2, _O_WRONLY}};

constexpr DWORD kProtect = HANDLE_FLAG_PROTECT_FROM_CLOSE;

HANDLE descriptorHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool heldByASlot(HANDLE h) {
    for (const StandardSlot& slot : kSlots)
        if (GetStdHandle(slot.which) == h || descriptorHandle(slot.fd) == h) return true;
    return false;
}

// Points the chosen slots at the null device, for the system and for msvcrt.
// msvcrt's _dup2 closes the handle the descriptor held, sparing it only when
// descriptors 1 and 2 share it: a handle that descriptor 0 shares with
// descriptor 1, or descriptor 1 with a standard handle kept as it is, would
// be closed under a slot still using it, and its value could then name the
// next object opened, such as the log. So the handles the slots held are
// protected from closing while the descriptors are replaced; afterwards each
// one msvcrt would have closed is closed once, unless a slot still holds it.
// (msvcrt's close of a protected handle just fails; Windows raises an
// exception for it only under a debugger.) What stays open reaches no child.
void pointAtNullDevice(const bool replace[3]) {
    // The handles the replaced slots held: the system's, then msvcrt's.
    HANDLE held[6] = {};
    HANDLE* const runtimeHeld = held + 3;
    for (int i = 0; i < 3; ++i) {
        if (!replace[i]) continue;
        held[i] = GetStdHandle(kSlots[i].which);
        runtimeHeld[i] = descriptorHandle(kSlots[i].fd);
    }
    for (HANDLE h : held)
        if (usable(h)) SetHandleInformation(h, HANDLE_FLAG_INHERIT | kProtect, kProtect);
    for (int i = 0; i < 3; ++i) {
        if (!replace[i]) continue;
        const int null = _open("NUL", kSlots[i].nullFlags | _O_BINARY);
        if (null < 0) continue;
        // In a console program msvcrt sets the standard handle as it
        // replaces descriptors 0 to 2; set it here all the same.
        if (_dup2(null, kSlots[i].fd) == 0) SetStdHandle(kSlots[i].which, descriptorHandle(kSlots[i].fd));
        _close(null);
    }
    for (HANDLE h : held)
        if (usable(h)) SetHandleInformation(h, kProtect, 0);
    for (int i = 0; i < 3; ++i) {
        const HANDLE h = runtimeHeld[i];
        const bool closedAlready = std::find(runtimeHeld, runtimeHeld + i, h) != runtimeHeld + i;
        if (usable(h) && !closedAlready && !heldByASlot(h)) CloseHandle(h);
    }
}

}  // namespace

StdinKind queryStdinKind() {
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return StdinKind::Missing;
    SetLastError(NO_ERROR);
    DWORD type = GetFileType(h);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return StdinKind::Missing;
    if (type == FILE_TYPE_CHAR) return StdinKind::CharDevice;
    if (type == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(h, &info)) return StdinKind::Missing;
    }
    return StdinKind::Other;
}

InputStream& standardInput() {
    static HandleInput in;
    return in;
}

OutputStream& standardOutput() {
    static HandleOutput out;
    return out;
}

void reserveStandardStreamsForFrames() {
    // Both copies are made before any slot is replaced: one handle may serve
    // as standard input and output.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    frameInput = privateCopy(input);
    frameOutput = privateCopy(output);
    // A module's line on standard error must not reach the replies, nor a
    // child the module starts hold them open: standard error on the reply
    // channel goes to the null device too.
    const bool errorOnReplies = usable(output) && (sameObject(GetStdHandle(STD_ERROR_HANDLE), output) ||
                                                   sameObject(descriptorHandle(2), output));
    const bool replace[3] = {frameInput != nullptr, frameOutput != nullptr, errorOnReplies};
    pointAtNullDevice(replace);
}

}  // namespace quillon::platform
