// The hold of the video output by the push transport's events: which transport's events move
// it, in which order, and that the render, the canvas and the encoder end alike when a loss and
// a success reach it from two threads at once.
#include "engine/pusher/push_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/pusher_records/live_pusher_config.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "engine/pusher/engine_test_util.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_canvas_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

// The engine as the transport sees it: a render, a canvas, an encoder and an RTMP pusher over a
// peer that accepts everything, in its holders.
class HoldingEngine : public EngineParts {
 public:
  HoldingEngine()
      : render_(std::make_shared<avcore::VideoRenderPlugin>(&core_, avcore::kVideoRenderPluginId)),
        canvas_(std::make_shared<avcore::VideoCanvasPlugin>(&core_, avcore::kVideoCanvasPluginId)),
        encoder_(
            std::make_shared<avcore::VideoEncoderPlugin>(&core_, avcore::kVideoEncoderPluginId)),
        rtmp_(testing_util::MakeRtmpPusher(&core_)) {}
  ~HoldingEngine() { testing_util::Unpublish(rtmp_.get()); }

  bool IsInitialized() const override { return true; }
  int32_t EngineState() const override { return kStatePreviewing; }
  bool IsPushing() const override { return true; }
  bool IsPaused() const override { return false; }
  avcore::LivePusherConfig& EngineConfig() const override { return config_; }
  std::pair<int32_t, int32_t> EncodingSize() const override { return {64, 48}; }
  const std::string& PushUrl() const override { return url_; }
  avcore::MicroCoreHandler& Core() override { return core_; }
  const std::shared_ptr<avcore::SerialTaskQueue>& Queue() const override { return queue_; }
  std::shared_ptr<avcore::AudioDevicePlugin> AudioDevice() const override { return nullptr; }
  std::shared_ptr<avcore::AudioProcessPlugin2> AudioProcess() const override { return nullptr; }
  std::shared_ptr<avcore::AudioEncoderPlugin> AudioEncoder() const override { return nullptr; }
  std::shared_ptr<avcore::LivePlayerPlugin> LivePlayer() const override { return nullptr; }
  std::shared_ptr<avcore::CaptureVideoPlugin> VideoCapture() const override { return nullptr; }
  std::shared_ptr<avcore::VideoEncoderPlugin> VideoEncoder() const override { return encoder_; }
  std::shared_ptr<avcore::VideoRenderPlugin> VideoRender() const override { return render_; }
  std::shared_ptr<avcore::VideoCanvasPlugin> VideoCanvas() const override { return canvas_; }
  std::shared_ptr<avcore::CustomVideoPlugin> CustomVideo() const override { return nullptr; }
  std::shared_ptr<avcore::RtmpPusherPlugin> RtmpPusher() const override { return rtmp_; }
  std::shared_ptr<avcore::LumoPusherPlugin> LumoPusher() const override { return nullptr; }
  std::shared_ptr<avcore::ExternVideoPacketInfo> ExternVideoInfo() const override {
    return nullptr;
  }
  std::vector<std::shared_ptr<avcore::PluginInterface>> HeldPlugins() const override { return {}; }

  // Whether each stage holds its output: render, canvas, encoder.
  std::vector<bool> Held() const {
    return {render_->output_held(), canvas_->output_held(), encoder_->output_held()};
  }

  avcore::MicroCoreHandler core_;

 private:
  mutable avcore::LivePusherConfig config_;
  const std::string url_ = "rtmp://127.0.0.1/live/key";
  const std::shared_ptr<avcore::SerialTaskQueue> queue_;
  const std::shared_ptr<avcore::VideoRenderPlugin> render_;
  const std::shared_ptr<avcore::VideoCanvasPlugin> canvas_;
  const std::shared_ptr<avcore::VideoEncoderPlugin> encoder_;
  const std::shared_ptr<avcore::RtmpPusherPlugin> rtmp_;
};

const std::vector<bool> kAllHeld = {true, true, true};
const std::vector<bool> kNoneHeld = {false, false, false};

class PushTransportHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The RTMP pusher's own events reach the transport as the engine passes them on.
    engine_.core_.RegisterExternMsgHandler(
        [this](const std::shared_ptr<const avcore::PluginMsg>& msg) {
          if (auto* notice = dynamic_cast<const avcore::EventNotifyReq*>(msg.get())) {
            transport_.FollowEvent(*notice);
          }
          return 0;
        });
    ASSERT_EQ(engine_.RtmpPusher()->Init(avcore::PusherInitReq()), 0);
    ASSERT_EQ(transport_.StartRtmp(), 0);
  }

  static avcore::EventNotifyReq Notice(uint32_t code,
                                       int32_t source = avcore::kRtmpPusherPluginId) {
    return avcore::EventNotifyReq(code, 0, 0, source);
  }

  HoldingEngine engine_;
  PushTransport transport_{&engine_, [] {}, [] {}};
};

// Only the transport carrying the push moves the hold, and only with notices raised since it
// started: another transport's loss, or one of an earlier push that arrives late, holds nothing.
TEST_F(PushTransportHoldTest, OnlyTheCarryingTransportsLaterEventsMoveTheHold) {
  const avcore::EventNotifyReq stale = Notice(avcore::kRtmpEventConnectionLost);
  ASSERT_EQ(transport_.StopRtmp(), 0);
  ASSERT_EQ(transport_.StartRtmp(), 0);
  transport_.FollowEvent(stale);
  EXPECT_EQ(engine_.Held(), kNoneHeld);
  transport_.FollowEvent(Notice(avcore::kLumoEventConnectionLost, avcore::kLumoPusherPluginId));
  EXPECT_EQ(engine_.Held(), kNoneHeld);
  transport_.FollowEvent(Notice(avcore::kRtmpEventReconnectStart, -1));
  EXPECT_EQ(engine_.Held(), kNoneHeld);

  transport_.FollowEvent(Notice(avcore::kRtmpEventConnectionLost));
  EXPECT_EQ(engine_.Held(), kAllHeld);
  // Another transport's success does not end it; the carrier's does.
  transport_.FollowEvent(Notice(avcore::kLumoEventReconnectSuccess, avcore::kLumoPusherPluginId));
  EXPECT_EQ(engine_.Held(), kAllHeld);
  transport_.FollowEvent(Notice(avcore::kRtmpEventReconnectSuccess));
  EXPECT_EQ(engine_.Held(), kNoneHeld);

  // A stop ends a hold, and the stopped transport's late notices hold nothing.
  transport_.FollowEvent(Notice(avcore::kRtmpEventReconnectFailed));
  EXPECT_EQ(engine_.Held(), kAllHeld);
  ASSERT_EQ(transport_.StopRtmp(), 0);
  EXPECT_EQ(engine_.Held(), kNoneHeld);
  transport_.FollowEvent(Notice(avcore::kRtmpEventConnectionLost));
  EXPECT_EQ(engine_.Held(), kNoneHeld);
}

// A loss and a success raised on two threads reach the transport in either order, or at once:
// the hold ends as the later-raised one says, the same in the render, the canvas and the
// encoder.
TEST_F(PushTransportHoldTest, CrossingLossAndSuccessEndAsTheLaterRaisedOneSays) {
  // Delivered one after the other, the older last.
  for (const bool loss_first : {true, false}) {
    SCOPED_TRACE(loss_first ? "loss raised first" : "success raised first");
    const avcore::EventNotifyReq first =
        Notice(loss_first ? avcore::kRtmpEventConnectionLost : avcore::kRtmpEventReconnectSuccess);
    const avcore::EventNotifyReq second =
        Notice(loss_first ? avcore::kRtmpEventReconnectSuccess : avcore::kRtmpEventConnectionLost);
    transport_.FollowEvent(second);
    transport_.FollowEvent(first);
    EXPECT_EQ(engine_.Held(), loss_first ? kNoneHeld : kAllHeld);
  }

  // Delivered at once from two threads, many times over.
  constexpr int kRounds = 500;
  int unlike = 0;  // rounds that left the stages holding differently
  int wrong = 0;   // rounds that left them as the older notice says
  for (int round = 0; round < kRounds; ++round) {
    const bool loss_first = round % 2 == 0;
    const avcore::EventNotifyReq first =
        Notice(loss_first ? avcore::kRtmpEventConnectionLost : avcore::kRtmpEventReconnectSuccess);
    const avcore::EventNotifyReq second =
        Notice(loss_first ? avcore::kRtmpEventReconnectSuccess : avcore::kRtmpEventConnectionLost);
    std::atomic<int> ready{0};
    const auto deliver = [&](const avcore::EventNotifyReq& notice) {
      ++ready;
      while (ready < 2) {
      }
      transport_.FollowEvent(notice);
    };
    std::thread a(deliver, std::cref(first));
    std::thread b(deliver, std::cref(second));
    a.join();
    b.join();
    const std::vector<bool> held = engine_.Held();
    if (held != kAllHeld && held != kNoneHeld) {
      ++unlike;
    } else if (held != (loss_first ? kNoneHeld : kAllHeld)) {
      ++wrong;
    }
  }
  EXPECT_EQ(unlike, 0) << "of " << kRounds << " rounds";
  EXPECT_EQ(wrong, 0) << "of " << kRounds << " rounds";
}

}  // namespace
}  // namespace engine
