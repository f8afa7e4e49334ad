/*
 * Checks DefaultAudioSource and the mixer over it from the outside: PCM goes in through PushData,
 * comes out through FetchFrame in 10 ms blocks, and the status of each fetch tells whether a block
 * was there. Sample values mark which push a block came from, so losses and order show in the
 * data. LogLines counts log texts where a warning is part of the expected behaviour. The last case
 * sums two sources through AudioMixerImpl into bytes and into a ring.
 */
#include "plugins/audio_source.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/audio/ring_buffer.h"
#include "plugins/audio_mixer_impl.h"
#include "plugins/plugin_test_util.h"

namespace audio_process {
namespace {

using rtcore::AudioMixer;
using rtcore::PcmFrame;

std::vector<int16_t> Block(size_t samples, int16_t value) {
  return std::vector<int16_t>(samples, value);
}

// PushData takes its length in bytes, hence two per sample; the samples of all channels count, so
// a stereo block of 882 values is 1764 bytes.
void Push(DefaultAudioSource* s, const std::vector<int16_t>& b, int rate, int channels) {
  s->PushData(b.data(), static_cast<int32_t>(b.size() * 2), rate, channels);
}

// Keeps the ssrc and first sample of the latest callback; last_ssrc stays -1 until one arrives.
struct Recorder : AudioSourceCallback {
  void OnSourceFrame(int32_t ssrc, PcmFrame* frame) override {
    ++calls;
    last_ssrc = ssrc;
    first = frame->data_[0];
  }
  int calls = 0;
  int32_t last_ssrc = -1;
  int16_t first = 0;
};

TEST(DefaultAudioSourceTest, DeliversTenMsBlocksUntilShort) {
  avcore::testing_util::LogLines logs;
  DefaultAudioSource s(2, 4, 16000, 1, 8);
  PcmFrame f;
  EXPECT_EQ(AudioMixer::kError, s.FetchFrame(16000, &f));  // nothing received yet
  for (int i = 0; i < 4; ++i) Push(&s, Block(160, static_cast<int16_t>(i + 1)), 16000, 1);
  // Half a block: 80 of the 160 samples that 10 ms need at 16000 Hz. It must stay undelivered at
  // the end.
  Push(&s, Block(80, 9), 16000, 1);
  for (int i = 0; i < 4; ++i) {
    // The answer is tested in the first three rounds; in the fourth, i < 3 is false on both sides.
    EXPECT_EQ(i < 3, s.HasMoreThanOneFrame() && i < 3);
    // Asking for 48000 converts nothing: the frame keeps the source's own 16000 Hz and 160
    // samples.
    ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(48000, &f));
    EXPECT_EQ(160u, f.samples_per_channel_);
    EXPECT_EQ(16000, f.sample_rate_hz_);
    EXPECT_EQ(i + 1, f.data_[0]);
  }
  EXPECT_EQ(AudioMixer::kError, s.FetchFrame(16000, &f));
  // Two fetches failed, before the first push and after the last block, yet one line is expected.
  EXPECT_EQ(1, logs.Count("audio buffer is empty ssrc 4"));
}

TEST(DefaultAudioSourceTest, HasMoreThanOneFrameNeedsMoreThanOneBlock) {
  DefaultAudioSource s(2, 0, 16000, 1, 8);
  Push(&s, Block(160, 1), 16000, 1);
  EXPECT_FALSE(s.HasMoreThanOneFrame());
  // One sample past 160 is enough, so the comparison is strict.
  Push(&s, Block(1, 1), 16000, 1);
  EXPECT_TRUE(s.HasMoreThanOneFrame());
}

TEST(DefaultAudioSourceTest, FullRingDropsTheWholeBlock) {
  avcore::testing_util::LogLines logs;
  DefaultAudioSource s(2, 3, 48000, 1, 8);  // 8192 samples
  Push(&s, Block(8000, 1), 48000, 1);
  // 8000 + 480 = 8480 exceeds 8192. The 192 free places are not filled with part of the block,
  // which the value check below proves.
  Push(&s, Block(480, 2), 48000, 1);
  EXPECT_EQ(1, logs.Count("audio buffer is full ssrc 3"));
  PcmFrame f;
  int frames = 0;
  while (s.FetchFrame(48000, &f) == AudioMixer::kNormal) {
    ++frames;
    ASSERT_EQ(1, f.data_[0]);
  }
  EXPECT_EQ(16, frames);  // 8000 / 480, the rest stays
}

TEST(DefaultAudioSourceTest, ForeignFormatIsResampledAndDownmixedLoggingOnce) {
  avcore::testing_util::LogLines logs;
  DefaultAudioSource s(2, 1, 48000, 1, 8);
  // 441 sample pairs, 10 ms at 44100 Hz. Left 1000 and right 3000 average to 2000 in mono.
  std::vector<int16_t> stereo(882);
  for (size_t i = 0; i < stereo.size(); i += 2) {
    stereo[i] = 1000;
    stereo[i + 1] = 3000;
  }
  for (int i = 0; i < 4; ++i) Push(&s, stereo, 44100, 2);
  EXPECT_EQ(1, logs.Count("audio frame resample: record input frame sample form 44100 to 48000, "
                          "channel from 2 to 1"));
  PcmFrame f;
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(48000, &f));
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(48000, &f));
  EXPECT_EQ(1, f.num_channels_);
  EXPECT_NEAR(2000, f.data_[100], 1);
  // A different input rate is reported anew, although repeats of the same one were not.
  Push(&s, Block(160, 5), 16000, 1);
  EXPECT_EQ(1, logs.Count("record input frame sample form 16000 to 48000"));
}

TEST(DefaultAudioSourceTest, PausedSourceDropsAndForgets) {
  avcore::testing_util::LogLines logs;
  DefaultAudioSource s(2, 7, 16000, 1, 8);
  Push(&s, Block(480, 1), 16000, 1);
  s.SetPaused(true);
  EXPECT_EQ(1, logs.Count("audio source puase 1 ssrc 7"));
  // Dropped on arrival; otherwise its 2s would come out after the pause ends.
  Push(&s, Block(480, 2), 16000, 1);
  PcmFrame f;
  EXPECT_EQ(AudioMixer::kError, s.FetchFrame(16000, &f));
  s.SetPaused(false);
  EXPECT_EQ(AudioMixer::kError, s.FetchFrame(16000, &f));  // the buffer was emptied
  Push(&s, Block(160, 3), 16000, 1);
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));
  EXPECT_EQ(3, f.data_[0]);
}

TEST(DefaultAudioSourceTest, MutedSourceConsumesWithoutVolumeOrCallback) {
  DefaultAudioSource s(1, 2, 16000, 1, 8);
  Recorder rec;
  s.SetSourceCallback(&rec);
  s.SetVolume(0);
  // Two blocks. The muted fetch uses up the first, the normal one the second, so the third fetch
  // fails.
  Push(&s, Block(320, 1000), 16000, 1);
  s.SetMute(true);
  PcmFrame f;
  EXPECT_EQ(AudioMixer::kMuted, s.FetchFrame(16000, &f));
  // Volume 0 is set, but the muted path leaves the samples as pushed.
  EXPECT_EQ(1000, f.data_[10]);
  EXPECT_EQ(0, rec.calls);
  s.SetMute(false);
  EXPECT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));
  EXPECT_EQ(1, rec.calls);
  EXPECT_EQ(2, rec.last_ssrc);
  EXPECT_EQ(AudioMixer::kError, s.FetchFrame(16000, &f));  // only two blocks were pushed
}

TEST(DefaultAudioSourceTest, VolumeRampClimbsAndRestartsFromCarriedGain) {
  DefaultAudioSource s(2, 0, 16000, 1, 8);
  s.SetVolume(15);  // behaves as 10: target 2048
  // With input 512 the output equals the gain, as 512 * gain >> 9 = gain; 512 is therefore unity.
  for (int i = 0; i < 7; ++i) Push(&s, Block(160, 512), 16000, 1);
  PcmFrame f;
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));
  EXPECT_EQ(513, f.data_[0]);    // 512 * 513 >> 9
  EXPECT_EQ(672, f.data_[159]);  // gain 672 at the frame's end
  for (int i = 1; i < 6; ++i) ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));
  // By the sixth frame the gain reaches 1280 and every frame restarts there.
  EXPECT_EQ(1281, f.data_[0]);
  // Climbing one step per sample, the sixth frame would end at 1440, yet the seventh opens at 1281
  // again: the carried gain stays at 1280, below the target.
  ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));
  EXPECT_EQ(1281, f.data_[0]);
}

TEST(DefaultAudioSourceTest, NegativeVolumeIsZeroGain) {
  DefaultAudioSource s(2, 0, 16000, 1, 8);
  s.SetVolume(-3);
  for (int i = 0; i < 5; ++i) Push(&s, Block(160, 1000), 16000, 1);
  PcmFrame f;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(AudioMixer::kNormal, s.FetchFrame(16000, &f));
  EXPECT_EQ(0, f.data_[159]);
}

TEST(AudioMixerWrapperTest, MixesWorkingFormatBytes) {
  AudioMixerImpl mixer({44100, 1});
  // 441 mono samples are 882 bytes. The 0xAB fill shows that Mix writes the zeros itself.
  std::vector<uint8_t> out(882, 0xAB);
  EXPECT_EQ(882, mixer.Mix(out.data()));
  for (uint8_t b : out) ASSERT_EQ(0, b);  // nothing mixed: zeros
  DefaultAudioSource a(2, 0, 44100, 1, 8), b(2, 1, 44100, 1, 8);
  mixer.AddSource(&a);
  mixer.AddSource(&b);
  for (int i = 0; i < 4; ++i) {
    Push(&a, Block(441, 100), 44100, 1);
    Push(&b, Block(441, 200), 44100, 1);
  }
  for (int i = 0; i < 3; ++i) mixer.Mix(out.data());
  const auto* pcm = reinterpret_cast<const int16_t*>(out.data());
  EXPECT_EQ(300, pcm[0]);
  EXPECT_EQ(300, pcm[440]);

  RingBuffer* ring = RingBuffer_Create(500, sizeof(int16_t));
  // Counted in samples, whereas Mix returns bytes. 441 of 500 places are taken and 59 remain.
  EXPECT_EQ(441, mixer.MixToRing(ring));
  EXPECT_EQ(0, mixer.MixToRing(ring));  // no room for another 10 ms
  RingBuffer_Free(ring);
  // The sources are declared after the mixer and so destroyed before it; they leave it first.
  mixer.RemoveSource(&a);
  mixer.RemoveSource(&b);
}

}  // namespace
}  // namespace audio_process
