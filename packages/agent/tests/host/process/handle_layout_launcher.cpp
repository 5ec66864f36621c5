// Starts a program with its standard handles laid out as some launchers lay
// them out, hands it the bytes of this program's standard input and writes
// what comes back on its reply channel to this program's standard output.
// A Windows test program for the Wine lanes, never part of the product.
//
//   quillon_handle_layout_launcher <layout> <frames> <program>
//
// Layouts:
//   duplex      one duplex named-pipe handle as standard input and output,
//               standard error the null device
//   duplex-all  that one handle as standard input, output and error
//   error-same  standard input and output pipes of their own, standard error
//               the very handle of standard output
//   error-copy  the same, standard error a duplicate of that handle
//
// A duplex pipe cannot be ended for the requests alone: the launcher reads
// until <frames> whole reply frames have come (or 20 s have passed) and only
// then closes its end. Separate pipes: the request pipe is closed once
// written, and the replies are read until no process holds the reply pipe
// any more (or 60 s have passed).
//
// Exit status: the program's; 2 for a usage error, 1 when the program cannot
// be started or does not end in time.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Layout {
    bool duplex = false;
    bool errorOnPipe = false;  // standard error on the reply pipe
    bool errorCopied = false;  // as a handle of its own
};

bool layoutNamed(const char* name, Layout& layout) {
    const std::string text = name;
    if (text == "duplex") layout = {true, false, false};
    else if (text == "duplex-all") layout = {true, true, false};
    else if (text == "error-same") layout = {false, true, false};
    else if (text == "error-copy") layout = {false, true, true};
    else return false;
    return true;
}

std::string readAll(HANDLE from) {
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

bool writeAll(HANDLE to, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        if (!WriteFile(to, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote, nullptr) || !wrote)
            return false;
        done += wrote;
    }
    return true;
}

// How many whole length-prefixed frames `bytes` begins with.
std::size_t wholeFrames(const std::string& bytes) {
    std::size_t count = 0, at = 0;
    while (bytes.size() - at >= 4) {
        std::uint32_t length = 0;
        std::memcpy(&length, bytes.data() + at, 4);
        if (bytes.size() - at - 4 < length) break;
        at += 4 + std::size_t{length};
        ++count;
    }
    return count;
}

// Reads what arrives on `reader` until it ends, `frames` whole frames have
// come (0: no such limit) or `timeoutMs` has passed; tells whether it ended.
bool readReplies(HANDLE reader, std::size_t frames, DWORD timeoutMs, std::string& replies) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (GetTickCount64() < deadline) {
        if (frames && wholeFrames(replies) >= frames) return false;
        DWORD available = 0;
        if (!PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr)) return true;
        if (available == 0) {
            Sleep(10);
            continue;
        }
        char buffer[65536];
        DWORD got = 0;
        if (!ReadFile(reader, buffer, available < sizeof buffer ? available : sizeof buffer, &got, nullptr))
            return true;
        replies.append(buffer, got);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    Layout layout;
    if (argc != 4 || !layoutNamed(argv[1], layout)) {
        std::fprintf(stderr, "usage: %s duplex|duplex-all|error-same|error-copy <frames> <program>\n", argv[0]);
        return 2;
    }
    const std::size_t frames = std::strtoul(argv[2], nullptr, 10);
    // The program inherits nothing of ours but the handles laid out for it.
    const DWORD standard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD which : standard) SetHandleInformation(GetStdHandle(which), HANDLE_FLAG_INHERIT, 0);
    const std::string requests = readAll(GetStdHandle(STD_INPUT_HANDLE));

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE writer = nullptr, reader = nullptr;  // our ends
    HANDLE handedOver[3] = {};                  // the program's ends, closed here once it has them
    if (layout.duplex) {
        const std::string name = "\\\\.\\pipe\\quillon-layout-" + std::to_string(GetCurrentProcessId());
        writer = reader = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                           65536, 0, nullptr);
        HANDLE client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING, 0,
                                    nullptr);
        HANDLE null = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, 0, nullptr);
        if (writer == INVALID_HANDLE_VALUE || client == INVALID_HANDLE_VALUE || null == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "launcher: the duplex pipe could not be made (%lu)\n", GetLastError());
            return 1;
        }
        startup.hStdInput = startup.hStdOutput = client;
        startup.hStdError = layout.errorOnPipe ? client : null;
        handedOver[0] = client;
        handedOver[1] = null;
    } else {
        HANDLE requestEnd = nullptr, replyEnd = nullptr;
        if (!CreatePipe(&requestEnd, &writer, &inheritable, 0) || !CreatePipe(&reader, &replyEnd, &inheritable, 0)) {
            std::fprintf(stderr, "launcher: the pipes could not be made (%lu)\n", GetLastError());
            return 1;
        }
        SetHandleInformation(writer, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
        HANDLE error = replyEnd;
        if (layout.errorCopied &&
            !DuplicateHandle(GetCurrentProcess(), replyEnd, GetCurrentProcess(), &error, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            std::fprintf(stderr, "launcher: the reply pipe could not be copied (%lu)\n", GetLastError());
            return 1;
        }
        startup.hStdInput = requestEnd;
        startup.hStdOutput = replyEnd;
        startup.hStdError = error;
        handedOver[0] = requestEnd;
        handedOver[1] = replyEnd;
        if (error != replyEnd) handedOver[2] = error;
    }

    std::string command = std::string("\"") + argv[3] + "\"";
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        std::fprintf(stderr, "launcher: %s could not be started (%lu)\n", argv[3], GetLastError());
        return 1;
    }
    CloseHandle(started.hThread);
    for (HANDLE h : handedOver)
        if (h) CloseHandle(h);

    if (!writeAll(writer, requests)) std::fprintf(stderr, "launcher: the requests could not be written\n");
    if (!layout.duplex) CloseHandle(writer);
    std::string replies;
    const bool ended = readReplies(reader, layout.duplex ? frames : 0, layout.duplex ? 20000 : 60000, replies);
    if (!layout.duplex && !ended) std::fprintf(stderr, "launcher: the reply pipe was still held after 60 s\n");
    CloseHandle(reader);  // a duplex pipe: the program reads the end of its requests now

    DWORD status = 1;
    if (WaitForSingleObject(started.hProcess, 30000) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(started.hProcess, &status)) {
        std::fprintf(stderr, "launcher: the program did not end\n");
        TerminateProcess(started.hProcess, 1);
        status = 1;
    }
    CloseHandle(started.hProcess);
    writeAll(GetStdHandle(STD_OUTPUT_HANDLE), replies);
    return static_cast<int>(status);
}
