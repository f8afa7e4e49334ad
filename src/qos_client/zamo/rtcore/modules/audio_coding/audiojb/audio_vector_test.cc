/*
 * Tests the ring buffer mainly with content laid across the end of its array, where index
 * arithmetic matters most, and then the multi-channel container. Contents flattens a channel
 * through CopyTo so that results compare as plain lists, and Ramp supplies rising values that
 * reveal a wrong order. The stereo inputs carry the negated left value on the right, so swapped
 * channels would show.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_vector.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"

namespace rtcore_qos {
namespace {

std::vector<int16_t> Contents(const AudioVector& v) {
  std::vector<int16_t> out(v.Size());
  v.CopyTo(out.size(), 0, out.data());
  return out;
}

std::vector<int16_t> Ramp(int16_t first, size_t length) {
  std::vector<int16_t> out(length);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// A vector whose content wraps around the end of its ring: capacity 11, begin at cell 6.
void MakeWrapped(AudioVector* v, const std::vector<int16_t>& content) {
  // Pushing and popping six samples leaves begin and end both at cell 6. Content then fills cells
  // 6 to 10 and continues in cell 0 from its sixth sample; up to ten samples fit without growth.
  v->PushBack(Ramp(0, 6).data(), 6);
  v->PopFront(6);
  v->PushBack(content.data(), content.size());
}

TEST(AudioVectorTest, DefaultHoldsTenAndTheEleventhGrowsToTwelve) {
  AudioVector v;
  const auto ten = Ramp(1, 10);
  v.PushBack(ten.data(), ten.size());
  EXPECT_EQ(v.Capacity(), 11u);
  const int16_t eleventh = 11;
  v.PushBack(&eleventh, 1);
  EXPECT_EQ(v.Capacity(), 12u);
  EXPECT_EQ(Contents(v), Ramp(1, 11));
  // Equal to the capacity still grows: one cell must stay free.
  v.Reserve(12);
  // Reserve returns early only for a capacity above n; 12 is not above 12, so it grows to 12 + 1.
  EXPECT_EQ(v.Capacity(), 13u);
  EXPECT_EQ(Contents(v), Ramp(1, 11));
}

TEST(AudioVectorTest, PushesPopsAndIndexesAcrossTheWrap) {
  AudioVector v;
  MakeWrapped(&v, Ramp(10, 8));
  EXPECT_EQ(v.Capacity(), 11u);  // no growth while it fits
  EXPECT_EQ(Contents(v), Ramp(10, 8));
  // Index 7 is cell 6 + 7 - 11 = 2, beyond the wrap.
  EXPECT_EQ(v[7], 17);
  v[7] = -1;
  EXPECT_EQ(v[7], -1);

  const auto front = Ramp(100, 2);
  // Begin goes from cell 6 back to 4, and the ten samples exactly fill the usable part of the
  // eleven cells.
  v.PushFront(front.data(), front.size());
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{100, 101, 10, 11, 12, 13, 14, 15, 16, -1}));
  v.PopBack(3);
  v.PopFront(1);
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{101, 10, 11, 12, 13, 14}));

  AudioVector other;
  MakeWrapped(&other, Ramp(50, 7));
  // Six plus seven samples exceed the ten that fit, so this push also covers growth before begin
  // moves back.
  v.PushFront(other);
  v.PushBack(other, 3, 5);  // only 2 remain from position 5
  EXPECT_EQ(Contents(v),
            (std::vector<int16_t>{50, 51, 52, 53, 54, 55, 56, 101, 10, 11, 12, 13, 14, 55, 56}));
  // Asking for more than the fifteen samples held simply empties the vector.
  v.PopFront(100);
  EXPECT_TRUE(v.Empty());
  // Begin and end both stand at cell 15 of 16 by now, so these seven samples wrap again.
  v.PushBack(other);
  EXPECT_EQ(Contents(v), Ramp(50, 7));
}

TEST(AudioVectorTest, InsertsOnEitherSideAndAtTheEnds) {
  struct Case {
    size_t position;
    std::vector<int16_t> expected;
  };
  const Case cases[] = {
      {0, {-1, -2, 0, 1, 2, 3, 4, 5}},   // prepends
      {1, {0, -1, -2, 1, 2, 3, 4, 5}},   // the head moves
      {5, {0, 1, 2, 3, 4, -1, -2, 5}},   // the tail moves
      {6, {0, 1, 2, 3, 4, 5, -1, -2}},   // appends
      {99, {0, 1, 2, 3, 4, 5, -1, -2}},  // past the end appends
  };
  const int16_t insert[] = {-1, -2};
  for (const Case& c : cases) {
    AudioVector v;
    MakeWrapped(&v, Ramp(0, 6));
    v.InsertAt(insert, 2, c.position);
    EXPECT_EQ(Contents(v), c.expected) << "position " << c.position;

    AudioVector zeros;
    MakeWrapped(&zeros, Ramp(0, 6));
    zeros.InsertZerosAt(2, c.position);
    auto expected_zeros = c.expected;
    // Only the inserted values are negative, so turning negatives into 0 yields the result
    // expected from InsertZerosAt.
    for (auto& s : expected_zeros) s = s < 0 ? 0 : s;
    EXPECT_EQ(Contents(zeros), expected_zeros) << "position " << c.position;
  }
}

TEST(AudioVectorTest, OverwriteGrowsPastTheEnd) {
  AudioVector v;
  MakeWrapped(&v, Ramp(0, 4));
  AudioVector other;
  MakeWrapped(&other, Ramp(20, 5));
  // Two samples are replaced and one is added, taking the size from 4 to 5.
  v.OverwriteAt(other, 3, 2);
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{0, 1, 20, 21, 22}));
  v.OverwriteAt(other, 9, 99);  // position capped at the size, length at other's size
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{0, 1, 20, 21, 22, 20, 21, 22, 23, 24}));
  // Ten samples already fill the default storage, so the zeros also force growth.
  v.AppendZeros(2);
  EXPECT_EQ(v.Size(), 12u);
  EXPECT_EQ(v[11], 0);
}

TEST(AudioVectorTest, CrossFadeMixesInQ14AndAppendsTheRest) {
  AudioVector v;
  const std::vector<int16_t> own(4, 1000);
  v.PushBack(own.data(), own.size());
  AudioVector other;
  const std::vector<int16_t> next = {3000, 3000, 3000, 7, 8};
  other.PushBack(next.data(), next.size());
  // The fade covers the last three of the four own samples; the first keeps its 1000.
  v.CrossFade(other, 3);
  // step = 16384 / 4 = 4096: weights of other 1/4, 2/4, 3/4.
  EXPECT_EQ(Contents(v), (std::vector<int16_t>{1000, 1500, 2000, 2500, 7, 8}));

  AudioVector none;
  none.PushBack(own.data(), own.size());
  none.CrossFade(other, 0);
  // A fade of 0 turns into a plain append: 4 + 5 samples, with the first of the other at index 4.
  EXPECT_EQ(none.Size(), 9u);
  EXPECT_EQ(none[4], 3000);

  // A shorter other: the fade covers it all and nothing is appended.
  AudioVector longer;
  longer.PushBack(own.data(), own.size());
  AudioVector short_other;
  short_other.PushBack(next.data(), 2);
  // The fade length of 10 is cut to the two samples the other vector has.
  longer.CrossFade(short_other, 10);
  EXPECT_EQ(longer.Size(), 4u);
}

TEST(AudioMultiVectorTest, InterleavesAndDeinterleaves) {
  AudioMultiVector v(2);
  const int16_t interleaved[] = {1, -1, 2, -2, 3, -3};
  // The length counts values over both channels, so six values make three samples per channel.
  v.PushBackInterleaved(interleaved, 6);
  ASSERT_EQ(v.Size(), 3u);
  EXPECT_EQ(Contents(v[1]), (std::vector<int16_t>{-1, -2, -3}));

  int16_t out[6] = {};
  // The request is per channel and the result counts values: ten are asked for, three exist, six
  // are returned.
  EXPECT_EQ(v.ReadInterleaved(10, out), 6u);
  EXPECT_EQ(std::vector<int16_t>(out, out + 6), std::vector<int16_t>(interleaved, interleaved + 6));
  EXPECT_EQ(v.ReadInterleavedTail(1, out), 2u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], -3);
  // A start past the three samples held reads nothing.
  EXPECT_EQ(v.ReadInterleavedAt(5, 2, out), 0u);

  AudioMultiVector mono(0, 2);
  // Zero channels asked for still gives one.
  EXPECT_EQ(mono.Channels(), 1u);
  EXPECT_EQ(mono.ReadInterleaved(5, out), 2u);
}

TEST(AudioMultiVectorTest, OperationsWithAnotherChannelCountChangeNothing) {
  AudioMultiVector stereo(2);
  const int16_t interleaved[] = {1, -1, 2, -2};
  stereo.PushBackInterleaved(interleaved, 4);
  // Three samples of its own, so an operation that went ahead despite the channel count would
  // alter the stereo content.
  AudioMultiVector mono(1, 3);
  stereo.PushBack(mono);
  stereo.PushBackFrom(mono, 0);
  stereo.OverwriteAt(mono, 3, 0);
  stereo.CrossFade(mono, 2);
  int16_t out[4];
  ASSERT_EQ(stereo.ReadInterleaved(2, out), 4u);
  EXPECT_EQ(std::vector<int16_t>(out, out + 4), std::vector<int16_t>(interleaved, interleaved + 4));
}

TEST(AudioMultiVectorTest, ChannelWiseOperations) {
  AudioMultiVector a(2);
  const int16_t interleaved[] = {1, -1, 2, -2, 3, -3};
  a.PushBackInterleaved(interleaved, 6);
  AudioMultiVector b(2);
  b.PushBackFrom(a, 99);  // capped at the last sample
  EXPECT_EQ(Contents(b[0]), (std::vector<int16_t>{3}));
  b.PushBack(a);
  EXPECT_EQ(Contents(b[1]), (std::vector<int16_t>{-3, -1, -2, -3}));
  b.EnsureSize(6);
  EXPECT_EQ(Contents(b[1]), (std::vector<int16_t>{-3, -1, -2, -3, 0, 0}));
  b.CopyChannel(0, 1);
  EXPECT_EQ(Contents(b[1]), Contents(b[0]));
  // Channel 0 holds 3, 1, 2, 3, 0, 0 before the pops.
  b.PopFront(2);
  b.PopBack(1);
  EXPECT_EQ(Contents(b[0]), (std::vector<int16_t>{2, 3, 0}));
  a.CopyTo(&b);
  EXPECT_EQ(Contents(b[1]), (std::vector<int16_t>{-1, -2, -3}));
  // A null destination has to be tolerated; the test only needs to get past this call.
  a.CopyTo(nullptr);
  b.SetZeros(2);
  EXPECT_EQ(Contents(b[0]), (std::vector<int16_t>{0, 0}));
  b.Clear();
  EXPECT_TRUE(b.Empty());
}

}  // namespace
}  // namespace rtcore_qos
