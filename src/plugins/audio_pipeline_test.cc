// Microphone to encoder link: spoken audio from the virtual device passes the device plugin
// and the process plugin (noise suppression and gain control on) and must leave as the
// processing module's own output, in continuous 10 ms frames.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "apm/rtc_engine/rtcore/modules/audio_processing/pelmor_apm/pelmor_apm.h"
#include "common/pusher_records/vyx_frames.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "core/micro_core.h"
#include "core/vyx_audio_transport.h"
#include "platform/audio/audio_io.h"
#include "platform/audio/audio_unit.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/plugin_test_util.h"
#include "testing/ci_skip/ci_skip.h"
#include "testing/scoped_process_state.h"
#include "testing/spoken_text.h"

namespace avcore {
namespace {

using platform::VirtualAudioIo;

// Keeps every captured sample in order.
class CaptureTap : public AudioDataObserver {
 public:
  void OnAudioData(const void* samples, size_t per_channel, size_t, size_t channels,
                   uint32_t rate) override {
    // The test body reads and clears pcm under this same mutex, so a callback can't append halfway
    // through a copy.
    std::lock_guard<std::mutex> lock(mutex);
    const auto* s = static_cast<const int16_t*>(samples);
    // Samples are interleaved, so the count is frames times channels: 160 frames of stereo append
    // 320 values.
    pcm.insert(pcm.end(), s, s + per_channel * channels);
    this->channels = static_cast<int>(channels);
    this->rate = static_cast<int>(rate);
  }
  std::mutex mutex;
  std::vector<int16_t> pcm;
  int channels = 0, rate = 0;
};

// Runs the captured samples through a fresh processing handle, one 10 ms block after another, so
// state built up in one block carries into the next. `in` must hold at least `blocks` whole
// blocks, since nothing here checks its length.
std::vector<int16_t> ReferenceOutput(const std::vector<int16_t>& in, int rate, int channels,
                                     size_t blocks) {
  using namespace pelmor_apm;
  PelmorAPHandle* apm = PelmorAP_Create(0, 1, 1, 0);
  EXPECT_EQ(0, PelmorAP_Init(apm, channels, 0, rate, rate, rate));
  // The settings are passed by address, which is why each value needs a named variable; the switch
  // is one byte wide, the others four.
  const uint8_t on = 1;
  const int32_t agc_mode = 2, target = 1, gain = 9, adaptive = 5, ns_mode = 2;
  PelmorAP_SetConfig(apm, 301, &on);
  PelmorAP_SetConfig(apm, 302, &agc_mode);
  PelmorAP_SetConfig(apm, 303, &target);
  PelmorAP_SetConfig(apm, 304, &gain);
  PelmorAP_SetConfig(apm, 305, &on);
  PelmorAP_SetConfig(apm, 306, &adaptive);
  PelmorAP_SetConfig(apm, 201, &on);
  PelmorAP_SetConfig(apm, 202, &ns_mode);
  // Samples in 10 ms over all channels: 16000 Hz mono gives 160, 48000 Hz stereo gives 960.
  const int n = rate / 100 * channels;
  std::vector<int16_t> out(blocks * static_cast<size_t>(n));
  for (size_t b = 0; b < blocks; ++b) {
    int count = 0;
    PelmorAP_ProcessCaptureAudio(apm, in.data() + b * n, n, out.data() + b * n, &count);
  }
  PelmorAP_Destroy(apm);
  return out;
}

TEST(AudioPipelineTest, SpeechThroughDeviceAndProcessPluginsEqualsTheApmOutput) {
  const std::vector<int16_t> speech =
      morvo_testing::SpokenText("en", 160, "the quick brown fox jumps over the lazy dog");
  if (speech.empty()) MORVO_SKIP_OR_FAIL_IN_CI() << "espeak-ng or ffmpeg missing";
  morvo_testing::ScopedProcessStateForTest process_state;
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char dir[] = "/tmp/morvo_pipeline_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string wav = std::string(dir) + "/speech.wav";
  {
    // The sink is destroyed at the end of this scope, before the source opens the same path.
    platform::WavFileSink sink(wav);
    sink.Write(speech.data(), speech.size(), 1, 16000);
  }
  auto source = std::make_shared<platform::WavFileSource>(wav);
  ASSERT_TRUE(source->ok());
  VirtualAudioIo::SetSource(source);
  VirtualAudioIo::SetSink(std::make_shared<platform::DiscardSink>());
  VirtualAudioIo::SetManualTick(true);

  // Declared outside the block below so that it outlives the process plugin, which is given its
  // address.
  rtcore::SimulatedClock clock(1000000000000);
  {
    MicroCoreHandler core;
    auto device = std::make_shared<AudioDevicePlugin>(&core, 0);
    auto process = std::make_shared<AudioProcessPlugin2>(&core, 1, &clock);
    auto sink = std::make_shared<testing_util::SinkPlugin>(&core, 3);
    process->SetManualTickForTesting(true);
    ASSERT_EQ(0, device->Init());
    ASSERT_EQ(0, process->Init());
    ASSERT_EQ(0, sink->Init());
    auto tap = std::make_shared<CaptureTap>();
    device->RegisterAudioDataObserver(tap);
    ASSERT_EQ(0, device->InitDevice(AudioDeviceConfig{16000, 1, 2, 1, 0}));
    ASSERT_EQ(0, device->StartCapture());
    // No transport is registered yet, so this cycle reaches the tap but not the process plugin.
    VirtualAudioIo::Tick(1);    // learn the device's format
    int rate, channels, cycle;  // cycle: samples per channel of one I/O cycle
    {
      std::lock_guard<std::mutex> lock(tap->mutex);
      rate = tap->rate;
      channels = tap->channels;
      cycle = channels > 0 ? static_cast<int>(tap->pcm.size()) / channels : 0;
      // Drops the probing cycle, so that the tap's first sample is also the first one the process
      // plugin gets; otherwise the reference would be computed from shifted input.
      tap->pcm.clear();
    }
    ASSERT_GT(rate, 0);
    ASSERT_EQ(0, cycle % (rate / 100));
    // At 48000 Hz a 10 ms block is 480 samples per channel, so a cycle of 960 needs two process
    // ticks.
    const int ticks_per_block = cycle / (rate / 100);

    process->Create(rate, channels);
    device->capture_source_id.exchange(process->AddAudioSource(0, 1));
    ASSERT_EQ(0, core.LinkSourceDest(process, sink, nullptr));
    // Registered last, once the source and the link to the sink exist, and with no device tick
    // since the tap was cleared.
    device->RegisterAudioTransport(process.get());
    const int kDeviceCycles = 100;
    for (int i = 0; i < kDeviceCycles; ++i) {
      VirtualAudioIo::Tick(1);
      // Takes out as many blocks as the cycle brought in, moving the clock 10 ms per tick, so
      // input and output keep the same pace.
      for (int t = 0; t < ticks_per_block; ++t) {
        process->TickForTesting();
        clock.AdvanceTimeMilliseconds(10);
      }
    }
    device->RegisterAudioTransport(nullptr);
    device->StopCapture();
    device->UnInitDevice();
    // Has to come before the sink is read, as frames still waiting in the queue would be missing
    // from the count.
    process->GetTaskQueue()->Flush(true, true);

    std::vector<std::shared_ptr<avbase::AudioFrame>> out;
    for (auto& item : sink->Items()) {
      auto f = std::dynamic_pointer_cast<vyx::VYXAudioFrame>(item);
      ASSERT_NE(nullptr, f);
      out.push_back(f->frame);
    }
    const int n = rate / 100 * channels;
    // One 10 ms block always stays queued in the source.
    ASSERT_EQ(static_cast<size_t>(kDeviceCycles * ticks_per_block - 1), out.size());
    std::vector<int16_t> captured;
    {
      std::lock_guard<std::mutex> lock(tap->mutex);
      captured = tap->pcm;
    }
    // The capture is one block longer than the output, so asking for out.size() blocks stays
    // inside it.
    const std::vector<int16_t> expected = ReferenceOutput(captured, rate, channels, out.size());
    // One squared sample can reach 1073741824, which fits an int, but two of them added would not,
    // hence the 64-bit sum.
    int64_t energy = 0;
    for (size_t k = 0; k < out.size(); ++k) {
      ASSERT_EQ(n * 2, out[k]->size_) << k;
      ASSERT_EQ(rate, out[k]->sample_rate_);
      if (k > 0) {
        ASSERT_LE(out[k - 1]->timestamp1_us_, out[k]->timestamp1_us_) << k;
      }
      const auto* pcm = reinterpret_cast<const int16_t*>(out[k]->Data());
      // The first frame fades in as the source joins the mix.
      if (k == 0) continue;
      for (int i = 0; i < n; ++i) {
        // The reference also processed block 0, so k * n lines up with frame k even though frame 0
        // is not compared.
        ASSERT_EQ(expected[k * n + i], pcm[i]) << "frame " << k << " sample " << i;
        energy += pcm[i] * pcm[i];
      }
    }
    // Two silent streams would match as well, so equality alone would not show that speech got
    // through.
    EXPECT_GT(energy, 0);  // speech came through
    process->Destroy();
    sink->UnInit();
    process->UnInit();
    device->UnRegisterAudioDataObserver();
    device->UnInit();
  }
  // rmdir removes only an empty directory, so the file goes first.
  unlink(wav.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace avcore
