/*
 * Reads the process's own argument vector from /proc/self/cmdline and returns every argument but
 * the program's name.
 */
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/args.h"

namespace quillon::platform {

Result<std::vector<std::string>> programArguments() {
    // The kernel keeps the argument vector as NUL-terminated texts.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return fail(std::string("open /proc/self/cmdline: ") + std::strerror(errno));
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail("read /proc/self/cmdline: failed");
    std::vector<std::string> arguments;
    // Each argument ends in a NUL, so "a\0b\0" gives "a" and "b"; start lands exactly on the size
    // after the last one, adding no empty argument.
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        arguments.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!arguments.empty()) arguments.erase(arguments.begin());
    return arguments;
}

}  // namespace quillon::platform
