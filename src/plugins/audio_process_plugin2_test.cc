#include "plugins/audio_process_plugin2.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "common/pusher_records/vyx_frames.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "core/micro_core.h"
#include "plugins/plugin_test_util.h"

namespace avcore {
namespace {

std::shared_ptr<vyx::VYXAudioFrame> MakeFrame(int32_t id, int rate, int channels, int16_t value,
                                              int samples = 0) {
  if (samples == 0) samples = rate / 100;
  const int32_t size = samples * channels * 2;
  auto audio = std::make_shared<avbase::AudioFrame>(size, 1, channels, rate, samples, id, 0, 0, 0);
  auto* pcm = reinterpret_cast<int16_t*>(audio->Data());
  for (int i = 0; i < samples * channels; ++i) pcm[i] = value;
  return std::make_shared<vyx::VYXAudioFrame>(audio);
}

class AudioProcessPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = std::make_shared<AudioProcessPlugin2>(&core_, 1, &clock_);
    plugin_->SetManualTickForTesting(true);
    sink_ = std::make_shared<testing_util::SinkPlugin>(&core_, 3);
    ASSERT_EQ(0, plugin_->Init());
    ASSERT_EQ(0, sink_->Init());
  }
  void TearDown() override {
    plugin_->Destroy();
    sink_->UnInit();
    plugin_->UnInit();
  }
  void Link() { ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr)); }
  std::vector<std::shared_ptr<avbase::AudioFrame>> Output() {
    plugin_->GetTaskQueue()->Flush(true, true);
    std::vector<std::shared_ptr<avbase::AudioFrame>> out;
    for (auto& item : sink_->Items()) {
      auto f = std::dynamic_pointer_cast<vyx::VYXAudioFrame>(item);
      if (f) out.push_back(f->frame);
    }
    return out;
  }
  // Ticks every 10 ms, pushing one capture block first when `push`.
  void Run(int ticks, int32_t id, bool push, int16_t value = 100) {
    for (int i = 0; i < ticks; ++i) {
      if (push) plugin_->RecordedDataIsAvailable(MakeFrame(id, 16000, 1, value));
      plugin_->TickForTesting();
      clock_.AdvanceTimeMilliseconds(10);
    }
  }

  testing_util::LogLines logs_;
  rtcore::SimulatedClock clock_{1000000000000};
  MicroCoreHandler core_;
  std::shared_ptr<AudioProcessPlugin2> plugin_;
  std::shared_ptr<testing_util::SinkPlugin> sink_;
};

TEST_F(AudioProcessPluginTest, SourceIdsAndPrimary) {
  EXPECT_EQ(kAudioSourceNotCreated, plugin_->AddAudioSource(0, 1));
  EXPECT_EQ(-1, plugin_->SetVoiceChangerPreMode(3));
  plugin_->Create(16000, 1);
  EXPECT_EQ(0, plugin_->AddAudioSource(1, 0));
  EXPECT_EQ(1, plugin_->AddAudioSource(2, 0));
  EXPECT_EQ(0, plugin_->SetVoiceChangerPreMode(3));  // no capture source
  EXPECT_EQ(2, plugin_->AddAudioSource(0, 1));
  EXPECT_EQ(1, logs_.Count("add source ssrc:2, samplerate:16000, channel:1 type:0 scene:1"));
  EXPECT_TRUE(plugin_->IsDenoiseOn());
  EXPECT_TRUE(plugin_->RemoveAudioSource(1));
  EXPECT_FALSE(plugin_->RemoveAudioSource(1));
  EXPECT_EQ(1, logs_.Count("remove source ssrc:1"));
  plugin_->Destroy();
  plugin_->Create(16000, 1);
  EXPECT_EQ(3, plugin_->AddAudioSource(0, 2));  // ids are never reused
}

TEST_F(AudioProcessPluginTest, VolumesOfMicrophoneAndMusicAreKeptAsGains) {
  plugin_->Create(16000, 1);
  const int32_t music = plugin_->AddAudioSource(1, 0);
  const int32_t capture = plugin_->AddAudioSource(0, 1);
  const int32_t pcm = plugin_->AddAudioSource(2, 0);
  EXPECT_EQ(512, plugin_->capture_gain());
  plugin_->SetVolume(capture, 8);
  plugin_->SetVolume(music, 2);
  plugin_->SetVolume(pcm, 10);
  plugin_->SetVolume(music, -1);  // ignored
  EXPECT_EQ(1224, plugin_->capture_gain());
  EXPECT_EQ(256, plugin_->music_gain());
}

TEST_F(AudioProcessPluginTest, CaptureFramesAreRoutedById) {
  EXPECT_EQ(-1, plugin_->RecordedDataIsAvailable(MakeFrame(0, 16000, 1, 100)));
  EXPECT_EQ(1, logs_.Count("audio process null"));
  plugin_->Create(16000, 1);
  const int32_t id = plugin_->AddAudioSource(2, 0);
  EXPECT_EQ(-1, plugin_->RecordedDataIsAvailable(MakeFrame(-111, 16000, 1, 1234)));
  EXPECT_EQ(1234, plugin_->input_peak());
  EXPECT_EQ(0, plugin_->RecordedDataIsAvailable(MakeFrame(id, 16000, 1, 100)));
}

TEST_F(AudioProcessPluginTest, SteadyCaptureGivesOneFramePerTickOneBehind) {
  plugin_->Create(16000, 1);
  const int32_t id = plugin_->AddAudioSource(2, 0);
  Link();
  Run(1, id, true);
  EXPECT_TRUE(Output().empty());  // one block stays queued
  Run(20, id, true, 1000);
  auto out = Output();
  ASSERT_EQ(20u, out.size());
  for (const auto& f : out) {
    EXPECT_EQ(320, f->size_);
    EXPECT_EQ(-1, f->extra_);
  }
  EXPECT_EQ(1000, reinterpret_cast<int16_t*>(out.back()->Data())[100]);
  EXPECT_EQ(1000, plugin_->output_peak());
}

// Audio produced while nothing is linked is kept, its last second: a new link gets it first,
// in order, since a push's first picture can have been captured before the push linked its
// audio. Nothing is delivered twice.
TEST_F(AudioProcessPluginTest, ANewLinkFirstGetsTheLastSecondProducedWithoutOne) {
  plugin_->Create(16000, 1);
  const int32_t id = plugin_->AddAudioSource(2, 0);
  struct Step {
    int unlinked_ticks;
    size_t delivered;  // on the link and its first tick
  };
  // 150 ticks produce 149 frames (one block stays queued), of which the last second is kept.
  const Step steps[] = {{150, 100 + 1}, {30, 30 + 1}};
  int64_t last = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.unlinked_ticks);
    const size_t seen = Output().size();
    Run(step.unlinked_ticks, id, true);
    EXPECT_EQ(seen, Output().size());
    Link();
    Run(1, id, true);
    const auto all = Output();
    const std::vector<std::shared_ptr<avbase::AudioFrame>> out(all.begin() + seen, all.end());
    ASSERT_EQ(step.delivered, out.size());
    EXPECT_GT(out.front()->timestamp1_us_, last);
    for (size_t i = 1; i < out.size(); ++i) {
      EXPECT_EQ(10000, out[i]->timestamp1_us_ - out[i - 1]->timestamp1_us_) << i;
    }
    last = out.back()->timestamp1_us_;
    ASSERT_EQ(0, core_.UnLinkSourceDest(plugin_, sink_, nullptr));
  }
}

TEST_F(AudioProcessPluginTest, StallIsFilledWithSilenceToTheWallClock) {
  plugin_->Create(16000, 1);
  const int32_t id = plugin_->AddAudioSource(2, 0);
  Link();
  Run(11, id, true);
  const size_t before = Output().size();
  Run(50, id, false);  // the microphone stalls for 500 ms
  EXPECT_EQ(before, Output().size());
  Run(1, id, true);
  Run(1, id, true);
  auto out = Output();
  const size_t silent = out.size() - before - 2;
  EXPECT_GE(silent, 48u);
  EXPECT_LE(silent, 50u);
  // The silence comes before the first frame after the gap, and the stamps keep rising: after
  // it, the silence was stamped past the frames that followed.
  for (size_t i = before; i < out.size(); ++i) {
    const bool real = i + 2 >= out.size();
    ASSERT_LE(out[i]->size_, 320);
    ASSERT_EQ(real ? 100 : 0, reinterpret_cast<int16_t*>(out[i]->Data())[0]) << i;
    ASSERT_GT(out[i]->timestamp1_us_, out[i - 1]->timestamp1_us_) << i;
  }
}

// A host that stops feeding between two pushes (the link goes and comes back): the next push
// starts from its own first frame. It used to start with the whole gap as silence, stamped
// after its first frame, so its sound ran long and its stamps went back.
TEST_F(AudioProcessPluginTest, ANewLinkAfterAGapStartsWithoutSilence) {
  plugin_->Create(16000, 1);
  const int32_t id = plugin_->AddAudioSource(2, 0);
  Link();
  Run(20, id, true);
  ASSERT_EQ(0, core_.UnLinkSourceDest(plugin_, sink_, nullptr));
  Run(200, id, false);  // two seconds without a push or a block
  const size_t before = Output().size();
  Link();
  Run(10, id, true);
  const auto all = Output();
  const std::vector<std::shared_ptr<avbase::AudioFrame>> out(all.begin() + before, all.end());
  ASSERT_GE(out.size(), 8u);
  ASSERT_LE(out.size(), 11u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(100, reinterpret_cast<int16_t*>(out[i]->Data())[0]) << i;
    if (i > 0) {
      EXPECT_GT(out[i]->timestamp1_us_, out[i - 1]->timestamp1_us_) << i;
    }
  }
}

TEST_F(AudioProcessPluginTest, BurstRunningAheadIsDropped) {
  plugin_->Create(16000, 1);
  const int32_t id = plugin_->AddAudioSource(2, 0);
  Link();
  for (int i = 0; i < 40; ++i) plugin_->RecordedDataIsAvailable(MakeFrame(id, 16000, 1, 5));
  for (int i = 0; i < 8; ++i) plugin_->TickForTesting();  // no time passes
  auto lines = logs_.Matching("over send audio ");
  ASSERT_FALSE(lines.empty());
  // The 22nd frame would be 210 ms ahead.
  EXPECT_NE(std::string::npos, lines.front().find("over send audio 210"));
  EXPECT_EQ(21u, Output().size());  // 0..200 ms of audio
}

TEST_F(AudioProcessPluginTest, InterruptionKeepsTheStreamFlowing) {
  plugin_->Create(16000, 1);
  const int32_t id = plugin_->AddAudioSource(2, 0);
  Link();
  Run(5, id, true);
  const size_t before = Output().size();
  plugin_->SetCaptureInterrupted(true);
  Run(100, id, false);
  const size_t during = Output().size() - before;
  EXPECT_GE(during, 98u);
  EXPECT_LE(during, 100u);
  plugin_->SetCaptureInterrupted(false);
  Run(1, id, true);
  EXPECT_EQ(2, logs_.Count("audio capture interrupt "));
}

// Without ticks by hand, the capture input's frames drive the mixing (the looper is held while
// they come), with the same output as ticks every 10 ms; once the input is interrupted, the
// looper keeps the stream flowing on its own.
TEST_F(AudioProcessPluginTest, CaptureInputDrivesTheMixAndTheLooperTakesOverOnInterruption) {
  plugin_->SetManualTickForTesting(false);
  plugin_->Create(16000, 1);
  const int32_t id = plugin_->AddAudioSource(2, 0);
  Link();
  for (int16_t i = 0; i < 21; ++i) {
    ASSERT_EQ(0, plugin_->RecordedDataIsAvailable(MakeFrame(id, 16000, 1, i)));
    plugin_->GetTaskQueue()->Flush(true, true);  // the tick it asked for has run
    clock_.AdvanceTimeMilliseconds(10);
  }
  auto out = Output();
  ASSERT_EQ(20u, out.size());  // one block stays queued
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(static_cast<int16_t>(i), reinterpret_cast<int16_t*>(out[i]->Data())[0]);
  }

  plugin_->SetCaptureInterrupted(true);
  // The dispatcher runs on this clock too: it moves on as real time would. Bounded, so that a
  // looper left held fails instead of hanging.
  for (int i = 0; i < 1000 && Output().size() < 35u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    clock_.AdvanceTimeMilliseconds(10);
  }
  EXPECT_GE(Output().size(), 35u);
}

// A route change right after the start interrupts capture before the first tick: the stream
// runs from that tick at one frame per 10 ms. Counting from time 0 would owe about a hundred
// million frames on this clock and never let the queue go.
TEST_F(AudioProcessPluginTest, InterruptionBeforeTheFirstTickRunsFromThatTick) {
  plugin_->Create(16000, 1);
  int32_t id = plugin_->AddAudioSource(2, 0);
  Link();
  plugin_->SetCaptureInterrupted(true);
  Run(50, id, false);
  EXPECT_EQ(49u, Output().size());
  EXPECT_EQ(0, logs_.Count("compensat_frame is bigger"));

  // A new Create forgets the old interruption: its first normal tick owes nothing for the
  // time since then.
  plugin_->Destroy();
  plugin_->SetCaptureInterrupted(false);
  clock_.AdvanceTimeMilliseconds(10000);
  plugin_->Create(16000, 1);
  id = plugin_->AddAudioSource(2, 0);
  Run(3, id, true);
  EXPECT_EQ(49u + 2u, Output().size());
}

TEST_F(AudioProcessPluginTest, OutputIsResampledToTheOutputFormat) {
  plugin_->Create(32000, 1);
  plugin_->ChangeOutAudioFormat(44100, 1);
  const int32_t id = plugin_->AddAudioSource(2, 0);
  Link();
  for (int i = 0; i < 6; ++i) {
    plugin_->RecordedDataIsAvailable(MakeFrame(id, 32000, 1, 700));
    plugin_->TickForTesting();
    clock_.AdvanceTimeMilliseconds(10);
  }
  auto out = Output();
  ASSERT_FALSE(out.empty());
  for (const auto& f : out) {
    EXPECT_EQ(882, f->size_);
    EXPECT_EQ(44100, f->sample_rate_);
  }
  EXPECT_EQ(1, logs_.Count("audio frame resample: record output frame to sample form 32000 to "
                           "44100, channel from 1 to 1"));
}

// 10 ms is no whole number of samples at 22050 and 11025 Hz: the frames carry 220 and 221
// (110 and 111) samples in turn, so a second of sound is a second of samples. Frames of a
// fixed 220 lost a sample every other frame, raised the pitch and let the time base slip.
TEST_F(AudioProcessPluginTest, OutputAtARateWithoutWholeSamplesPer10MsKeepsItsLength) {
  Link();
  for (const int32_t rate : {22050, 11025}) {
    SCOPED_TRACE(rate);
    const size_t before = Output().size();
    plugin_->Create(48000, 1);
    plugin_->ChangeOutAudioFormat(rate, 1);
    const int32_t id = plugin_->AddAudioSource(2, 0);
    for (int i = 0; i < 102; ++i) {
      plugin_->RecordedDataIsAvailable(MakeFrame(id, 48000, 1, 700));
      plugin_->TickForTesting();
      clock_.AdvanceTimeMilliseconds(10);
    }
    const auto out = Output();
    ASSERT_GE(out.size(), before + 100);
    int64_t samples = 0;
    for (size_t i = before; i < before + 100; ++i) {
      ASSERT_EQ(rate, out[i]->sample_rate_);
      ASSERT_EQ(out[i]->samples_ * 2, out[i]->size_);
      samples += out[i]->samples_;
    }
    EXPECT_NEAR(static_cast<double>(rate), static_cast<double>(samples), 1.0);
    plugin_->Destroy();
  }
}

TEST_F(AudioProcessPluginTest, PlayoutServesMusicOrSilence) {
  plugin_->Create(16000, 1);
  const int32_t mic = plugin_->AddAudioSource(2, 0);
  const int32_t music = plugin_->AddAudioSource(1, 0);
  std::vector<int16_t> play(960, 7);
  // The first request only teaches the playout format.
  EXPECT_EQ(1920, plugin_->NeedMorePlayData(2, 48000, play.data(), 1920));
  EXPECT_EQ(0, play[0]);
  for (int i = 0; i < 3; ++i) {
    plugin_->DataProcess(MakeFrame(music, 16000, 1, 2000), nullptr);
    plugin_->RecordedDataIsAvailable(MakeFrame(mic, 16000, 1, 0));
    plugin_->TickForTesting();
  }
  EXPECT_EQ(1920, plugin_->NeedMorePlayData(2, 48000, play.data(), 1920));
  EXPECT_NEAR(2000, play[800], 2);
  EXPECT_EQ(1, logs_.Count("audio  frame resample: playout output frame to sample form 16000 to "
                           "48000, channel from 1 to 2"));
  EXPECT_EQ(1920, plugin_->NeedMorePlayData(2, 48000, play.data(), 1920));  // second frame
  EXPECT_EQ(1920, plugin_->NeedMorePlayData(2, 48000, play.data(), 1920));
  EXPECT_EQ(0, play[800]);  // ring short: silence
}

// Without music or ear return the playout answer is silence, written over whatever the
// buffer held; once the ear return is on, the microphone is heard.
TEST_F(AudioProcessPluginTest, PlayoutIsSilenceUntilEarReturnFeedsIt) {
  plugin_->Create(16000, 1);
  const int32_t mic = plugin_->AddAudioSource(2, 0);
  Link();
  std::vector<int16_t> play(160, 7);
  EXPECT_EQ(320, plugin_->NeedMorePlayData(1, 16000, play.data(), 320));
  EXPECT_EQ(std::vector<int16_t>(160, 0), play);
  plugin_->SetHeadSetOn(true);
  plugin_->SetEarBackOn(true);
  Run(4, mic, true, 3000);
  EXPECT_EQ(320, plugin_->NeedMorePlayData(1, 16000, play.data(), 320));
  EXPECT_NE(0, play[80]);
}

// Capture frames wait for the next tick; with no tick running (a stalled or stopped queue)
// they must not pile up without bound, and a tick takes them all in order.
TEST_F(AudioProcessPluginTest, CaptureFramesWaitingForATickAreBounded) {
  plugin_->Create(16000, 1);
  const int32_t id = plugin_->AddAudioSource(2, 0);
  Link();
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    accepted += plugin_->RecordedDataIsAvailable(MakeFrame(id, 16000, 1, 100)) == 0 ? 1 : 0;
  }
  EXPECT_GT(accepted, 10);
  EXPECT_LT(accepted, 5000);
  plugin_->TickForTesting();
  EXPECT_EQ(0, plugin_->RecordedDataIsAvailable(MakeFrame(id, 16000, 1, 100)));
  EXPECT_FALSE(Output().empty());
}

TEST_F(AudioProcessPluginTest, EarBackNeedsAHeadset) {
  plugin_->Create(16000, 1);
  plugin_->SetEarBackOn(true);
  EXPECT_EQ(1, logs_.Count("SetEarBackOn 1, real 0, HeadSetOn 0"));
  plugin_->SetHeadSetOn(true);
  plugin_->SetEarBackOn(true);
  EXPECT_EQ(1, logs_.Count("SetEarBackOn 1, real 1, HeadSetOn 1"));
}

}  // namespace
}  // namespace avcore
