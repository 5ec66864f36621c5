// What the system reports of the memory behind a buffer the agent reserved
// from the address space (not the heap).
#pragma once

#include <cstddef>

namespace quillon::testing {

// The system's page, the unit in which such memory is made usable.
inline constexpr std::size_t kPageBytes = 4096;

// The bytes from `start` to the end of the readable and writable pages that
// hold it; 0 when it lies in none.
std::size_t writableBytesFrom(const void* start);

}  // namespace quillon::testing
