/*
 * Exercises joining freshly decoded audio to what the jitter buffer played before, once through
 * Merge and once through Normal. Two fixtures fill a sync buffer with a synthetic vowel and wire
 * real Expand, noise and statistics objects around the class under test, so the cases run the
 * actual concealment code instead of mocks. Each test then feeds a block to Process and checks the
 * returned length, the output size, the sync buffer position or the Q14 mute factor, where 16384
 * means 1.0.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/merge.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/background_noise.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/expand.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/normal.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/random_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/statistics_calculator.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/test_signals.h"

namespace rtcore_qos {
namespace {

// A mono jitter buffer's pieces at one rate: 200 ms of a vowel in the sync buffer, of which
// `future` samples are not played yet.
struct Pieces {
  // Generates 210 ms of signal, of which the first 200 ms become history and the last 10 ms stay
  // back as the matching decoded input. At 16 kHz that is 3200 samples of history and 160 of
  // input. `future` must not exceed the history length, because it is subtracted from an unsigned
  // size.
  Pieces(int fs_hz, size_t future, size_t channels = 1)
      : fs(fs_hz),
        noise(channels),
        sync(channels, static_cast<size_t>(fs_hz / 5)),
        expand(&noise, &sync, &random, &stats, fs_hz, channels),
        merge(fs_hz, channels, &expand, &sync) {
    signal = test::Vowel(fs_hz, static_cast<size_t>(fs_hz / 5 + fs_hz / 100), 8000);
    std::vector<int16_t> interleaved;
    // Every channel gets the same samples, so a stereo fixture differs from a mono one in layout
    // only.
    for (size_t i = 0; i < sync.Size(); ++i)
      interleaved.insert(interleaved.end(), channels, signal[i]);
    AudioMultiVector history(channels);
    history.PushBackInterleaved(interleaved.data(), interleaved.size());
    sync.PushBack(history);
    sync.set_next_index(sync.Size() - future);
  }
  // The next 10 ms of the vowel scaled by `gain`, interleaved.
  std::vector<int16_t> Next10Ms(double gain, size_t channels = 1) const {
    std::vector<int16_t> out;
    // Starting at the buffer's size makes the input continue the history without a phase jump,
    // which gives the correlation in Merge a true match to find.
    for (size_t i = sync.Size(); i < signal.size(); ++i)
      out.insert(out.end(), channels, static_cast<int16_t>(signal[i] * gain));
    return out;
  }

  // Declaration order matters here: expand is built from pointers to noise, sync, random and
  // stats, and merge from pointers to expand and sync, so the objects pointed to are declared
  // first.
  int fs;
  std::vector<int16_t> signal;
  BackgroundNoise noise;
  SyncBuffer sync;
  RandomVector random;
  StatisticsCalculator stats;
  Expand expand;
  Merge merge;
};

TEST(MergeTest, RequiresTenMillisecondsOfEveryChannel) {
  Pieces p(16000, 0, 2);
  // 10 ms at 16 kHz are 160 samples, and the two channels together make 320.
  EXPECT_EQ(p.merge.RequiredFutureSamples(), 320u);
}

TEST(MergeTest, CapsAnOldLengthAt1260SamplesByInsertingZeros) {
  // With 2000 samples unplayed, the excess over 1260 is 740. That many zeros go in at the old play
  // position and the position moves past them, so the unplayed part shrinks to 1260.
  Pieces p(48000, 2000);
  const size_t next_before = p.sync.next_index();
  const std::vector<int16_t> input = p.Next10Ms(1.0);
  int16_t mute[1] = {16384};
  AudioMultiVector output(1);
  const size_t added = p.merge.Process(input.data(), input.size(), mute, &output);

  for (size_t i = 0; i < 740; ++i) ASSERT_EQ(p.sync[0][next_before + i], 0) << i;
  EXPECT_EQ(p.sync.next_index(), next_before + 740);
  EXPECT_EQ(p.sync.FutureLength(), 1260u);
  EXPECT_EQ(output.Size(), added);
}

TEST(MergeTest, SpliceReachesTenMillisecondsAndTheOverlap) {
  // Nothing left to play: best + input length must still cover 10 ms plus the overlap.
  Pieces p(8000, 0);
  const std::vector<int16_t> input = p.Next10Ms(1.0);
  int16_t mute[1] = {16384};
  AudioMultiVector output(1);
  const size_t added = p.merge.Process(input.data(), input.size(), mute, &output);
  // 10 ms at 8 kHz are 80 samples. The overlap is read from expand because its length is not fixed
  // by this test.
  EXPECT_GE(added, 80u + p.expand.overlap_length());
  EXPECT_EQ(output.Size(), added);
}

TEST(MergeTest, LevelsLouderNewAudioToTheConcealment) {
  const struct {
    double gain;
    bool scaled_down;
  } cases[] = {{0.5, false}, {1.0, false}, {3.5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    Pieces p(16000, 0);
    const std::vector<int16_t> input = p.Next10Ms(c.gain);
    // Starting from 0 proves that Process writes the factor itself: neither 16384 nor a value
    // between the limits could be left over from the caller.
    int16_t mute[1] = {0};
    AudioMultiVector output(1);
    p.merge.Process(input.data(), input.size(), mute, &output);
    if (c.scaled_down) {
      EXPECT_LT(mute[0], 16384);
      EXPECT_GT(mute[0], 0);
    } else {
      EXPECT_EQ(mute[0], 16384);
    }
  }
}

TEST(MergeTest, InputShorterThanTheFilterIsMergedSafely) {
  // A fresh fixture for each length keeps one short merge from changing the history that the next
  // one sees. The check is that the returned count and the output size still agree.
  for (size_t length : {1u, 2u, 7u}) {
    Pieces p(8000, 0);
    const std::vector<int16_t> input(length, 1000);
    int16_t mute[1] = {16384};
    AudioMultiVector output(1);
    const size_t added = p.merge.Process(input.data(), input.size(), mute, &output);
    EXPECT_EQ(output.Size(), added);
  }
}

TEST(MergeTest, NothingDecodedMergesNothing) {
  for (size_t channels : {1u, 2u}) {
    Pieces p(16000, 100, channels);
    const size_t next_before = p.sync.next_index();
    const std::vector<int16_t> input = p.Next10Ms(1.0, channels);
    int16_t mute[2] = {16384, 16384};
    AudioMultiVector output(channels);
    // No samples at all, and fewer than one for every channel.
    for (size_t length : {size_t{0}, channels - 1}) {
      EXPECT_EQ(p.merge.Process(input.data(), length, mute, &output), 0u) << length;
      EXPECT_EQ(output.Size(), 0u);
      EXPECT_EQ(p.sync.next_index(), next_before);
      EXPECT_EQ(p.sync.FutureLength(), 100u);
    }
    // A whole input still merges.
    EXPECT_GT(p.merge.Process(input.data(), input.size(), mute, &output), 0u);
  }
}

TEST(MergeTest, LargeOldLengthAtEightKilohertzStaysInsideTheCorrelation) {
  // 1200 old samples at 8 kHz put the search start far past the correlation.
  Pieces p(8000, 1200);
  const std::vector<int16_t> input = p.Next10Ms(1.0);
  int16_t mute[1] = {16384};
  AudioMultiVector output(1);
  const size_t added = p.merge.Process(input.data(), input.size(), mute, &output);
  EXPECT_EQ(output.Size(), added);
}

struct NormalPieces {
  // Here the whole history counts as played, and the decoder database is created without a decoder
  // factory. Normal receives references and pointers to the other members, which are therefore
  // declared before it.
  explicit NormalPieces(int fs_hz, size_t channels = 1)
      : noise(channels),
        sync(channels, static_cast<size_t>(fs_hz / 5)),
        database(nullptr),
        expand(&noise, &sync, &random, &stats, fs_hz, channels),
        normal(fs_hz, &database, noise, &expand) {
    const std::vector<int16_t> signal = test::Vowel(fs_hz, sync.Size(), 8000);
    std::vector<int16_t> interleaved;
    for (int16_t s : signal) interleaved.insert(interleaved.end(), channels, s);
    AudioMultiVector history(channels);
    history.PushBackInterleaved(interleaved.data(), interleaved.size());
    sync.PushBack(history);
    sync.set_next_index(sync.Size());
  }
  BackgroundNoise noise;
  SyncBuffer sync;
  RandomVector random;
  StatisticsCalculator stats;
  DecoderDatabase database;
  Expand expand;
  Normal normal;
};

TEST(NormalTest, RefusesPartialFrames) {
  NormalPieces p(8000, 2);
  AudioMultiVector output(2);
  const int16_t input[3] = {1, 2, 3};
  // One frame is put in beforehand so that the Empty check proves the output was cleared, not
  // merely left alone.
  output.PushBackInterleaved(input, 2);
  int16_t mute[2] = {16384, 16384};
  EXPECT_EQ(p.normal.Process(input, 3, ModeNormal, mute, &output), 0);
  EXPECT_TRUE(output.Empty());
  EXPECT_EQ(p.normal.Process(input, 0, ModeNormal, mute, &output), 0);
}

TEST(NormalTest, RampsEachChannelUpFromItsMuteFactor) {
  NormalPieces p(8000, 2);
  std::vector<int16_t> input(160);
  for (size_t i = 0; i < 80; ++i) {
    input[2 * i] = 10000;
    input[2 * i + 1] = -10000;
  }
  // At 8 kHz the factor grows by 64 per sample. Channel 0 starts at 0.5, so its first sample is
  // 5000, and channel 1 starts silent. After 80 samples they stand at 13312 and 5120, both below
  // 16384, so the expected formula needs no clamp.
  int16_t mute[2] = {8192, 0};
  AudioMultiVector output(2);
  ASSERT_EQ(p.normal.Process(input.data(), input.size(), ModeNormal, mute, &output), 160);
  for (size_t i = 0; i < 80; ++i) {
    ASSERT_EQ(output[0][i], (10000 * (8192 + 64 * static_cast<int>(i)) + 8192) >> 14) << i;
    ASSERT_EQ(output[1][i], (-10000 * (64 * static_cast<int>(i)) + 8192) >> 14) << i;
  }
  EXPECT_EQ(mute[0], 8192 + 80 * 64);
  EXPECT_EQ(mute[1], 80 * 64);
}

TEST(NormalTest, AfterComfortNoiseStartsAtFullGain) {
  NormalPieces p(48000);
  const std::vector<int16_t> input = test::Vowel(48000, 480, 8000);
  int16_t mute[1] = {0};
  AudioMultiVector output(1);
  // The return value counts samples over all channels, which for this mono block equals the 480
  // put in.
  ASSERT_EQ(p.normal.Process(input.data(), input.size(), ModeComfortNoise, mute, &output), 480);
  EXPECT_EQ(mute[0], 16384);
  // Without a comfort-noise decoder the fade is from the block's own start: a rounding at most.
  for (size_t i = 0; i < 480; ++i) ASSERT_NEAR(output[0][i], input[i], 1) << i;
}

TEST(NormalTest, AfterExpandRaisesTheGainOnlyAsFarAsTheNoiseAllows) {
  const struct {
    int amplitude;
    bool full_gain;  // a frame no louder than the background noise needs no ramp
  } cases[] = {{20, true}, {8000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.amplitude);
    NormalPieces p(16000);
    AudioMultiVector concealment(1);
    // One round of concealment has to run first, so that Normal continues from a real expansion
    // state.
    p.expand.Process(&concealment);
    const std::vector<int16_t> input = test::Vowel(16000, 320, c.amplitude);
    int16_t mute[1] = {0};
    AudioMultiVector output(1);
    ASSERT_EQ(p.normal.Process(input.data(), input.size(), ModeExpand, mute, &output), 320);
    if (c.full_gain) {
      EXPECT_EQ(mute[0], 16384);
    } else {
      // Started well below 1.0 and ramped by 32 per sample over 320 samples.
      EXPECT_LT(mute[0], 16384);
      // A ramp of 320 steps adds 10240, so ending below 16384 also means that the starting factor
      // was under 6144.
      EXPECT_GE(mute[0], 320 * 32);
    }
  }
}

}  // namespace
}  // namespace rtcore_qos
