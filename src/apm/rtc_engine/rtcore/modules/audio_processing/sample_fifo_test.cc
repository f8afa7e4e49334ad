/*
 * Checks the three sample stores through their public calls: the linear buffer, the ring and the
 * int32 buffer. Each test keeps one record and runs a chain of calls on it, so an expected value
 * depends on the calls before it and the order matters. The cases sit at the edges: reads of more
 * than is held, writes past the capacity and a ring write across the end of its array.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/sample_fifo.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace pelmor_apm {
namespace {

TEST(SampleBufferTest, AppendsTakesAndDropsWhatDoesNotFit) {
  // make_unique value-initializes the record, so count starts at 0 without a reset call.
  auto b = std::make_unique<SampleBuffer>();
  const int16_t in[] = {1, 2, 3, 4, 5};
  sample_buffer_append(b.get(), in, 5);
  int16_t out[8];
  // Fewer held than asked: nothing changes.
  EXPECT_EQ(0, sample_buffer_take_exact(b.get(), out, 6));
  EXPECT_EQ(5, b->count);
  EXPECT_EQ(1, sample_buffer_take_exact(b.get(), out, 2));
  EXPECT_EQ(1, out[0]);
  EXPECT_EQ(2, out[1]);
  EXPECT_EQ(3, b->count);
  // Three samples are left and five are asked for, so two zeros are written and the buffer ends
  // empty.
  EXPECT_EQ(2, sample_buffer_take_or_zero(b.get(), out, 5));
  const int16_t expected[] = {3, 4, 5, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], out[i]);
  EXPECT_EQ(0, b->count);

  // Ten samples more than the capacity go into an empty buffer; count must stop at 52810.
  std::vector<int16_t> big(kSampleFifoSize + 10, 7);
  sample_buffer_append(b.get(), big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(kSampleFifoSize, b->count);
}

TEST(SampleRingTest, ReadsWhatWasWrittenAcrossTheWrap) {
  auto r = std::make_unique<SampleRing>();
  sample_ring_reset(r.get());
  // Reset leaves the indices to the owner. Starting three slots before the end puts the five
  // samples in slots 52807 to 52809, then 0 and 1.
  r->read = r->write = kSampleFifoSize - 3;
  const int16_t in[] = {10, 20, 30, 40, 50};
  EXPECT_EQ(0, putinbuf_loop(r.get(), in, 5));
  EXPECT_EQ(5, sample_ring_available(r.get()));
  int16_t out[8];
  EXPECT_EQ(0, sample_ring_get_if_available(r.get(), out, 6));
  EXPECT_EQ(5, sample_ring_available(r.get()));
  EXPECT_EQ(1, sample_ring_get_if_available(r.get(), out, 2));
  EXPECT_EQ(10, out[0]);
  EXPECT_EQ(20, out[1]);
  // The short read returns zeros but must not consume the three held samples, which the next call
  // still expects.
  EXPECT_EQ(0, sample_ring_get_or_silence(r.get(), out, 4));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0, out[i]);
  EXPECT_EQ(2, sample_ring_get_or_zero(r.get(), out, 5));
  const int16_t expected[] = {30, 40, 50, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(expected[i], out[i]);
}

TEST(SampleRingTest, RefusesAWriteThatDoesNotFitAndKeepsItsContent) {
  auto r = std::make_unique<SampleRing>();
  sample_ring_reset(r.get());
  r->read = r->write = 7;
  std::vector<int16_t> in(kSampleFifoSize, 1);
  const int16_t marker = 5;
  ASSERT_EQ(0, putinbuf_loop(r.get(), &marker, 1));
  // With one sample held, 52809 more would make 52810, one over what the ring can hold; 52808
  // below fills it exactly.
  EXPECT_EQ(kSampleRingFull, putinbuf_loop(r.get(), in.data(), kSampleFifoSize - 1));
  EXPECT_EQ(kSampleRingFull, putinbuf_loop(r.get(), in.data(), -1));
  EXPECT_EQ(1, sample_ring_available(r.get()));
  EXPECT_EQ(0, putinbuf_loop(r.get(), in.data(), kSampleFifoSize - 2));
  EXPECT_EQ(kSampleFifoSize - 1, sample_ring_available(r.get()));
  EXPECT_EQ(kSampleRingFull, putinbuf_loop(r.get(), in.data(), 1));
  int16_t out = 0;
  EXPECT_EQ(0, sample_ring_get_or_zero(r.get(), &out, 1));
  EXPECT_EQ(marker, out);
  EXPECT_EQ(kSampleFifoSize - 2, sample_ring_available(r.get()));
}

TEST(IntBufferTest, AppendsUpToItsSizeAndDropsFromTheFront) {
  IntBuffer b{};
  std::vector<int32_t> in(600);
  for (int i = 0; i < 600; ++i) in[i] = i;
  int_buffer_append(&b, in.data(), 600);
  EXPECT_EQ(kIntBufferSize, b.count);
  // Dropping 498 of 500 moves the last two values to the front.
  int_buffer_drop_front(&b, 498);
  EXPECT_EQ(2, b.count);
  EXPECT_EQ(498, b.data[0]);
  EXPECT_EQ(499, b.data[1]);
  int_buffer_drop_front(&b, 5);
  EXPECT_EQ(0, b.count);
}

}  // namespace
}  // namespace pelmor_apm
