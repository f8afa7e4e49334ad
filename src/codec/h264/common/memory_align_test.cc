/*
 * Tests the aligned allocator through its public calls: accepted alignments, the byte count,
 * placement inside the malloc block, zero fill and refused sizes. One helper also reads the stored
 * raw address, which ties these tests to the header layout. Apart from the refused requests,
 * blocks are handed back before their allocator goes out of scope, since its destructor frees
 * nothing.
 */
#include "codec/h264/common/memory_align.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace PikeCommon {
namespace {

uintptr_t Address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The raw malloc address kept just before the block.
const uint8_t* RawStart(const void* block) {
  const uint8_t* raw = nullptr;
  // The address is copied out as bytes from the 8 bytes before the block.
  memcpy(&raw, static_cast<const uint8_t*>(block) - 8, sizeof(raw));
  return raw;
}

TEST(MemoryAlignTest, AcceptsPowersOfTwoFromSixteenOnly) {
  const struct {
    int32_t requested;
    uint32_t expected;
  } cases[] = {{0, 16},  {8, 16},  {-16, 16}, {16, 16}, {24, 16},   {32, 32},
               {48, 16}, {64, 64}, {80, 16},  {96, 16}, {128, 128}, {4096, 4096}};
  for (const auto& c : cases) {
    CMemoryAlign memory(c.requested);
    EXPECT_EQ(c.expected, memory.alignment()) << c.requested;
    void* block = memory.PikeMallocz(100, "block");
    ASSERT_NE(nullptr, block);
    EXPECT_EQ(0u, Address(block) % c.expected) << c.requested;
    memory.PikeFree(block, "block");
  }
}

TEST(MemoryAlignTest, CountsSizeAlignmentAndElevenPerBlock) {
  CMemoryAlign memory(16);
  void* block = memory.PikeMallocz(100, "block");
  // 100 + 16 + 11 = 127.
  EXPECT_EQ(127u, memory.PikeGetMemoryUsage());
  // A size of 0 still yields a real, aligned block, which costs 0 + 16 + 11 = 27 bytes and must be
  // freed.
  void* empty = memory.PikeMallocz(0, "empty");
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0u, Address(empty) % 16);
  EXPECT_EQ(127u + 27u, memory.PikeGetMemoryUsage());
  memory.PikeFree(block, "block");
  EXPECT_EQ(27u, memory.PikeGetMemoryUsage());
  memory.PikeFree(empty, "empty");
  memory.PikeFree(nullptr, "null");
  EXPECT_EQ(0u, memory.PikeGetMemoryUsage());
}

TEST(MemoryAlignTest, BlocksAreAlignedZeroedAndInsideTheirRegion) {
  for (int32_t alignment : {16, 32, 64, 128}) {
    CMemoryAlign memory(alignment);
    for (uint32_t size : {1u, 3u, 17u, 100u, 4097u}) {
      uint8_t* block = static_cast<uint8_t*>(memory.PikeMallocz(size, "block"));
      ASSERT_NE(nullptr, block);
      EXPECT_EQ(0u, Address(block) % alignment);
      const uint8_t* raw = RawStart(block);
      // At least the 12 header bytes fit between the raw start and the block.
      EXPECT_GE(block - raw, 12);
      // The block ends inside the raw region of size + alignment + 11 bytes.
      EXPECT_LE(block + size, raw + size + alignment + 11);
      EXPECT_EQ(std::vector<uint8_t>(size, 0), std::vector<uint8_t>(block, block + size));
      memset(block, 0xAB, size);  // the whole block is writable (ASan checks the bounds)
      memory.PikeFree(block, "block");
    }
  }
}

TEST(MemoryAlignTest, CountReturnsToItsStartAfterAnyOrder) {
  CMemoryAlign memory(64);
  std::mt19937 random(7);
  std::vector<void*> live;
  for (int step = 0; step < 500; ++step) {
    // Allocates about twice as often as it frees, and always when nothing is live, so the index
    // below has a range.
    if (live.empty() || random() % 3 != 0) {
      live.push_back(memory.PikeMalloc(random() % 2000, "block"));
      ASSERT_NE(nullptr, live.back());
    } else {
      // Freeing at a random index mixes the order of release; each block must subtract its own
      // stored size for the count to end at 0.
      const size_t index = random() % live.size();
      memory.PikeFree(live[index], "block");
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }
  for (void* block : live) memory.PikeFree(block, "block");
  EXPECT_EQ(0u, memory.PikeGetMemoryUsage());
}

TEST(MemoryAlignTest, RefusesRequestsBeyondThirtyOneBits) {
  CMemoryAlign memory(64);
  EXPECT_EQ(nullptr, memory.PikeMalloc(0x7FFFFFFFu, "huge"));
  // In 32 bits 0xFFFFFFFF + 64 + 11 would wrap to 74 and look like a small request.
  EXPECT_EQ(nullptr, memory.PikeMallocz(0xFFFFFFFFu, "huge"));
  // A refused request must leave the count alone.
  EXPECT_EQ(0u, memory.PikeGetMemoryUsage());
}

}  // namespace
}  // namespace PikeCommon
