// Counts malloc, calloc, realloc and operator new calls of a test executable, so a test can
// check that steady-state processing allocates nothing. The executable must be linked with
// the linker's --wrap for those four functions: morvo_count_allocations(<test target>) in
// cmake/morvo.cmake does it and links this library.
#ifndef TESTING_ALLOCATION_COUNTER_ALLOCATION_COUNTER_H_
#define TESTING_ALLOCATION_COUNTER_ALLOCATION_COUNTER_H_

namespace morvo_testing {

// Allocations made so far by any thread of the process.
int AllocationCount();

}  // namespace morvo_testing

#endif  // TESTING_ALLOCATION_COUNTER_ALLOCATION_COUNTER_H_
