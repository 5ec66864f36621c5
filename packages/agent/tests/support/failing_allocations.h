// Makes the test binary's operator new fail on demand, to drive code through
// the allocation failures it must survive. Only allocations through operator
// new of this binary count (not malloc, not other modules' own allocators).
#pragma once

#include <functional>

namespace quillon::testing {

// While alive, the `nth` allocation from its construction on (1: the next
// one) throws std::bad_alloc; with `forGood`, so does every one after it.
class FailingAllocations {
public:
    explicit FailingAllocations(long nth, bool forGood = false);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // Whether an allocation has been made to fail.
    bool reached() const;
};

// Runs `action` with its `nth` allocation failing; the std::bad_alloc that
// leaves it is caught. Whether the action made that many allocations.
bool runWithFailingAllocation(long nth, const std::function<void()>& action);

}  // namespace quillon::testing
