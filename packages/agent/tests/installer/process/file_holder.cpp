// A stand-in for a real-time file scanner, for the installer's tests under
// Wine: it opens files as a scanner does, for reading, sharing reading and
// writing but never deletion, and keeps them open for a while.
//
//   file_holder hold <file> <ms>                  holds the file for <ms>
//   file_holder watch <folder> <ms> <for-ms>      for <for-ms>, holds each
//       file that appears in the folder (or is put there under a name
//       already seen) for <ms> from the moment it shows
//
// It writes "ready" and a line end to standard output once it holds the file
// or watches the folder, and ends with status 0; status 2 when it cannot.
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

void say(const char* text) {
    DWORD done = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &done, nullptr);
}

HANDLE openAsAScannerDoes(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

int hold(const std::wstring& path, DWORD ms) {
    HANDLE h = openAsAScannerDoes(path);
    if (h == INVALID_HANDLE_VALUE) {
        say("cannot open the file\n");
        return 2;
    }
    say("ready\n");
    Sleep(ms);
    CloseHandle(h);
    return 0;
}

// A file as seen in the folder: a new one under the same name (a file
// renamed over it) has another creation or write time.
std::wstring identityOf(const WIN32_FIND_DATAW& found) {
    wchar_t times[80];
    std::swprintf(times, 80, L"|%lu.%lu|%lu.%lu", found.ftCreationTime.dwHighDateTime,
                  found.ftCreationTime.dwLowDateTime, found.ftLastWriteTime.dwHighDateTime,
                  found.ftLastWriteTime.dwLowDateTime);
    return found.cFileName + std::wstring(times);
}

// The files in the folder now, by identity.
std::vector<std::pair<std::wstring, std::wstring>> filesIn(const std::wstring& folder) {
    std::vector<std::pair<std::wstring, std::wstring>> files;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            files.emplace_back(identityOf(found), folder + L"\\" + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
}

int watch(const std::wstring& folder, DWORD ms, DWORD forMs) {
    std::map<std::wstring, bool> seen;  // identity -> still to be opened
    for (const auto& [identity, path] : filesIn(folder)) seen[identity] = false;  // there before: not new
    struct Held {
        HANDLE handle;
        ULONGLONG until;
    };
    std::vector<Held> held;
    say("ready\n");
    const ULONGLONG end = GetTickCount64() + forMs;
    while (GetTickCount64() < end) {
        for (const auto& [identity, path] : filesIn(folder)) {
            auto [entry, added] = seen.try_emplace(identity, true);
            if (!entry->second) continue;
            // One its writer does not share yet is tried again on the next look.
            HANDLE h = openAsAScannerDoes(path);
            if (h == INVALID_HANDLE_VALUE) continue;
            held.push_back({h, GetTickCount64() + ms});
            entry->second = false;
        }
        const ULONGLONG now = GetTickCount64();
        for (auto it = held.begin(); it != held.end();) {
            if (now < it->until) {
                ++it;
                continue;
            }
            CloseHandle(it->handle);
            it = held.erase(it);
        }
        Sleep(1);
    }
    for (const Held& h : held) CloseHandle(h.handle);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == L"hold") return hold(args[1], std::wcstoul(args[2].c_str(), nullptr, 10));
    if (args.size() == 4 && args[0] == L"watch")
        return watch(args[1], std::wcstoul(args[2].c_str(), nullptr, 10), std::wcstoul(args[3].c_str(), nullptr, 10));
    say("usage: file_holder hold <file> <ms> | watch <folder> <ms> <for-ms>\n");
    return 2;
}
