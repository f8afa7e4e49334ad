/*
 * Drives the overlay and SEI calls of a pusher whose state the fixture sets by hand, with a real
 * render plugin behind it. Results are read mainly from log text, so a test's expected counts
 * depend on the exact messages of the engine and the plugin. Overlay requests finish on other
 * queues, so those queues are drained before a count is taken. Counts add up over the life of one
 * LogLines object, which is why some tests expect the same total again after a refused call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/pusher_records/live_pusher_config.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/engine_test_util.h"
#include "plugins/plugin_test_util.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

using avcore::testing_util::LogLines;

// The render plugin here has no GL context: it takes every request and refuses it on its
// queue, freeing what it was given (the leak checker sees any block left behind).
class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pusher_.initialized_ = true;
    pusher_.state_ = kStatePreviewing;
    pusher_.video_render_ = std::make_shared<avcore::VideoRenderPlugin>(
        &pusher_.micro_core_, avcore::kVideoRenderPluginId);
    pusher_.video_render_->Init();
  }
  // The engine queue is drained first because a queued AddPushImage task still uses the render
  // plugin. The RTMP pusher is set by the SEI test alone, hence the null check.
  void TearDown() override {
    pusher_.task_queue()->Flush(true, true);
    pusher_.video_render_->UnInit();
    pusher_.video_render_.reset();
    if (pusher_.rtmp_pusher_) testing_util::Unpublish(pusher_.rtmp_pusher_.get());
    pusher_.rtmp_pusher_.reset();
    pusher_.initialized_ = false;
  }

  // Log lines of the render plugin once it ran what was queued for it.
  int RenderSaw(LogLines* logs, const std::string& text) {
    // The order matters: an AddPushImage task on the engine queue hands its request to the render
    // plugin, so draining the render queue first could miss it.
    pusher_.task_queue()->Flush(true, true);
    pusher_.video_render_->GetTaskQueue()->Flush(true, true);
    return logs->Count(text);
  }
  // Push images are released with std::free, so test blocks must come from the malloc family and
  // not from new[].
  static uint8_t* Block(size_t bytes) { return static_cast<uint8_t*>(std::calloc(bytes, 1)); }

  testing_util::OpenPusher pusher_;
};

// The failure text does two jobs: it is the log line to look for and, by its prefix, tells the SEI
// call from the overlay calls.
struct Operation {
  const char* failure;  // the invalid-state error
  std::function<void(NativeLivePusher&)> call;
};
// Exactly one 2x2 picture: 2 rows of 2 pixels at 4 bytes each.
const uint8_t kPixels[16] = {};
const Operation kOperations[] = {
    {"SetWaterMarkVisible invalid state", [](NativeLivePusher& p) { p.SetWaterMarkVisible(true); }},
    {"AddWaterMark invalid state",
     [](NativeLivePusher& p) { p.AddWaterMark("/tmp/w.png", 0.2f, 0.1f, 0.5f, 0.5f); }},
    {"AddWaterMarkBuffer() invalid state",
     [](NativeLivePusher& p) { p.AddWaterMarkBuffer(kPixels, 2, 2, 2, 0.5f, 0.5f, 0.1f, 0.1f); }},
    {"AddAnimatedImages invalid state",
     [](NativeLivePusher& p) {
       // Holds in both tests that use the table, since each puts the engine in a condition where
       // the call is refused.
       EXPECT_EQ(p.AddAnimatedImages("/tmp/a.gif", 0, 1000, 0, false, 0.5f, 0.5f, 0.1f, 0.1f), -1);
     }},
    {"RemoveAnimatedImages invalid state", [](NativeLivePusher& p) { p.RemoveAnimatedImages(3); }},
    {"AddSeiInfo invalid state",
     [](NativeLivePusher& p) { p.AddSeiInfo(kPixels, 4, 1, 0, false, false); }},
};

TEST_F(OverlayTest, EveryOperationNeedsThePreview) {
  // The render plugin is still present, so the refusal can only come from the state half of the
  // check.
  pusher_.state_ = kStateInitialized;
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.failure);
    LogLines logs;
    op.call(pusher_);
    EXPECT_EQ(RenderSaw(&logs, op.failure), 1);
    EXPECT_EQ(RenderSaw(&logs, "Render"), 0);  // nothing reached the render plugin
  }
}

TEST_F(OverlayTest, AudioOnlyEnginesIgnoreOverlaysSilentlyButNotSei) {
  pusher_.config_->audioOnly = true;
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.failure);
    LogLines logs;
    op.call(pusher_);
    const bool sei = std::string(op.failure).rfind("AddSeiInfo", 0) == 0;
    // Overlay calls return quietly for an audio-only engine, while AddSeiInfo folds that case into
    // its invalid-state error.
    EXPECT_EQ(RenderSaw(&logs, "invalid state"), sei ? 1 : 0);
    EXPECT_EQ(RenderSaw(&logs, "Render"), 0);
  }
}

TEST_F(OverlayTest, WatermarksAndAdornmentsReachTheRender) {
  LogLines logs;
  pusher_.AddWaterMark("/tmp/a.png", 0.2f, 0.1f, 0.5f, 0.25f);
  pusher_.AddWaterMark("/tmp/b.png", 0.2f, 0.1f, 0.5f, 0.75f);
  pusher_.AddWaterMark(nullptr, 0.2f, 0.1f, 0.5f, 0.75f);
  // Width, height, x and y all differ here, so two swapped fields would change the text and fail
  // the match.
  EXPECT_EQ(RenderSaw(&logs,
                      "RenderAddWatermarkReq path /tmp/a.png w 0.200000 h 0.100000 x "
                      "0.500000 y 0.250000"),
            1);
  EXPECT_EQ(RenderSaw(&logs, "RenderAddWatermarkReq path /tmp/b.png"), 1);
  EXPECT_EQ(RenderSaw(&logs, "AddWaterMark watermark path is null"), 1);
  pusher_.SetWaterMarkVisible(false);
  EXPECT_EQ(RenderSaw(&logs, "RenderWaterMarkVisibleReq ignore by state"), 1);
  // The path is valid as an argument, so this -1 comes after the request went to the render
  // plugin, unlike the null path below.
  EXPECT_EQ(pusher_.AddAnimatedImages("/nonexistent.gif", 0, 500, 90, true, 0.5f, 0.5f, 0.2f, 0.2f),
            -1);
  EXPECT_EQ(pusher_.AddAnimatedImages(nullptr, 0, 500, 0, false, 0, 0, 0, 0), -1);
  EXPECT_EQ(RenderSaw(&logs, "AddAnimatedImages watermark buffer is null"), 1);
}

TEST_F(OverlayTest, WatermarkPixelsAreCopiedAtTheCallAndSizesChecked) {
  LogLines logs;
  {
    // Gone before the render plugin runs, and ending with the last row's pixels.
    std::vector<uint8_t> host(3 * 4 + 2 * 4, 0xff);
    // Stride 3, width 2 and height 2 need 3 * 4 + 2 * 4 = 20 bytes, the size of the vector.
    // Copying two full rows would read 24 and run past its end.
    pusher_.AddWaterMarkBuffer(host.data(), 2, 2, 3, 0.5f, 0.5f, 0.1f, 0.1f);
  }
  EXPECT_EQ(RenderSaw(&logs, "RenderAddWatermarkReq buffer width 2 height 2"), 1);
  pusher_.AddWaterMarkBuffer(nullptr, 2, 2, 2, 0.5f, 0.5f, 0.1f, 0.1f);
  EXPECT_EQ(RenderSaw(&logs, "AddWaterMarkBuffer() watermark buffer is null"), 1);
  struct Size {
    int32_t width, height, stride;
  };
  // In turn: no width, a negative height, a stride of 3 below a width of 4, and a height so large
  // that the highest stride allowed, 536870911 / 2147483647, rounds down to 0.
  for (const Size& s : {Size{0, 2, 2}, Size{2, -1, 2}, Size{4, 2, 3}, Size{2, 0x7fffffff, 2}}) {
    pusher_.AddWaterMarkBuffer(kPixels, s.width, s.height, s.stride, 0.5f, 0.5f, 0.1f, 0.1f);
  }
  EXPECT_EQ(RenderSaw(&logs, "AddWaterMarkBuffer() invalid size"), 4);
  // Still the one request from the good picture, so none of the refused ones got through.
  EXPECT_EQ(RenderSaw(&logs, "RenderAddWatermarkReq buffer"), 1);
}

TEST_F(OverlayTest, PushImagesAreTakenOverAndFreedOnEveryPath) {
  LogLines logs;
  pusher_.AddPushImage(nullptr, 2, 2, 2, nullptr, 2, 2, 2);
  EXPECT_EQ(RenderSaw(&logs, "AddPushImage image buffer is null"), 1);
  // Only a pause image: accepted and handed on.
  pusher_.AddPushImage(Block(16), 2, 2, 2, nullptr, 0, 0, 0);
  EXPECT_EQ(RenderSaw(&logs, "RenderSetImageReq buffer width 2 height 2"), 1);
  // Not previewing: the engine frees both.
  pusher_.state_ = kStateInitialized;
  pusher_.AddPushImage(Block(16), 2, 2, 2, Block(16), 2, 2, 2);
  EXPECT_EQ(RenderSaw(&logs, "AddPushImage invalid state"), 1);
  // A stopped engine queue never runs the task: the images go with it.
  pusher_.task_queue()->Stop();
  // The task holds the last reference to the images, so dropping it unrun has to free both blocks.
  pusher_.AddPushImage(Block(16), 2, 2, 2, Block(16), 2, 2, 2);
  EXPECT_EQ(logs.Count("RenderSetImageReq buffer"), 1);
}

TEST_F(OverlayTest, SeiGoesToThePusherOfTheCurrentPush) {
  // Counts the SEI bytes that reach the RTMP pusher, so it tells a delivered call from one that
  // was only logged.
  auto sei_bytes = std::make_shared<std::atomic<int32_t>>(0);
  pusher_.rtmp_pusher_ = testing_util::MakeRtmpPusher(&pusher_.micro_core_, sei_bytes);
  testing_util::Publish(pusher_.rtmp_pusher_.get());
  pusher_.push_url_ = "rtmp://127.0.0.1/live/key";
  LogLines logs;
  const uint8_t info[] = {'h', 'e', 'l', 'l', 'o'};
  pusher_.AddSeiInfo(info, 0, 1, 0, false, false);
  pusher_.AddSeiInfo(nullptr, 5, 1, 0, false, false);
  EXPECT_EQ(logs.Count("AddSeiInfo SEI info is null"), 2);
  EXPECT_EQ(sei_bytes->load(), 0);
  pusher_.AddSeiInfo(info, 5, 1, 0, true, false);
  // The array has no terminating zero; the log prints exactly five characters because the size is
  // passed as the precision.
  EXPECT_EQ(logs.Count("AddSeiInfo info=hello, size=5, repeat=1, delay=0, keyFrameOnly=1"), 1);
  EXPECT_EQ(sei_bytes->load(), 5);
  // Another scheme's push does not hand it to the RTMP pusher.
  pusher_.push_url_ = "lumo://127.0.0.1/live/key";
  pusher_.AddSeiInfo(info, 5, 1, 0, false, false);
  // The RTMP pusher is still published, so the total staying at 5 shows that the URL scheme
  // decides, not which pusher exists.
  EXPECT_EQ(sei_bytes->load(), 5);
}

}  // namespace
}  // namespace engine
