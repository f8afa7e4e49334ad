// Fixture of the background-music tests: a live player plugin linked to a sink, the engine's
// event handler recording background-music events, and the main run loop in manual time.
#ifndef PLUGINS_BGM_TEST_UTIL_H_
#define PLUGINS_BGM_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/pusher_records/vyx_frames.h"
#include "common/rtcore/rtc_base/audio_frame.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "platform/system/main_run_loop.h"
#include "plugins/live_player_plugin.h"
#include "plugins/plugin_test_util.h"
#include "testing/music_files.h"
#include "testing/scoped_process_state.h"

namespace avcore {
namespace testing_util {

// The parts of an ExEventMsg that the tests compare, with equality so that whole lists can be
// matched in order.
struct BgmEvent {
  uint64_t id;
  int32_t value1;
  int32_t value2;
  bool operator==(const BgmEvent& o) const {
    return id == o.id && value1 == o.value1 && value2 == o.value2;
  }
};
using BgmEvents = std::vector<BgmEvent>;

// GoogleTest finds this by argument lookup; the hexadecimal id makes a failed comparison readable
// against the event constants.
inline void PrintTo(const BgmEvent& e, std::ostream* os) {
  *os << std::hex << "{0x" << e.id << std::dec << ", " << e.value1 << ", " << e.value2 << "}";
}

class BgmTest : public ::testing::Test {
 protected:
  static constexpr int kSinkId = 20;

  void SetUp() override {
    loop_->SetManualTimeForTesting(true);
    // The handler is in place before the plugin starts, so no early event is missed. It locks
    // because events may come from another thread than the test's.
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      if (msg->type == kPluginMsgExEvent) {
        const auto& event = static_cast<const ExEventMsg&>(*msg);
        std::lock_guard<std::mutex> hold(mutex_);
        events_.push_back({event.id, event.value1, event.value2});
      }
      return 0;
    });
    plugin_ = std::make_shared<LivePlayerPlugin>(&core_, kLivePlayerPluginId);
    sink_ = std::make_shared<SinkPlugin>(&core_, kSinkId);
    plugin_->Init();
    sink_->Init();
    ASSERT_EQ(0, core_.LinkSourceDest(plugin_, sink_, nullptr));
    plugin_->GetTaskQueue()->Flush(true, true);
  }
  // Stops both plugins while the core and the event list still exist.
  void TearDown() override {
    plugin_->UnInit();
    sink_->UnInit();
  }

  // Takes the events since the previous call and leaves the list empty, so consecutive checks do
  // not overlap.
  BgmEvents TakeEvents() {
    std::lock_guard<std::mutex> hold(mutex_);
    BgmEvents taken;
    taken.swap(events_);
    return taken;
  }
  // Leaves the sink's items in place, so counts grow over a test. An item that is not an audio
  // frame appears as null.
  std::vector<std::shared_ptr<vyx::VYXAudioFrame>> Frames() {
    std::vector<std::shared_ptr<vyx::VYXAudioFrame>> frames;
    for (const auto& item : sink_->Items()) {
      frames.push_back(std::dynamic_pointer_cast<vyx::VYXAudioFrame>(item));
    }
    return frames;
  }
  // A wav of `seconds` of tone at 44100 Hz stereo in the test's directory.
  std::string MakeWav(double seconds, std::vector<int16_t>* pcm = nullptr) {
    std::vector<int16_t> samples = morvo_testing::ToneSamples(44100, 2, seconds);
    // The name is fixed: a second call in one test writes to the same file.
    const std::string path = dir_.File("music.wav");
    EXPECT_TRUE(morvo_testing::WriteWav(path, samples, 44100, 2));
    if (pcm != nullptr) *pcm = samples;
    return path;
  }

  morvo_testing::ScopedProcessStateForTest process_state_;
  platform::MainRunLoop* loop_ = platform::MainRunLoop::Shared();
  morvo_testing::TempDir dir_;
  // Declared before the plugins, which are given its address, so it is destroyed after the
  // fixture's references to them.
  MicroCoreHandler core_;
  std::shared_ptr<LivePlayerPlugin> plugin_;
  std::shared_ptr<SinkPlugin> sink_;
  LogLines logs_;

 private:
  // Guards events_, which the handler fills and TakeEvents empties.
  std::mutex mutex_;
  BgmEvents events_;
};

}  // namespace testing_util
}  // namespace avcore

#endif  // PLUGINS_BGM_TEST_UTIL_H_
