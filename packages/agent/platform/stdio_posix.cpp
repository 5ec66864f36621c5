#include "platform/stdio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace quillon::platform {
namespace {

// Where the frames are read and written: descriptors 0 and 1 until
// reserveStandardStreamsForFrames sets them aside.
int frameInput = STDIN_FILENO;
int frameOutput = STDOUT_FILENO;

Error systemError(const char* operation, int err) {
    return newError(std::string(operation) + ": " + std::strerror(err));
}

class FrameInput final : public InputStream {
public:
    Result<std::size_t> read(std::uint8_t* buffer, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(frameInput, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            return fail(systemError("read", errno));
        }
    }
};

class FrameOutput final : public OutputStream {
public:
    Status write(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            ssize_t n = ::write(frameOutput, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail(systemError("write", errno));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }
};

// A close-on-exec copy of `fd` above the standard numbers; -1 when it
// cannot be made.
int privateCopy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// Points `fd` at the null device; false when it stays where it is.
bool pointAtNullDevice(int fd, int nullFlags) {
    const int null = ::open("/dev/null", nullFlags | O_CLOEXEC);
    if (null < 0) return false;
    const bool replaced = ::dup2(null, fd) >= 0;
    ::close(null);
    return replaced;
}

// The frames' copy of `fd`, and the null device in its place; `fd` itself
// when either step fails.
int setAside(int fd, int kept, int nullFlags) {
    if (kept < 0) return fd;
    if (!pointAtNullDevice(fd, nullFlags)) {
        ::close(kept);
        return fd;
    }
    return kept;
}

bool sameFile(int a, int b) {
    struct stat first, second;
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace

StdinKind queryStdinKind() {
    struct stat st;
    if (::fstat(STDIN_FILENO, &st) != 0) return StdinKind::Missing;
    return S_ISCHR(st.st_mode) ? StdinKind::CharDevice : StdinKind::Other;
}

InputStream& standardInput() {
    static FrameInput in;
    return in;
}

OutputStream& standardOutput() {
    static FrameOutput out = [] {
        // A browser that closed its end must make writes fail, not kill us.
        std::signal(SIGPIPE, SIG_IGN);
        return FrameOutput();
    }();
    return out;
}

void reserveStandardStreamsForFrames() {
    // Both copies are made before any descriptor is replaced, and whether
    // standard error shares the reply channel is asked while it still can be.
    const int input = privateCopy(STDIN_FILENO);
    const int output = privateCopy(STDOUT_FILENO);
    const bool errorOnReplies = sameFile(STDERR_FILENO, STDOUT_FILENO);
    frameInput = setAside(STDIN_FILENO, input, O_RDONLY);
    frameOutput = setAside(STDOUT_FILENO, output, O_WRONLY);
    if (errorOnReplies) pointAtNullDevice(STDERR_FILENO, O_WRONLY);
}

}  // namespace quillon::platform
