/*
 * Tests the live pusher engine through its public calls and, by a subclass that widens access,
 * through its internal steps and flags. The message tests send a plugin message into the micro
 * core, let the engine's queue run the host callback, then read what EventHost recorded. The flush
 * between sending and reading matters, because the callback runs on the engine's queue and not on
 * the test's thread. Some tests set state flags by hand instead of going through a real
 * initialisation, and the log-based ones count lines captured while a LogLines object is alive.
 */
#include "engine/pusher/native_live_pusher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/pusher_records/audio_encoder_state_rsp.h"
#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/video_encoder_records.h"
#include "common/pusher_support/event_monitor.h"
#include "common/rtcore/rtc_base/video_frame.h"
#include "core/audio_device_msgs.h"
#include "core/ex_event_msg.h"
#include "core/serial_task_queue.h"
#include "logging/scoped_temp_dir.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/fake_camera.h"
#include "plugins/plugin_test_util.h"

namespace engine {
namespace {

// Reaches the engine's internal steps.
class TestPusher : public NativeLivePusher {
 public:
  using NativeLivePusher::config_;
  using NativeLivePusher::micro_core_;
  using NativeLivePusher::music_;
  using NativeLivePusher::paused_;
  using NativeLivePusher::PostExEvent;
  using NativeLivePusher::ReleasePlugins;
  using NativeLivePusher::initialized_;
  using NativeLivePusher::restarting_;
  using NativeLivePusher::RestartInternal;
  using NativeLivePusher::StartPreviewInternal;
  using NativeLivePusher::StartPushInternal;
  using NativeLivePusher::StartPushStreamInternal;
  using NativeLivePusher::StopPreviewInternal;
  using NativeLivePusher::StopPushInternal;
  using NativeLivePusher::StopPushStreamInternal;
  using NativeLivePusher::UnInitInternal;
  using NativeLivePusher::state_;
  using NativeLivePusher::user_data_;
  using NativeLivePusher::video_capture_;
};

// Covers an engine that was never initialised: UnInit must answer kErrInvalidState and leave the
// object usable, and ReleasePlugins must tolerate having nothing, or nothing more, to release.
TEST(NativeLivePusherTest, StartsCreatedWithDefaultsAndRefusesUnInitWhenNotInitialised) {
  EXPECT_EQ(NativeLivePusher::GetSDKVersion(), "4.4.8");
  TestPusher pusher;
  EXPECT_EQ(pusher.state(), kStateCreated);
  EXPECT_EQ(pusher.task_queue()->name(), "live_pusher_tid");
  ASSERT_NE(pusher.config(), nullptr);
  EXPECT_EQ(pusher.config()->fps, avcore::LivePusherConfig().fps);
  EXPECT_EQ(pusher.UnInit(), kErrInvalidState);
  pusher.ReleasePlugins();
  pusher.ReleasePlugins();  // a second release finds nothing to do
}

// The log capture is created before the engine so that it also sees the constructor's line. The
// destructor goes through the same refused UnInit as an explicit call would, which is where the
// "invalid state" line comes from.
TEST(NativeLivePusherTest, ConstructionAndDestructionAreLogged) {
  avcore::testing_util::LogLines logs;
  // Held outside the inner scope so the queue object outlives the engine and can still be asked
  // whether it was stopped.
  std::shared_ptr<avcore::SerialTaskQueue> queue;
  {
    NativeLivePusher pusher;
    queue = pusher.task_queue();
    EXPECT_EQ(logs.Count("create native live pusher="), 1);
  }
  EXPECT_EQ(logs.Count("UnInit return invalid state"), 1);
  EXPECT_EQ(logs.Count("release native pusher="), 1);
  EXPECT_TRUE(queue->IsStopped());
}

TEST(NativeLivePusherTest, SynchronousCallsOnAStoppedQueueReturnMinusOne) {
  TestPusher pusher;
  pusher.task_queue()->Stop();
  // The body never runs: the result must not be left unset.
  EXPECT_EQ(pusher.StartPreview(nullptr, 64, 48, true), -1);
  EXPECT_EQ(pusher.Resume(true), -1);
}

TEST(NativeLivePusherTest, EventsTakeTheExternalMessageRoad) {
  TestPusher pusher;
  std::shared_ptr<const avcore::ExEventMsg> seen;
  // The lambda's cast is unchecked, so the test confirms the message type afterwards, before it
  // looks at the values.
  pusher.micro_core_.RegisterExternMsgHandler(
      [&](const std::shared_ptr<const avcore::PluginMsg>& msg) {
        seen = std::static_pointer_cast<const avcore::ExEventMsg>(msg);
        return 0;
      });
  // There is no flush before the check below, so the handler has to run inside this call and not
  // later on the queue.
  pusher.PostExEvent(0xf0030201, 1, 2, 3, 4, 5, 6, "", "");
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->type, avcore::kPluginMsgExEvent);
  EXPECT_EQ(seen->id, 0xf0030201u);
  EXPECT_EQ(seen->value5, 5);
  EXPECT_EQ(seen->value6, 6);
}

// Its address travels through the engine as an opaque pointer. The create callbacks cast it
// straight back, so they may only be registered with a Host as their user pointer.
struct Host {
  int creates = 0;
};
void FilterCreate(void* user, platform::EglContext*) { static_cast<Host*>(user)->creates++; }
// A pass-through filter: it hands back the texture it was given and ignores the size, the
// timestamp and the user pointer.
uint32_t FilterProcess(uint32_t texture, uint32_t, uint32_t, int64_t, void*) { return texture; }
void Destroy(void*) {}
void DetectorCreate(void* user) { static_cast<Host*>(user)->creates++; }
intptr_t DetectorProcess(void*, uint32_t, uint32_t, int32_t, int32_t, void*, void*) { return 0; }

// A set with a required callback missing is refused with -2: the process function for the filter,
// the create function for the detector. The refusal must not stick, since a complete set for the
// same host is accepted right after.
TEST(NativeLivePusherTest, ForwardsBridgeCallbacks) {
  NativeLivePusher pusher;
  Host host;
  EXPECT_EQ(pusher.SetCustomFilterCallbacks(&host, &FilterCreate, nullptr, &Destroy), -2);
  EXPECT_EQ(pusher.SetCustomFilterCallbacks(&host, &FilterCreate, &FilterProcess, &Destroy), 0);
  EXPECT_EQ(pusher.SetCustomDetectorCallbacks(&host, nullptr, &DetectorProcess, &Destroy), -2);
  EXPECT_EQ(pusher.SetCustomDetectorCallbacks(&host, &DetectorCreate, &DetectorProcess, &Destroy),
            0);
}

TEST(NativeLivePusherTest, CacheDirectoryIsCreatedOwnerOnlyUnderTheCaches) {
  // Must exist before the path is asked for, because the getter creates the directory as a side
  // effect and would otherwise do so in the real caches directory.
  logtest::ScopedTempDir dir;  // points the caches directory into itself
  const std::string path = NativeLivePusher::GetCacheDirectory();
  EXPECT_EQ(path, dir.caches() + "/MorvoLivePusher_Cache/");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits and keeps the permissions. An exact 0700 means that group
  // and others have no access at all.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What the host's callback saw, with the thread it ran on.
struct Delivered {
  int event;
  avcore::LivePusherCallbackData data;
  bool on_engine_queue;
};

// Records callbacks for later checks. The queue has to be set before the engine can call back,
// since Callback dereferences it to note whether it runs on that queue. The mutex guards events,
// which the callback fills on one thread while the test reads on another.
struct EventHost {
  std::shared_ptr<avcore::SerialTaskQueue> queue;
  std::mutex mutex;
  std::vector<Delivered> events;

  static void Callback(int event, avcore::LivePusherCallbackData& data, void* user) {
    auto* host = static_cast<EventHost*>(user);
    std::lock_guard<std::mutex> lock(host->mutex);
    // The data arrives by reference and is stored by value, so a record does not depend on the
    // engine's object after the callback returns.
    host->events.push_back({event, data, host->queue->IsCurrent()});
  }
};

// Push URLs carry their signature in the query and the stream key in the path: the engine's
// log lines keep scheme, host, port and application only.
TEST(NativeLivePusherTest, RefusedPushUrlsAreLoggedWithoutKeyOrSignature) {
  const char* urls[] = {"rtsp://live.example/push/stream-key?token=secret-token",
                        "http://live.example/app/stream-key?auth_key=1700000000-0-0-secret"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    avcore::testing_util::LogLines logs;
    TestPusher pusher;
    // No real initialisation runs here; the flag and the state are set by hand so that the start
    // step sees an engine that is previewing.
    pusher.initialized_ = true;
    pusher.state_ = kStatePreviewing;
    int32_t result = 0;
    // The body has to run on the engine's queue, where its thread check passes. The result starts
    // at 0, so a body that never ran would fail the non-zero check below.
    pusher.task_queue()->InvokeInternal(rtc::Location("test", "test"),
                                        [&] { result = pusher.StartPushInternal(url); });
    EXPECT_NE(result, 0);
    // Exactly one line must name the host. Without this check the two zero counts below would also
    // pass if nothing had been logged.
    EXPECT_EQ(logs.Matching("live.example").size(), 1u);
    EXPECT_EQ(logs.Count("secret"), 0);
    EXPECT_EQ(logs.Count("stream-key"), 0);
    // Put back before the destructor runs, since no initialisation took place that would match the
    // flag.
    pusher.initialized_ = false;
  }
}

#if !defined(NDEBUG)
// The engine's bodies belong to its queue: reached from another thread they stop the process
// instead of racing the queue over the plugins.
TEST(NativeLivePusherDeathTest, BodiesCalledOffTheEngineQueueFire) {
  // The threadsafe style runs the test binary anew for each death check instead of only forking,
  // which matters in a process that already has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestPusher pusher;
  // The statement runs in a child process, so the parent's engine is untouched and serves all the
  // checks that follow.
  EXPECT_DEATH(pusher.StartPushInternal("rtmp://127.0.0.1/live/s"),
               "called off the thread or queue that owns it");
  EXPECT_DEATH(pusher.UnInitInternal(), "called off the thread or queue that owns it");
  EXPECT_DEATH(pusher.StartPreviewInternal(), "called off the thread or queue that owns it");
  EXPECT_DEATH(pusher.StopPreviewInternal(), "called off the thread or queue that owns it");
  EXPECT_DEATH(pusher.StopPushInternal(), "called off the thread or queue that owns it");
  EXPECT_DEATH(pusher.RestartInternal(), "called off the thread or queue that owns it");
  EXPECT_DEATH(pusher.StartPushStreamInternal("rtmp://127.0.0.1/live/s"),
               "called off the thread or queue that owns it");
  EXPECT_DEATH(pusher.StopPushStreamInternal(), "called off the thread or queue that owns it");
  EXPECT_DEATH(pusher.music_.StopInternal(), "called off the thread or queue that owns it");
}
#endif

// The process-wide report target follows the newest engine and is cleared when that engine
// goes, so reports from other threads never reach a released engine's core.
TEST(NativeLivePusherTest, ReportsReachTheNewestEngineAndNeverAReleasedOne) {
  std::atomic<bool> stop{false};
  // Reports without a pause while engines come and go below, so that a report can overlap both the
  // construction and the destruction of an engine.
  std::thread reporter([&] {
    while (!stop) avcore::ReportEventMonitor(1, "busy", {{"k", "v"}});
  });
  for (int i = 0; i < 10; ++i) {
    auto pusher = std::make_unique<NativeLivePusher>();
    std::this_thread::yield();
    pusher.reset();  // a report still using its core would be a use after free
  }
  stop = true;
  // Joined before the host is registered below; otherwise "busy" reports would reach it too and
  // break the count of exactly one event.
  reporter.join();

  EventHost host;
  auto older = std::make_unique<NativeLivePusher>();
  auto newer = std::make_unique<NativeLivePusher>();
  host.queue = newer->task_queue();
  // Both engines report to the same host, so a report delivered twice would show up as two events.
  // The host holds only the newer engine's queue, so on_engine_queue also tells which engine made
  // the delivery.
  older->InitEventNotify(&EventHost::Callback, &host);
  newer->InitEventNotify(&EventHost::Callback, &host);
  older.reset();  // the older engine goes first: the newer one stays the target
  avcore::ReportEventMonitor(1, "still", {});
  newer->task_queue()->Flush(true, true);
  {
    // The lock lives only in this block. Held across the reset of the newer engine, it could block
    // a callback running on the queue while the engine shuts down.
    std::lock_guard<std::mutex> lock(host.mutex);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(host.events[0].event), avcore::kEventMonitorId);
    EXPECT_EQ(host.events[0].data.text1, "still");
    EXPECT_TRUE(host.events[0].on_engine_queue);
  }
  newer.reset();
  avcore::ReportEventMonitor(1, "gone", {});  // no engine: nothing is sent
}

// Connects a recording host to an engine that has not been initialised, which is enough for
// messages to be dispatched and delivered.
class PluginMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue comes first: once the callback is registered an event may arrive, and Callback
    // needs the queue.
    host_.queue = pusher_.task_queue();
    pusher_.InitEventNotify(&EventHost::Callback, &host_);
  }

  // Sends through the micro core's external road, as plugins do, and waits for delivery.
  int32_t Send(std::shared_ptr<avcore::PluginMsg> msg) {
    // The result is the handler's own answer, taken before the flush. It tells whether the message
    // was accepted, not whether the host heard anything.
    const int32_t result = pusher_.micro_core_.SendExternMsg(msg);
    pusher_.task_queue()->Flush(true, true);
    return result;
  }
  int32_t Notify(uint32_t code, int32_t value1 = 0) {
    return Send(std::make_shared<avcore::EventNotifyReq>(code, value1, 0));
  }
  // Lists the codes in order of delivery as int. Codes from 0x80000000 up turn negative on the
  // way, which is why expectations such as 0xf003020a are cast to int.
  std::vector<int> Codes() {
    std::lock_guard<std::mutex> lock(host_.mutex);
    std::vector<int> codes;
    for (const Delivered& d : host_.events) codes.push_back(d.event);
    return codes;
  }

  // Declared before the engine and therefore destroyed after it, so the callback's target outlives
  // anything the engine still delivers while it is torn down.
  EventHost host_;
  TestPusher pusher_;
};

TEST_F(PluginMsgTest, ExEventsReachTheHostWithEveryValueOnTheEngineQueue) {
  // The value 1LL << 40 does not fit in 32 bits, so a narrowing anywhere along the way would show.
  EXPECT_EQ(
      Send(std::make_shared<avcore::ExEventMsg>(0xf003020b, 1, 2, 3, 4, 5, 1LL << 40, "a", "b")),
      0);
  ASSERT_EQ(host_.events.size(), 1u);
  const Delivered& d = host_.events[0];
  EXPECT_EQ(static_cast<uint32_t>(d.event), 0xf003020bu);
  EXPECT_TRUE(d.on_engine_queue);
  EXPECT_EQ(d.data.value1, 1);
  EXPECT_EQ(d.data.value4, 4);
  EXPECT_EQ(d.data.value5, 5);
  EXPECT_EQ(d.data.value6, 1LL << 40);
  EXPECT_EQ(d.data.text1, "a");
  EXPECT_EQ(d.data.text2, "b");
}

TEST_F(PluginMsgTest, RefusesNullAndUnknownMessagesAndIgnoresAudioEncoderState) {
  avcore::testing_util::LogLines logs;
  // Called directly and not through Send, so that the null pointer reaches the engine's own check
  // without passing the micro core.
  EXPECT_EQ(pusher_.PluginMsgProcess(nullptr), -2);
  EXPECT_EQ(logs.Count("input is error in PluginMsgProcess"), 1);
  EXPECT_EQ(Send(std::make_shared<avcore::PluginMsg>(99)), -2);
  EXPECT_EQ(logs.Count("msg type is unknow!"), 1);
  // The lumo pusher's new-bitrate notice is the engine's own business, not the host's.
  EXPECT_EQ(Send(std::make_shared<avcore::PluginMsg>(15)), 0);
  // The count runs over the whole test: still 1 means that type 15 added no line of its own after
  // type 99 did.
  EXPECT_EQ(logs.Count("msg type is unknow!"), 1);
  EXPECT_EQ(Send(std::make_shared<avcore::AudioEncoderStateRsp>(1)), 0);
  // A message whose class does not match its type forwards nothing.
  EXPECT_EQ(Send(std::make_shared<avcore::PluginMsg>(avcore::kPluginMsgEventNotify)), 0);
  EXPECT_TRUE(Codes().empty());
  // Without user data nothing is delivered and unknown messages are dropped quietly.
  pusher_.user_data_ = nullptr;
  EXPECT_EQ(Send(std::make_shared<avcore::PluginMsg>(15)), 0);
  EXPECT_EQ(Notify(0x30020901), 0);
  EXPECT_TRUE(Codes().empty());
}

// While restarting_ is set, a notice is either delivered and ends the restart, or dropped and
// leaves the flag on. For example, 0xf0030901 as an event notice reaches the host as 0xf0030206
// and clears the flag, while the same code as a capture notice is dropped and the restart goes on.
TEST_F(PluginMsgTest, RestartPassesOnlyErrorsAndThePushStartedNotice) {
  struct Case {
    uint32_t code;
    bool capture;   // sent as a capture notice
    int delivered;  // the code the host hears, 0 for none
    bool restarting_after;
  };
  const Case cases[] = {
      {0xf0030905, false, 0, true},                              // reconnect start: dropped
      {0x10003002, false, 0, true},                              // below the error range: dropped
      {0x30020901, false, 0x30020901, false},                    // an error ends the restart
      {0xf0030901, false, static_cast<int>(0xf0030206), false},  // push started: restarted
      {0x30030900, true, 0x30030900, false},
      {0xf0030901, true, 0, true},  // the capture road does not rename
      {0x10000001, true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    host_.events.clear();
    // Set again for each row, because a delivered notice clears it.
    pusher_.restarting_ = true;
    if (c.capture) {
      Send(std::make_shared<avcore::CaptureEventNotifyReq>(c.code));
    } else {
      Notify(c.code);
    }
    EXPECT_EQ(Codes(), c.delivered ? std::vector<int>{c.delivered} : std::vector<int>{});
    EXPECT_EQ(pusher_.restarting_.load(), c.restarting_after);
  }
  host_.events.clear();
  // Outside a restart nothing is filtered: two codes that were dropped in the table above now
  // reach the host unchanged.
  pusher_.restarting_ = false;
  Notify(0xf0030905);
  Send(std::make_shared<avcore::CaptureEventNotifyReq>(0x10000001));
  EXPECT_EQ(Codes(), (std::vector<int>{static_cast<int>(0xf0030905), 0x10000001}));
}

TEST_F(PluginMsgTest, EncoderErrorsAndFallBacksAreReportedThroughTheEventMonitor) {
  avcore::testing_util::LogLines logs;
  // Selects the codec name in the log line: with 1 the error is logged as H265.
  pusher_.config_->videoHardEncoderCodec = 1;
  auto rsp = std::make_shared<avcore::VideoEncoderStateRsp>(0x10003006, 0);
  rsp->value2 = -12;
  EXPECT_EQ(Send(rsp), 0);
  EXPECT_EQ(logs.Count("Video  Encode Error with H265"), 1);
  // The fall-back notice is reported and delivered as well; the error only reported.
  Notify(0x3002090a, 7);
  const int monitor = static_cast<int>(avcore::kEventMonitorId);
  // Three events from two messages: the encoder error gives one monitor report, the fall-back
  // gives a monitor report followed by the notice itself.
  ASSERT_EQ(Codes(), (std::vector<int>{monitor, monitor, 0x3002090a}));
  EXPECT_EQ(host_.events[0].data.text1, "videoEncoderError");
  EXPECT_NE(host_.events[0].data.text2.find("\"encoderErrorRet\":\"-12\""), std::string::npos);
  // The report writes codes in decimal: 268447750 is 0x10003006, the state sent above.
  EXPECT_NE(host_.events[0].data.text2.find("\"errCode\":\"268447750\""), std::string::npos);
  EXPECT_EQ(host_.events[1].data.text1, "vyxDownToRtmp");
  EXPECT_NE(host_.events[1].data.text2.find("\"errCode\":\"7\""), std::string::npos);
}

TEST_F(PluginMsgTest, BgmRequestsAreIgnoredWhenTheHostPlayerIsUsed) {
  pusher_.config_->useQivPlayerForBGM = true;
  EXPECT_EQ(Send(std::make_shared<avcore::AudioPlayBGMReq>(2, 48000, 3840)), 0);
  pusher_.config_->useQivPlayerForBGM = false;
  EXPECT_EQ(Send(std::make_shared<avcore::AudioPlayBGMReq>(2, 48000, 3840)), 0);
  EXPECT_TRUE(Codes().empty());
}

// Adds a capture plugin on a fake camera with a measured rate of exactly 24, the starting point
// for the rate figures in the tests below.
class EncoderFrameRateTest : public PluginMsgTest {
 protected:
  void SetUp() override {
    PluginMsgTest::SetUp();
    // Installed before the plugin is created and initialised, so that the capture opens the fake
    // camera and not a real device.
    avbase::SetVideoCaptureForTesting(&camera_);
    capture_ = std::make_shared<avcore::CaptureVideoPlugin>(&pusher_.micro_core_,
                                                            avcore::kCaptureVideoPluginId);
    capture_->Init();
    avcore::CaptureVideoConfig config;
    config.width = 720;
    config.height = 1280;
    // A failed assertion here skips the test body but TearDown still runs. It can rely on
    // capture_, which is set before the first assertion.
    ASSERT_EQ(capture_->CaptureInit(&config), 0);
    ASSERT_EQ(capture_->CaptureStart(-1, 1), 0);
    // 24 frames over one second make a measured rate of 24.
    for (int i = 0; i < 23; ++i) Deliver(10000000 + i * 1000000 / 23);
    // The loop gives 23 frames, the last at 10956521 microseconds. This one is the 24th and lands
    // exactly one second after the first.
    Deliver(11000000);
    ASSERT_EQ(capture_->GetCaptureFps(), 24);
    std::atomic_store(&pusher_.video_capture_, capture_);
  }
  // The engine lets go of the plugin before it is shut down, and the fake camera is unregistered
  // last, while camera_ still exists.
  void TearDown() override {
    std::atomic_store(&pusher_.video_capture_, std::shared_ptr<avcore::CaptureVideoPlugin>());
    capture_->UnInit();
    avbase::SetVideoCaptureForTesting(nullptr);
  }

  void Deliver(int64_t pts_us) {
    // Room for a small NV12 picture: two luma rows of 8 bytes, then one interleaved chroma row of
    // 8 that serves both, 24 bytes in all. The picture is 6 wide, so each row ends in 2 bytes of
    // padding.
    const int32_t size = 8 * 2 + 8;
    auto* block = static_cast<uint8_t*>(std::calloc(size, 1));
    const int32_t strides[4] = {8, 8, 0, 0};
    avbase::VideoFrame frame(block, block, block + 16, nullptr, size, strides, 6, 2,
                             avbase::kVideoNV12, 0);
    // The rate is measured from these timestamps and not from the clock, so SetUp can feed a
    // second of video without waiting for it.
    frame.pts_us_ = pts_us;
    capture_->OnFrame(&frame);
  }

  avcore::testing_util::FakeCamera camera_;
  std::shared_ptr<avcore::CaptureVideoPlugin> capture_;
};

// The encoder asks for 30 but the camera delivers only 24, so the new rate is taken from the
// measured one: 24 - 2 = 22. As 22 is below minFps of 25, the warning 0x30020303 comes before the
// rate change, which carries the old and the new rate.
TEST_F(EncoderFrameRateTest, LowersTheCaptureBelowTheEncoderRequest) {
  avcore::testing_util::LogLines logs;
  pusher_.config_->minFps = 25;
  EXPECT_EQ(Send(std::make_shared<avcore::VideoEncoderStateRsp>(0x10003002, 30)), 0);
  EXPECT_EQ(logs.Count("SetFrameRate 22"), 1);
  ASSERT_EQ(Codes(), (std::vector<int>{0x30020303, static_cast<int>(0xf003020a)}));
  EXPECT_EQ(host_.events[1].data.value1, 24);
  EXPECT_EQ(host_.events[1].data.value2, 22);
}

// Here the request of 20 is below the measured 24, so the new rate starts from the request: 20 - 2
// = 18. That is above the first minFps of 15, so no warning is due.
TEST_F(EncoderFrameRateTest, PausedOrAboveMinFpsRaisesOnlyTheRateChange) {
  pusher_.config_->minFps = 15;
  Send(std::make_shared<avcore::VideoEncoderStateRsp>(0x10003002, 20));
  pusher_.config_->minFps = 25;
  // With minFps at 25 a rate of 18 would bring the warning as well; being paused holds it back,
  // while the rate change is still reported.
  pusher_.paused_ = true;
  Send(std::make_shared<avcore::VideoEncoderStateRsp>(0x10003002, 20));
  EXPECT_EQ(Codes(),
            (std::vector<int>{static_cast<int>(0xf003020a), static_cast<int>(0xf003020a)}));
  EXPECT_EQ(host_.events[0].data.value2, 18);
  // Rates below 3, no request and other states change nothing.
  host_.events.clear();
  Send(std::make_shared<avcore::VideoEncoderStateRsp>(0x10003002, 2));
  Send(std::make_shared<avcore::VideoEncoderStateRsp>(0x10003002, 0));
  Send(std::make_shared<avcore::VideoEncoderStateRsp>(0x10003001, 20));
  EXPECT_TRUE(Codes().empty());
}

}  // namespace
}  // namespace engine
