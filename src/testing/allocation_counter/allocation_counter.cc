/*
 * Each wrapper adds one to a shared counter and forwards its arguments unchanged, so a test can
 * compare the count before and after a stretch of code.
 */
#include "testing/allocation_counter/allocation_counter.h"

#include <atomic>
#include <cstddef>

// With --wrap, calls to these functions land in the __wrap_ versions; __real_ reaches the
// original.
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t size);
// The mangled name of plain operator new(unsigned long); the array, nothrow and aligned forms have
// other symbols.
void* __real__Znwm(size_t size);
}

namespace {
std::atomic<int> g_allocations{0};
}  // namespace

extern "C" {
void* __wrap_malloc(size_t size) {
  // Relaxed order suffices, as the counter guards no other memory.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_malloc(size);
}
void* __wrap_calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_realloc(p, size);
}
void* __wrap__Znwm(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real__Znwm(size);
}
}

namespace morvo_testing {

int AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }

}  // namespace morvo_testing
