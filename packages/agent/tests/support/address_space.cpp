/*
 * Measures how many bytes from an address onward lie in committed read-write memory. On Windows,
 * VirtualQuery describes the region of like pages that holds the address; elsewhere,
 * /proc/self/maps is scanned for the mapping that holds it. The answer runs to that region's end,
 * or is 0.
 */
#include "support/address_space.h"

#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdio>
#endif

namespace quillon::testing {

#ifdef _WIN32

std::size_t writableBytesFrom(const void* start) {
    MEMORY_BASIC_INFORMATION info{};
    if (!::VirtualQuery(start, &info, sizeof info) || info.State != MEM_COMMIT || info.Protect != PAGE_READWRITE)
        return 0;
    // The region starts at or before `start`; for example, base 0x1000 and start 0x1800 take 0x800
    // off RegionSize.
    auto offset = static_cast<std::size_t>(static_cast<const char*>(start) - static_cast<const char*>(info.BaseAddress));
    return info.RegionSize - offset;
}

#else

// From the process's map of its own memory: one line a mapping,
// "low-high perms ...", its pages alike in their protection.
std::size_t writableBytesFrom(const void* start) {
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    std::FILE* maps = std::fopen("/proc/self/maps", "r");
    if (!maps) return 0;
    std::size_t bytes = 0;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long low = 0, high = 0;
        char perms[5] = {};
        if (std::sscanf(line, "%lx-%lx %4s", &low, &high, perms) != 3 || at < low || at >= high) continue;
        if (perms[0] == 'r' && perms[1] == 'w') bytes = high - at;
        break;
    }
    std::fclose(maps);
    return bytes;
}

#endif

}  // namespace quillon::testing
