/*
 * Drives the live pusher's camera, mute, mirror, bitrate, resolution and screen-push controls
 * against avcore plugins and a camera that records its calls. The fixture writes the engine's
 * state fields directly instead of going through a start sequence, and tests then change the
 * state, the pushing mark or the configuration to reach a given branch. Results are read from
 * return codes, the configuration, the camera's call list and captured log lines; the log tells
 * apart refusals that return the same code. Mirror and bitrate setters only queue their work, so
 * Settle must run between such a call and its expectations, while camera, mute and resolution
 * calls can be checked as soon as they return.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/video_encoder_records.h"
#include "engine/pusher/bitrate_monitor.h"
#include "engine/pusher/engine_test_util.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/plugin_test_util.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

using avcore::testing_util::LogLines;

// Starts each test previewing with a capture plugin in place but no render, encoder or audio
// device plugin; a test that needs one of those creates and initialises it itself.
class CameraControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pusher_.initialized_ = true;
    pusher_.state_ = kStatePreviewing;
    // The capture must be made before its plugin is shared with the pusher on the next line.
    capture_.Make(&pusher_.micro_core_, 24);
    pusher_.video_capture_ = capture_.plugin;
  }
  void TearDown() override {
    // Drops only the pusher's reference: capture_ holds the plugin too, so it is not uninitialised
    // here with the plugins that tests create.
    pusher_.video_capture_.reset();
    // The casts give the three plugin classes one pointer type for the list. Plugins a test did
    // not create, or already released, are null and skipped. The raw pointers stay valid because
    // the owning references are reset after the loop.
    for (avcore::PluginInterface* plugin :
         {static_cast<avcore::PluginInterface*>(pusher_.video_render_.get()),
          static_cast<avcore::PluginInterface*>(pusher_.video_encoder_.get()),
          static_cast<avcore::PluginInterface*>(pusher_.audio_device_.get())}) {
      if (plugin) plugin->UnInit();
    }
    pusher_.video_render_.reset();
    pusher_.video_encoder_.reset();
    pusher_.audio_device_.reset();
    pusher_.initialized_ = false;
  }
  // Runs what the setters queued on the engine queue.
  void Settle() { pusher_.task_queue()->Flush(true, true); }

  testing_util::OpenPusher pusher_;
  // Declared after pusher_ so that it is destroyed first: its plugin was made with a pointer to
  // the pusher's micro_core_.
  testing_util::MeasuredCapture capture_;
};

// The name doubles as the prefix of the setter's log lines, so it must match the text the setter
// passes to CameraControlAllowed.
struct Setter {
  const char* name;
  std::function<int32_t(NativeLivePusher&)> call;
};
const Setter kCameraSetters[] = {
    {"SwitchCamera", [](NativeLivePusher& p) { return p.SwitchCamera(); }},
    {"SetCameraAutoFocus", [](NativeLivePusher& p) { return p.SetCameraAutoFocus(false); }},
    {"SetCameraFocusOnPoint",
     [](NativeLivePusher& p) { return p.SetCameraFocusOnPoint(true, 0.5f, 0.5f); }},
    {"SetCameraExposure", [](NativeLivePusher& p) { return p.SetCameraExposure(1.0f); }},
    {"SetFlash", [](NativeLivePusher& p) { return p.SetFlash(true); }},
    {"SetCameraZoom", [](NativeLivePusher& p) { return p.SetCameraZoom(2.0f); }},
};

TEST_F(CameraControlTest, CameraSettersNeedThePreviewExceptZoom) {
  pusher_.state_ = kStateInitialized;
  for (const Setter& s : kCameraSetters) {
    SCOPED_TRACE(s.name);
    LogLines logs;
    // Zoom is the one setter that passes any_state as true, so being initialised is enough for it;
    // the others are refused and log one line each.
    const bool zoom = std::string(s.name) == "SetCameraZoom";
    EXPECT_EQ(s.call(pusher_), zoom ? 0 : kErrInvalidState);
    EXPECT_EQ(logs.Count(std::string(s.name) + " invalid state"), zoom ? 0 : 1);
  }
  EXPECT_EQ(capture_.camera.calls.back(), "SetCameraZoom 2");
  // Zoom skips the preview check but not the initialised check.
  pusher_.initialized_ = false;
  EXPECT_EQ(pusher_.SetCameraZoom(2.0f), kErrInvalidState);
}

// CameraControlAllowed tests audioOnly after the state and returns false without logging, so
// callers get kErrInvalidState with no log line. Zoom is refused as well, since any_state relaxes
// only the state check.
TEST_F(CameraControlTest, AudioOnlyEnginesRefuseCameraControlsSilently) {
  pusher_.config_->audioOnly = true;
  const size_t calls = capture_.camera.calls.size();
  for (const Setter& s : kCameraSetters) {
    SCOPED_TRACE(s.name);
    LogLines logs;
    EXPECT_EQ(s.call(pusher_), kErrInvalidState);
    EXPECT_EQ(logs.Count("invalid state"), 0);
  }
  EXPECT_EQ(pusher_.GetCameraMaxZoom(), 0.0f);
  EXPECT_EQ(capture_.camera.calls.size(), calls);
}

TEST_F(CameraControlTest, CameraSettersReachTheCameraAndTheConfiguration) {
  const int32_t position = pusher_.config_->cameraPosition;
  // A reference, so it sees later calls; the count taken next leaves out whatever the camera
  // recorded before this test's own calls.
  const std::vector<std::string>& calls = capture_.camera.calls;
  const size_t before = calls.size();
  EXPECT_EQ(pusher_.SwitchCamera(), 0);
  // The position is flipped as 1 - position, so a second switch restores the first value.
  EXPECT_EQ(pusher_.config_->cameraPosition, 1 - position);
  EXPECT_EQ(pusher_.SwitchCamera(), 0);
  EXPECT_EQ(pusher_.config_->cameraPosition, position);
  EXPECT_EQ(pusher_.SetFlash(true), 0);
  EXPECT_TRUE(pusher_.config_->flash);
  EXPECT_EQ(pusher_.SetCameraAutoFocus(false), 0);
  EXPECT_FALSE(pusher_.config_->autoFocus);
  EXPECT_EQ(pusher_.SetCameraZoom(3.0f), 0);
  EXPECT_EQ(pusher_.SetCameraExposure(-1.0f), 0);
  // Exposure is forwarded but not stored, so the field stays at 0 although -1 reached the camera.
  EXPECT_EQ(pusher_.config_->exposure, 0.0f);
  EXPECT_EQ(pusher_.SetCameraFocusOnPoint(true, 0.25f, 0.75f), 0);
  // One focus-point request becomes two camera calls, the point and then the face mode taken from
  // its auto-focus flag. SetCameraAutoFocus produces a face mode call alone.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()),
            (std::vector<std::string>{"SwitchCamera", "SwitchCamera", "SetTorch 1", "SetFaceMode 0",
                                      "SetCameraZoom 3", "SetExposure -1", "SetCameraFocusPoint",
                                      "SetFaceMode 1"}));
  // Without a capture plugin the setters succeed and the getters answer 0.
  pusher_.video_capture_.reset();
  EXPECT_EQ(pusher_.SetFlash(false), 0);
  EXPECT_EQ(pusher_.GetCameraMaxExposure(), 0.0f);
}

TEST_F(CameraControlTest, CameraGettersAnswerOnlyWhilePreviewing) {
  EXPECT_EQ(pusher_.GetCameraMaxZoom(), 16.0f);
  EXPECT_EQ(pusher_.GetCameraExposure(), 0.5f);
  EXPECT_EQ(pusher_.GetCameraMinExposure(), -2.0f);
  EXPECT_EQ(pusher_.GetCameraMaxExposure(), 2.0f);
  pusher_.state_ = kStateInitialized;
  LogLines logs;
  EXPECT_EQ(pusher_.GetCameraMaxZoom(), 0.0f);
  // A refused read answers 0, which is also a possible exposure inside the camera's -2 to 2 range;
  // the log line is what shows the refusal.
  EXPECT_EQ(pusher_.GetCameraMinExposure(), 0.0f);
  EXPECT_EQ(logs.Count("GetCameraMaxZoom invalid state"), 1);
  EXPECT_EQ(logs.Count("GetCameraMinExposure invalid state"), 1);
}

TEST_F(CameraControlTest, MuteAsksTheAudioDeviceAndNeedsAudio) {
  EXPECT_EQ(pusher_.SetMute(true), 0);  // no audio plugins
  EXPECT_FALSE(pusher_.config_->mute);  // stored only with a process plugin that applies it
  pusher_.audio_device_ = std::make_shared<avcore::AudioDevicePlugin>(&pusher_.micro_core_, 0);
  pusher_.audio_device_->Init();
  // The device's own error code is passed back unchanged, so callers can see codes other than
  // kErrInvalidState.
  EXPECT_EQ(pusher_.SetMute(true), 0x10005001);  // the device is not initialised
  {
    LogLines logs;
    pusher_.config_->videoOnly = true;
    // A video-only engine refuses without the warning, because that check comes after the preview
    // check that logs.
    EXPECT_EQ(pusher_.SetMute(true), kErrInvalidState);
    EXPECT_EQ(logs.Count("SetMute return invalid param"), 0);
  }
  LogLines logs;
  pusher_.state_ = kStateInitialized;
  // videoOnly is still set here, yet the warning appears: the preview check runs first.
  EXPECT_EQ(pusher_.SetMute(true), kErrInvalidState);
  EXPECT_EQ(logs.Count("SetMute return invalid param"), 1);
}

TEST_F(CameraControlTest, MirrorsToggleTheRenderOnlyWhenTheFlagChanges) {
  LogLines logs;
  pusher_.SetPushMirror(false);
  Settle();
  EXPECT_EQ(logs.Count("SetPushMirror return invalid param"), 1);  // no render plugin
  pusher_.video_render_ = std::make_shared<avcore::VideoRenderPlugin>(&pusher_.micro_core_,
                                                                      avcore::kVideoRenderPluginId);
  pusher_.video_render_->Init();
  // Written straight into the configuration so that the setters below find the flag already at the
  // requested value. The queue was settled just before, so no queued task is reading it meanwhile.
  pusher_.config_->pushMirror = true;
  pusher_.config_->previewMirror = true;
  pusher_.SetPushMirror(true);
  pusher_.SetPreviewMirror(true);
  Settle();
  // The result line is logged even when the toggle is skipped, so it proves the request ran, not
  // that the render changed.
  EXPECT_EQ(logs.Count("SetPushMirror result 0"), 1);
  EXPECT_EQ(logs.Count("SetPreviewMirror result 0"), 1);
  EXPECT_EQ(logs.Count("switch output mirror"), 0);
  pusher_.SetPushMirror(false);
  pusher_.SetPreviewMirror(false);
  Settle();
  EXPECT_FALSE(pusher_.config_->pushMirror);
  EXPECT_FALSE(pusher_.config_->previewMirror);
  // The plugin's switch takes no value, it just toggles, so one call per real change keeps the
  // render in step with the stored flag.
  EXPECT_EQ(logs.Count("RenderSwitchOutputMirrorReq switch output mirror"), 1);
  EXPECT_EQ(logs.Count("RenderSwitchPreviewMirrorReq switch preview mirror"), 1);
  pusher_.state_ = kStateInitialized;
  pusher_.SetPreviewMirror(true);
  Settle();
  EXPECT_EQ(logs.Count("SetPreviewMirror return invalid param"), 1);
  // A refused request leaves the flag alone; storing it without toggling would make the next equal
  // request a no-op.
  EXPECT_FALSE(pusher_.config_->previewMirror);
}

TEST_F(CameraControlTest, BitrateBoundsMoveTheEncoderTargetWhilePushing) {
  LogLines logs;
  // The odd minimum makes the halving below truncate.
  pusher_.config_->minBitrate = 301;
  pusher_.config_->maxBitrate = 1500;
  pusher_.SetMaxVideoBitrate(1000);  // previewing, not pushing
  Settle();
  EXPECT_EQ(logs.Count("SetMaxVideoBitrate return invalid param"), 1);
  EXPECT_EQ(pusher_.config_->maxBitrate, 1500);

  pusher_.pushing_ = true;
  auto encoder = std::make_shared<avcore::VideoEncoderPlugin>(&pusher_.micro_core_,
                                                              avcore::kVideoEncoderPluginId);
  encoder->Init();
  avcore::VideoEncoderInitReq request;
  request.width = 192;
  request.height = 320;
  // The encoder has to be open before the bounds change, since the setter updates its running
  // configuration.
  ASSERT_EQ(encoder->InitEnc(request), 0);
  pusher_.video_encoder_ = encoder;
  pusher_.SetMaxVideoBitrate(1000);
  Settle();
  EXPECT_EQ(pusher_.config_->maxBitrate, 1000);
  // The target is the middle of the bounds in integer arithmetic: (1000 + 301) / 2 = 650.
  EXPECT_EQ(encoder->GetEncoderRealtimeInfo().target_bitrate, 650);
  EXPECT_EQ(logs.Count("SetMaxVideoBitrate result 0"), 1);
  pusher_.SetMinVideoBitrate(400);
  Settle();
  EXPECT_EQ(pusher_.config_->minBitrate, 400);
  // The minimum setter pairs its value with the stored maximum of 1000, giving (1000 + 400) / 2 =
  // 700.
  EXPECT_EQ(encoder->GetEncoderRealtimeInfo().target_bitrate, 700);
  encoder->UnInitEnc(0);
}

TEST_F(CameraControlTest, ResolutionChangesTakeAnySizeButNegativeOnes) {
  LogLines logs;
  pusher_.ChangeResolution(-1, 640);
  EXPECT_EQ(logs.Count("ChangeResolution invalied param"), 1);
  // The size is checked before anything is stored, so the width keeps its earlier 720.
  EXPECT_EQ(pusher_.config_->width, 720);
  pusher_.state_ = kStateInitialized;
  // Zero passes because only negative values are refused, and the initialised state is accepted as
  // well as previewing. No Settle is needed: the change has been applied when the call returns.
  pusher_.ChangeResolution(0, 0);
  const avcore::LivePusherConfig& config = *pusher_.config_;
  EXPECT_EQ(config.width, 0);
  EXPECT_EQ(config.videoEncodingHeight, 0);
  EXPECT_EQ(logs.Count("ChangeResolution return"), 1);
  pusher_.state_ = kStateCreated;
  pusher_.ChangeResolution(368, 640);
  pusher_.ChangeCustomVideoResolution(368, 640);
  EXPECT_EQ(logs.Count("ChangeResolution invalid state"), 1);
  EXPECT_EQ(logs.Count("ChangeCustomVideoResolution invalid state"), 1);
  EXPECT_EQ(config.width, 0);
}

// A size change during a push takes the quality mode's bitrate range of the new size, and the
// encoder is brought inside it at once; the custom mode keeps the host's bitrates.
TEST_F(CameraControlTest, AResolutionChangeWhilePushingTakesTheRangeOfTheNewSize) {
  // A target above the new range drops to its maximum (1400 becomes 550), one below rises to its
  // minimum (500 becomes 600), and one inside stays (500 within 200 to 600).
  struct Case {
    const char* name;
    int32_t mode, from_width, from_height, target;  // the encoder's target before, kbps
    int32_t to_width, to_height;
    int32_t min, max, target_after;
  } const kCases[] = {
      {"quality first 540P to 180P", 0, 544, 960, 1400, 192, 320, 120, 550, 550},
      {"quality first 540P to 360P", 0, 544, 960, 1300, 368, 640, 300, 1000, 1000},
      {"quality first 180P to 720P", 0, 192, 320, 500, 720, 1280, 600, 2000, 600},
      {"resolution first inside the range", 1, 544, 960, 500, 368, 640, 200, 600, 500},
      {"custom", 2, 544, 960, 1300, 192, 320, 300, 1500, 1300},
  };
  pusher_.pushing_ = true;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto encoder = std::make_shared<avcore::VideoEncoderPlugin>(&pusher_.micro_core_,
                                                                avcore::kVideoEncoderPluginId);
    encoder->Init();
    avcore::VideoEncoderInitReq request;
    request.width = c.from_width;
    request.height = c.from_height;
    ASSERT_EQ(encoder->InitEnc(request), 0);
    pusher_.video_encoder_ = encoder;
    avcore::LivePusherConfig& config = *pusher_.config_;
    config.qualityMode = c.mode;
    // Reset for each case because the previous one may have replaced the bounds. The custom case
    // expects exactly these values back, which shows that they were left alone.
    config.minBitrate = 300;
    config.maxBitrate = 1500;
    config.width = c.from_width;
    config.height = c.from_height;
    pusher_.SetEncodingSize(c.from_width, c.from_height);
    // Passes the target as the maximum too, so the encoder starts from the case's own bitrate
    // rather than the middle of the bounds.
    ASSERT_EQ(encoder->UpdateConfigReq(c.target, c.target), 0);
    pusher_.ChangeResolution(c.to_width, c.to_height);
    EXPECT_EQ(config.videoEncodingWidht, c.to_width);
    EXPECT_EQ(config.minBitrate, c.min);
    EXPECT_EQ(config.maxBitrate, c.max);
    EXPECT_EQ(encoder->GetEncoderRealtimeInfo().target_bitrate, c.target_after);
    // Closes this case's encoder so the next can open its own at another size, and leaves TearDown
    // nothing to uninitialise.
    encoder->UnInitEnc(0);
    encoder->UnInit();
    pusher_.video_encoder_.reset();
  }
}

TEST_F(CameraControlTest, ScreenPushKeepsOneRecordOfTheHostEncoder) {
  // Set before the call because the record takes the frame rate and maximum bitrate when it is
  // created.
  pusher_.config_->fps = 20;
  pusher_.config_->maxBitrate = 900;
  pusher_.SetIosScreenPusherFlag();
  EXPECT_TRUE(pusher_.config_->screenPush);
  const std::shared_ptr<avcore::ExternVideoPacketInfo> record = pusher_.extern_video_info_;
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetEncoderRealtimeInfo().target_bitrate, 900);
  EXPECT_EQ(record->GetEncoderRealtimeInfo().target_frame_rate, 20);
  pusher_.SetIosScreenPusherFlag();
  // A repeated call returns early once a record exists, so the monitor keeps the object it was
  // given.
  EXPECT_EQ(pusher_.extern_video_info_, record);
  LogLines logs;
  pusher_.initialized_ = false;
  pusher_.SetIosScreenPusherFlag();
  EXPECT_EQ(logs.Count("SetIosScreenPusherFlag invalid state"), 1);
}

}  // namespace
}  // namespace engine
