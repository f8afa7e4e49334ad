/*
 * Exercises the plugin's operations and audio callbacks against a virtual audio device and a fake
 * one, and checks return codes, states, log lines and the messages that reach the core. The
 * fixture puts the virtual device under manual ticks, so the tests that capture get their blocks
 * by ticking it. A message handler on the core collects event codes, while a recording transport
 * and a counting observer stand in for the plugin's consumers. Both are called from audio threads,
 * hence their locks and atomics.
 */
#include "plugins/audio_device_plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/audio/audio_device/audio_device_test_support.h"
#include "common/pusher_records/vyx_frames.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "core/audio_device_msgs.h"
#include "core/micro_core.h"
#include "core/vyx_audio_transport.h"
#include "platform/audio/audio_io.h"
#include "platform/audio/audio_unit.h"
#include "plugins/plugin_test_util.h"
#include "testing/scoped_process_state.h"

namespace avcore {
namespace {

using platform::VirtualAudioIo;

// Keeps frames and interruption changes in one event list, so a test can check their order
// relative to each other as well as their presence. Readers take the mutex because the capture
// callbacks append from another thread.
class RecordingTransport : public VYXAudioTransport {
 public:
  int32_t NeedMorePlayData(int32_t channels, int32_t, void* data, int32_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++play_requests;
    last_play_channels = channels;
    // A byte pattern of 0x11 reads back as 0x1111 in a 16-bit sample, which neither silence nor a
    // buffer's earlier content can be mistaken for.
    std::memset(data, 0x11, static_cast<size_t>(bytes));
    return bytes;
  }
  int32_t RecordedDataIsAvailable(const std::shared_ptr<vyx::VYXAudioFrame>& frame) override {
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(frame);
    events.push_back("frame");
    return 0;
  }
  void SetCaptureInterrupted(bool interrupted) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(interrupted ? "interrupted" : "resumed");
  }
  void SetCaptureInterruptedAlt(bool) override {}

  std::mutex mutex;
  std::vector<std::shared_ptr<vyx::VYXAudioFrame>> frames;
  std::vector<std::string> events;
  int play_requests = 0;
  int32_t last_play_channels = 0;
};

// The counter is atomic because blocks are counted on the capture thread while the test thread
// reads it.
class CountingObserver : public AudioDataObserver {
 public:
  void OnAudioData(const void*, size_t, size_t, size_t, uint32_t) override { ++blocks; }
  std::atomic<int> blocks{0};
};

class AudioDevicePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With manual ticks no block arrives until a test asks for it, which keeps frame counts and
    // event order predictable.
    VirtualAudioIo::SetManualTick(true);
    VirtualAudioIo::SetSink(std::make_shared<platform::DiscardSink>());
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      std::lock_guard<std::mutex> lock(msg_mutex_);
      if (auto* e = dynamic_cast<const CaptureEventNotifyReq*>(msg.get())) {
        codes_.push_back(e->code);
      } else if (dynamic_cast<const AudioPlayBGMReq*>(msg.get())) {
        ++bgm_requests_;
      }
      return 0;
    });
    plugin_ = std::make_shared<AudioDevicePlugin>(&core_, 0);
    ASSERT_EQ(0, plugin_->Init());
  }
  void TearDown() override {
    // The plugin holds a pointer to the core, so it is shut down and dropped here, while the
    // fixture's members are still alive.
    plugin_->UnInit();
    plugin_.reset();
  }
  std::vector<int64_t> Codes() {
    std::lock_guard<std::mutex> lock(msg_mutex_);
    return codes_;
  }
  bool MicOpen() {
    return rtc::PropertyDatabase::Instance().GetBool(true, rtc::kPropMicOpen, false);
  }

  // Declared first, so it is constructed before the core and the plugin and destroyed after them.
  morvo_testing::ScopedProcessStateForTest process_state_;
  testing_util::LogLines logs_;
  MicroCoreHandler core_;
  std::mutex msg_mutex_;
  std::vector<int64_t> codes_;
  int bgm_requests_ = 0;
  std::shared_ptr<AudioDevicePlugin> plugin_;
  AudioDeviceConfig config_{48000, 1, 2, 1, 0};
};

// Walks the states in order and checks that calls made in the wrong state are refused, while a
// repeated init or start returns 0 and only leaves a log line.
TEST_F(AudioDevicePluginTest, LifecycleCodesAndEvents) {
  EXPECT_EQ(kAudioCaptureInvalidState, plugin_->StartCapture());
  EXPECT_EQ(kAudioCaptureInvalidState, plugin_->ParamReq({}));
  EXPECT_EQ(kAudioPlayoutInvalidState, plugin_->StartPlayout());
  EXPECT_EQ(kAudioCaptureInvalidState, plugin_->UnInitDevice());
  // A refused call reports through its return value alone; no event reaches the core.
  EXPECT_TRUE(Codes().empty());

  ASSERT_EQ(0, plugin_->InitDevice(config_));
  EXPECT_EQ(1, logs_.Count("CaptureInit() return MORVO_COMMON_RETURN_SUCCESS mode 1"));
  EXPECT_EQ(0, plugin_->InitDevice(config_));  // already initialised
  EXPECT_EQ(1, logs_.Count("CaptureInit() return invalid state"));
  EXPECT_EQ(kAudioCaptureInvalidState, plugin_->StopCapture());
  EXPECT_EQ(0, plugin_->StartCapture());
  EXPECT_EQ(0, plugin_->StartCapture());
  EXPECT_EQ(1, logs_.Count("CaptureStart() already started"));
  EXPECT_EQ(kAudioStateStarted, plugin_->capture_state());
  EXPECT_EQ(0, plugin_->ParamReq({}));
  EXPECT_TRUE(MicOpen());

  // The reasons are bits and playout runs while one is set: the mask goes 2, then 3 with music
  // added, back to 2 when music leaves, and 0 with ear-back gone. Only that last step stops the
  // device.
  EXPECT_EQ(0, plugin_->StartPlayoutFor(kPlayoutReasonEarBack));
  EXPECT_EQ(0, plugin_->StartPlayoutFor(kPlayoutReasonMusic));
  EXPECT_EQ(1, logs_.Count("Playout() already started"));
  EXPECT_EQ(0, plugin_->StopPlayoutFor(kPlayoutReasonMusic));
  EXPECT_EQ(kAudioStateStarted, plugin_->playout_state());
  EXPECT_EQ(0, plugin_->StopPlayoutFor(kPlayoutReasonEarBack));
  EXPECT_EQ(kAudioStateStopped, plugin_->playout_state());
  EXPECT_EQ(kAudioPlayoutInvalidState, plugin_->StopPlayout());

  EXPECT_EQ(0, plugin_->StopCapture());
  EXPECT_EQ(kAudioStateStopped, plugin_->capture_state());
  EXPECT_EQ(0, plugin_->UnInitDevice());
  EXPECT_EQ(kAudioStateNone, plugin_->capture_state());
  EXPECT_FALSE(MicOpen());
  // The whole list is compared in order, so a stray, missing or swapped event fails the test.
  EXPECT_EQ((std::vector<int64_t>{kAudioOpenMicSuccess, kAudioOpenMicSuccess}), Codes());
}

// Hands its call log out when the module releases it.
class LoggedDevice : public rtcore::FakeAudioDevice {
 public:
  explicit LoggedDevice(std::vector<std::string>* out) : out_(out) {}
  // Copies the log in the derived destructor, while the base class that holds it still exists. The
  // target vector must outlive the device.
  ~LoggedDevice() override { *out_ = calls; }

 private:
  std::vector<std::string>* out_;
};

// A failed init can still leave the capture half initialised. The state stays at initialised, so
// one UnInitDevice is accepted and releases the device, and a second is refused.
TEST_F(AudioDevicePluginTest, FailedPlayoutInitStillTearsDownTheMicrophone) {
  std::vector<std::string> calls;
  plugin_->SetDeviceFactoryForTesting([&calls] {
    auto device = std::make_unique<LoggedDevice>(&calls);
    device->init_playout_results = {-1};
    return device;
  });
  EXPECT_EQ(kAudioPlayoutOpenFailed, plugin_->InitDevice(config_));
  EXPECT_EQ(1, logs_.Count("StartPlayout() audio capture start error, ret=-1"));
  EXPECT_EQ((std::vector<int64_t>{kAudioPlayoutOpenFailed}), Codes());
  EXPECT_EQ(kAudioStateInitialised, plugin_->capture_state());
  EXPECT_EQ(kAudioStateNone, plugin_->playout_state());
  EXPECT_EQ(0, plugin_->UnInitDevice());
  EXPECT_EQ(kAudioStateNone, plugin_->capture_state());
  // The log is filled only by the device's destructor, so a non-empty one proves that UnInitDevice
  // let go of the device.
  ASSERT_FALSE(calls.empty());
  // Recording is stopped during teardown although this test never started capture.
  EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "StopRecording"));
  EXPECT_EQ("Terminate", calls.back());
  EXPECT_EQ(kAudioCaptureInvalidState, plugin_->UnInitDevice());
}

TEST_F(AudioDevicePluginTest, CapturedBlocksBecomeStampedFrames) {
  RecordingTransport transport;
  auto observer = std::make_shared<CountingObserver>();
  ASSERT_EQ(0, plugin_->InitDevice(config_));
  plugin_->RegisterAudioDataObserver(observer);
  plugin_->RegisterAudioTransport(&transport);
  const int64_t before_us = rtc::WallClockMicros();
  ASSERT_EQ(0, plugin_->StartCapture());
  VirtualAudioIo::Tick(1);
  const int64_t after_us = rtc::WallClockMicros();
  {
    // The first 20 ms device buffer, recorded over the period before the start, is two 10 ms
    // blocks: each stamped with the capture time of its first sample, not with the time both
    // arrived.
    std::lock_guard<std::mutex> lock(transport.mutex);
    ASSERT_EQ(2u, transport.frames.size());
    const int64_t first = transport.frames[0]->frame->timestamp1_us_;
    EXPECT_NEAR(10000, transport.frames[1]->frame->timestamp1_us_ - first, 1);
    // The capture start lies between the two clock readings and the buffer covers the 20 ms before
    // it. With readings of 1000000 and 1000500, the first stamp must fall in 980000 to 980500, and
    // the second block's about 10000 later.
    EXPECT_GE(first, before_us - 20000);
    EXPECT_LE(first, after_us - 20000);
  }
  VirtualAudioIo::Tick(1);
  EXPECT_GT(observer->blocks.load(), 0);
  {
    std::lock_guard<std::mutex> lock(transport.mutex);
    ASSERT_FALSE(transport.frames.empty());
    const auto& audio = transport.frames[0]->frame;
    EXPECT_EQ(kAudioSourceIdUnset, audio->extra_);
    EXPECT_EQ(avbase::kAudioFormatS16, audio->format_);
    // The size is in bytes: a 10 ms mono block at 48000 has 480 samples, so 960 bytes.
    EXPECT_EQ(audio->samples_ * audio->channels_ * 2, audio->size_);
    EXPECT_EQ(audio->timestamp1_us_, audio->timestamp3_us_);
    EXPECT_GT(audio->timestamp1_us_, 0);
  }
  // Frames carry the id current when they are built: the earlier ones have the unset value, those
  // after this line have 4.
  plugin_->capture_source_id.exchange(4);
  // A route change interrupts, the next delivered block resumes.
  rtcore::AudioDeviceEventMessage event;
  event.type = 5;
  plugin_->OnCollectAudioDeviceEvent(event);
  VirtualAudioIo::Tick(1);
  {
    std::lock_guard<std::mutex> lock(transport.mutex);
    EXPECT_EQ(4, transport.frames.back()->frame->extra_);
    const auto& ev = transport.events;
    auto it = std::find(ev.begin(), ev.end(), "interrupted");
    ASSERT_NE(ev.end(), it);
    // The resume must reach the transport before the block that caused it, so that block is not
    // handled as interrupted audio.
    EXPECT_EQ("resumed", *(it + 1));
    EXPECT_EQ("frame", *(it + 2));
  }
  // Stopped capture: the observer still sees blocks, the transport does not.
  ASSERT_EQ(0, plugin_->StopCapture());
  // The plugin keeps a raw pointer to this stack object, so it is cleared before the test returns;
  // TearDown runs only after that.
  plugin_->RegisterAudioTransport(nullptr);
  plugin_->UnRegisterAudioDataObserver();
  plugin_->UnInitDevice();
}

TEST_F(AudioDevicePluginTest, PlayoutIsFilledFromTheTransportOrSilence) {
  RecordingTransport transport;
  // Prefilled with 7 so that a zero afterwards must have been written by the callback.
  std::vector<int16_t> buf(960, 7);
  size_t out = 0;
  plugin_->NeedMorePlayData(480, 2, 1, 48000, buf.data(), out, nullptr, nullptr);
  EXPECT_EQ(480u, out);
  EXPECT_EQ(0, buf[479]);
  EXPECT_EQ(0, bgm_requests_);
  plugin_->RegisterAudioTransport(&transport);
  plugin_->StartPlayoutFor(kPlayoutReasonMusic);  // refused (not initialised), bit kept
  // The sample size here spans both channels: 480 times 4 is 1920 bytes, or 960 16-bit values, so
  // index 959 is the last one filled. The music bit kept above is what makes this call send the
  // request that the first one did not.
  plugin_->NeedMorePlayData(480, 4, 2, 48000, buf.data(), out, nullptr, nullptr);
  EXPECT_EQ(0x1111, buf[959]);
  EXPECT_EQ(2, transport.last_play_channels);
  EXPECT_EQ(1, bgm_requests_);
  plugin_->RegisterAudioTransport(nullptr);
}

}  // namespace
}  // namespace avcore
