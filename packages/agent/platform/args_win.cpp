#include <windows.h>

#include "common/wide_text.h"
#include "platform/args.h"

namespace {

struct MsvcrtStartupInfo {
    int newMode;
};

}  // namespace

// msvcrt's own splitter, which the start-up code calls in its narrow form for
// main: the wide form keeps every character the user typed.
extern "C" __declspec(dllimport) int __cdecl __wgetmainargs(int* count, wchar_t*** arguments,
                                                             wchar_t*** environment, int expandWildcards,
                                                             MsvcrtStartupInfo* startup);

namespace quillon::platform {

// Not CommandLineToArgvW: shell32 does not load where the desktop heap or a
// window station is missing, which is where unattended uninstalls run, and an
// uninstall read as no arguments at all would install instead.
Result<std::vector<std::string>> programArguments() {
    int count = 0;
    wchar_t** argv = nullptr;
    wchar_t** environment = nullptr;
    MsvcrtStartupInfo startup{0};  // the start-up's own new-handler mode
    if (__wgetmainargs(&count, &argv, &environment, 0, &startup) < 0 || !argv || count < 0)
        return fail("__wgetmainargs: the command line could not be split");
    std::vector<std::string> arguments;
    for (int i = 1; i < count && argv[i]; ++i)
        arguments.push_back(utf16ToUtf8(reinterpret_cast<const char16_t*>(argv[i])));
    return arguments;
}

}  // namespace quillon::platform
