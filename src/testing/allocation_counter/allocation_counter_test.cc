#include "testing/allocation_counter/allocation_counter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace morvo_testing {
namespace {

TEST(AllocationCounterTest, CountsEachWayOfAllocating) {
  const int before = AllocationCount();
  void* a = std::malloc(16);
  void* b = std::calloc(2, 8);
  b = std::realloc(b, 64);
  auto c = std::make_unique<int>(5);
  // Keep the compiler from removing allocations whose memory is never used.
  asm volatile("" : : "r"(a), "r"(b), "r"(c.get()) : "memory");
  std::free(a);
  std::free(b);
  EXPECT_GE(AllocationCount() - before, 4);
  const int settled = AllocationCount();
  EXPECT_EQ(AllocationCount(), settled);  // reading allocates nothing
}

}  // namespace
}  // namespace morvo_testing
