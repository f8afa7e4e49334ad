/*
 * Runs the ring through its edge cases with buffers of 3 to 8 elements: refused sizes, wrapping,
 * reads without a copy, clamped moves and null arguments. Several tests look at read_pos, rw_wrap
 * and data directly, so they depend on the layout of the struct as well as on its functions.
 */
#include "common/audio/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(RingBufferTest, CreateRefusesZeroSizes) {
  EXPECT_EQ(RingBuffer_Create(0, 2), nullptr);
  EXPECT_EQ(RingBuffer_Create(4, 0), nullptr);
  // SIZE_MAX elements of 2 bytes would overflow the byte count, so this is refused before any
  // allocation.
  EXPECT_EQ(RingBuffer_Create(SIZE_MAX, 2), nullptr);
  RingBuffer_Free(nullptr);
}

TEST(RingBufferTest, WrapsAndReadsInWriteOrder) {
  RingBuffer* rb = RingBuffer_Create(4, sizeof(int16_t));
  ASSERT_NE(rb, nullptr);
  const int16_t first[3] = {1, 2, 3};
  const int16_t second[3] = {4, 5, 6};
  int16_t out[4] = {0};
  EXPECT_EQ(RingBuffer_Write(rb, first, 3), 3u);
  EXPECT_EQ(RingBuffer_Read(rb, nullptr, out, 2), 2u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  // One element is unread and write_pos is 3, so 4 goes to the last slot and 5 and 6 to the first
  // two. Both positions are then 2 with rw_wrap 1, which means full.
  EXPECT_EQ(RingBuffer_Write(rb, second, 3), 3u);  // only 3 fit; wraps
  EXPECT_EQ(rb->rw_wrap, 1);
  EXPECT_EQ(RingBuffer_AvailableRead(rb), 4u);
  EXPECT_EQ(RingBuffer_AvailableWrite(rb), 0u);
  void* ptr = nullptr;
  EXPECT_EQ(RingBuffer_Read(rb, &ptr, out, 4), 4u);  // two pieces, copied
  EXPECT_EQ(ptr, out);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(out[2], 5);
  EXPECT_EQ(out[3], 6);
  EXPECT_EQ(RingBuffer_AvailableRead(rb), 0u);
  RingBuffer_Free(rb);
}

TEST(RingBufferTest, ReadInOnePieceHandsOutInternalPointer) {
  RingBuffer* rb = RingBuffer_Create(8, sizeof(int16_t));
  const int16_t in[3] = {7, 8, 9};
  RingBuffer_Write(rb, in, 3);
  int16_t out[3] = {0};
  void* ptr = nullptr;
  EXPECT_EQ(RingBuffer_Read(rb, &ptr, out, 2), 2u);
  // Nothing had been read yet, so the run starts at the very beginning of the block.
  EXPECT_EQ(ptr, rb->data);
  EXPECT_EQ(static_cast<int16_t*>(ptr)[1], 8);
  EXPECT_EQ(out[0], 0);  // nothing copied
  // An element is still waiting, but a null destination makes the read return 0.
  EXPECT_EQ(RingBuffer_Read(rb, nullptr, nullptr, 1), 0u);
  RingBuffer_Free(rb);
}

TEST(RingBufferTest, MoveReadPtrClampsToFreeAndReadable) {
  RingBuffer* rb = RingBuffer_Create(4, sizeof(int16_t));
  const int16_t in[3] = {1, 2, 3};
  RingBuffer_Write(rb, in, 3);
  // From read_pos 0 a step back of one lands on index 3 and sets the wrap flag; the free slot
  // there now counts as readable.
  EXPECT_EQ(RingBuffer_MoveReadPtr(rb, -10), -1);  // one free element
  EXPECT_EQ(rb->read_pos, 3u);
  EXPECT_EQ(rb->rw_wrap, 1);
  EXPECT_EQ(RingBuffer_AvailableRead(rb), 4u);
  EXPECT_EQ(RingBuffer_MoveReadPtr(rb, 10), 4);
  EXPECT_EQ(rb->rw_wrap, 0);
  EXPECT_EQ(RingBuffer_AvailableRead(rb), 0u);
  EXPECT_EQ(RingBuffer_MoveReadPtr(nullptr, 1), 0);
  EXPECT_EQ(RingBuffer_AvailableRead(nullptr), 0u);
  EXPECT_EQ(RingBuffer_Write(nullptr, in, 1), 0u);
  RingBuffer_Free(rb);
}

TEST(RingBufferTest, ModuleNamesShareTheImplementation) {
  RingBuffer* rb = RtCore_CreateBuffer(3, sizeof(float));
  const float in[2] = {1.5f, 2.5f};
  EXPECT_EQ(RtCore_WriteBuffer(rb, in, 2), 2u);
  EXPECT_EQ(RtCore_available_read(rb), 2u);
  EXPECT_EQ(RtCore_available_write(rb), 1u);
  // Init drops the two unread floats.
  RtCore_InitBuffer(rb);
  EXPECT_EQ(RtCore_available_read(rb), 0u);
  RtCore_FreeBuffer(rb);
}

}  // namespace
