// Screen pushing with the test as the broadcast extension: it shares frames and audio through
// the application group and hears what the pusher tells it. Engine calls of the stream input
// go to a tap.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_test_util.h"
#include "api/morvo_stream_engine_call.h"
#include "common/pusher_records/live_pusher_callback_data.h"
#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/json_value.h"
#include "morvo/morvo_live_push_config.h"
#include "platform/app_group/application_group.h"
#include "platform/system/application_state.h"
#include "platform/system/device_model.h"

namespace {

using Params = std::map<std::string, std::string>;
// Both ends open this one name, the pusher through startScreenCapture and the test through
// OpenExtension, so they meet in the same directory below MORVO_APP_DIR.
constexpr char kGroup[] = "group.morvo.screen";

// Everything that happens on other threads, waited for with a cap.
class Journal {
 public:
  // The three vectors grow by one element each under the same lock, so an index found by WaitFor
  // also fits Call and Bytes. A notification is added with a default call and serves only as a
  // named entry.
  void Add(const std::string& entry, const MorvoStreamEngineCall& call = MorvoStreamEngineCall()) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(entry);
    calls_.push_back(call);
    // The call's bytes are valid only during the call.
    bytes_.emplace_back(call.data, call.data + (call.data ? call.size : 0));
    // The stored call must not keep a pointer to memory that ends with the call; tests read the
    // copy through Bytes.
    calls_.back().data = nullptr;
    cv_.notify_all();
  }
  // The index of the first `entry` at or after `from`, waiting up to 5 s; -1 when none came.
  int WaitFor(const std::string& entry, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    int found = -1;
    // The predicate runs once before the first wait, so an entry that is already there is found
    // without sleeping. Every later wake-up scans again from `from`, since several entries may
    // have come in between.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (size_t i = from; i < entries_.size(); ++i) {
        if (entries_[i] == entry) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Counts what has arrived so far and does not wait. A test that expects nothing must first wait
  // for something later, or destroy the pusher.
  int Count(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    int count = 0;
    for (const std::string& e : entries_) count += e == entry;
    return count;
  }
  // Taken before an action, this is the `from` that makes WaitFor pass over entries of the same
  // name recorded earlier.
  size_t Size() {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }
  MorvoStreamEngineCall Call(int index) {
    std::lock_guard<std::mutex> lock(mu_);
    // A -1 from WaitFor turns into a huge index and at() throws, so tests assert the index first.
    // The call is returned by value because another thread's Add may move the vector's storage.
    return calls_.at(static_cast<size_t>(index));
  }
  std::vector<uint8_t> Bytes(int index) {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_.at(static_cast<size_t>(index));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
  std::vector<MorvoStreamEngineCall> calls_;
  std::vector<std::vector<uint8_t>> bytes_;
};

// Builds the JSON package the extension shares for one encoded frame. "length" counts the raw
// bytes, not the longer Base64 text, and the dts lies 1000 below the pts. The encoded size stays
// 720x1280 here; only the screen size varies, and that is what the pusher's fitting works from.
std::string Package(const std::vector<uint8_t>& data, int64_t pts, int32_t screen_width,
                    int32_t screen_height) {
  return "{\"length\":" + std::to_string(data.size()) +
         ",\"width\":720,\"height\":1280,\"data\":\"" +
         rtc::Base64::Encode(data.data(), data.size()) + "\",\"pts\":" + std::to_string(pts) +
         ",\"dts\":" + std::to_string(pts - 1000) +
         ",\"frameType\":1,\"screenWidth\":" + std::to_string(screen_width) +
         ",\"screenHeght\":" + std::to_string(screen_height) + "}";
}

// Gives -1 when the text does not parse, so a missing or broken record fails the comparisons with
// the expected zero or positive numbers.
double NumberOf(const std::string& json, const char* name) {
  JsonValue* root = JsonParseText(json.c_str());
  const double value = root ? JsonObjectGetNumber(JsonValueAsObject(root), name) : -1;
  JsonValueFree(root);
  return value;
}

// An integer and not a bool, so that text that does not parse (-1) differs from both false (0) and
// true (1).
int32_t BoolOf(const std::string& json, const char* name) {
  JsonValue* root = JsonParseText(json.c_str());
  const int32_t value = root ? JsonObjectGetBool(JsonValueAsObject(root), name) : -1;
  JsonValueFree(root);
  return value;
}

// Puts the pusher between two observers: a tap that stands for the engine and an extension side
// opened on the same group. Both write into journal_, which lets a test wait for either and
// compare their order. A test calls Create first, then OpenExtension if it shares media.
class PusherScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/morvo_pusher_screen_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    setenv("MORVO_CACHE_DIR", dir_.c_str(), 1);
    // The directory variables are set before Create, so the pusher under test and the extension
    // side resolve the group to this test's own directory.
    setenv("MORVO_APP_DIR", (dir_ + "/app").c_str(), 1);
    config_ = std::make_shared<MorvoLivePushConfig>(MorvoLivePushResolution720P);
    config_->externMainStream = true;
  }
  void TearDown() override {
    // The pusher goes first, while the journal, the reports and the directory its handlers use
    // still exist. The application state and the device model are reset after that, so this pusher
    // does not react to the reset, and the next test starts from the active state.
    pusher_.reset();
    extension_notifications_.reset();
    extension_defaults_.reset();
    platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
    platform::SetHardwareModelForTesting("");
    unsetenv("MORVO_APP_DIR");
    unsetenv("MORVO_CACHE_DIR");
    std::filesystem::remove_all(dir_);
  }

  // Kept apart from SetUp so that a test can still change config_ before the pusher is built from
  // it, as the camera test does with externMainStream.
  void Create() {
    pusher_ = MorvoLivePusherCore::initWithConfig(config_);
    ASSERT_NE(pusher_, nullptr);
    // The sink runs on whichever thread reports, hence the lock around reports_.
    pusher_->SetReportSinkForTesting([this](int64_t, const Params& params) {
      std::lock_guard<std::mutex> lock(reports_mu_);
      reports_.push_back(params);
    });
    // With the tap in place CallStreamEngine hands the call here and leaves the engine alone. The
    // 0 returned makes every tapped call look successful to the pusher.
    pusher_->SetStreamEngineTapForTesting([this](const MorvoStreamEngineCall& call) {
      journal_.Add(call.op, call);
      return 0;
    });
  }

  // The extension's side of the group; it hears the pusher's three notifications.
  void OpenExtension() {
    extension_defaults_ = platform::GroupUserDefaults::Open(kGroup);
    extension_notifications_ = platform::GroupNotificationCenter::Open(kGroup);
    ASSERT_TRUE(extension_defaults_ && extension_notifications_);
    for (const char* name : {"VideoFrameInfo", "EncoderBitrateInfo", "StopScreenEncoder"}) {
      // The handler keeps only the pointer to the name. That is enough because the names are
      // string literals, which outlive the observer.
      extension_notifications_->AddObserver(name, [this, name] { journal_.Add(name); });
    }
  }

  void ShareVideoFile(const std::string& package) {
    // The file is written before the notification is posted, because the notification carries no
    // data: a reader woken earlier would find the previous package or none.
    ASSERT_TRUE(platform::WriteFileAtomically(
        platform::ApplicationGroupContainer(kGroup) + "/videoFrame.package", package));
    ASSERT_TRUE(extension_notifications_->Post("VideoFrameChange"));
  }

  // Reports are written on the pusher's threads: wait, with a cap, for `count` of them.
  bool WaitForReports(const std::string& value, size_t count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // ReportsOf takes and releases the lock on each round, and the sleep happens outside it, so
    // the sink can add reports between two looks.
    while (ReportsOf(value).size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::vector<Params> ReportsOf(const std::string& value) {
    std::lock_guard<std::mutex> lock(reports_mu_);
    std::vector<Params> found;
    for (const Params& report : reports_) {
      // at() throws for a report without "value", so every report that reaches the sink has to
      // carry that key.
      if (report.at("value") == value) found.push_back(report);
    }
    return found;
  }

  std::string dir_;
  std::shared_ptr<MorvoLivePushConfig> config_;
  // Takes the publish, so that a push starts there, and drops it at once.
  pusher_test::DroppingServer dropping_;
  // Declared ahead of the extension's center and the pusher, so it is destroyed after both; their
  // handlers add to it until they are gone.
  Journal journal_;
  std::unique_ptr<platform::GroupUserDefaults> extension_defaults_;
  std::unique_ptr<platform::GroupNotificationCenter> extension_notifications_;
  // TearDown resets this explicitly. Left to the destructor, reports_mu_ and reports_ below would
  // be destroyed before it, while its sink can still write to them.
  std::unique_ptr<MorvoLivePusherCore> pusher_;
  std::mutex reports_mu_;
  std::vector<Params> reports_;
};

TEST_F(PusherScreenTest, OnlyASinglePathComponentNamesTheGroup) {
  Create();
  // An empty name or "." would mean the directory of all groups, and ".." its parent. From
  // app/groups, "../../etc" leads to etc directly in the test directory, which is the path checked
  // below.
  for (const char* bad : {"", ".", "..", "a/b", "../../etc"}) {
    EXPECT_EQ(pusher_->startScreenCapture(bad), -1) << bad;
  }
  // Not even the parent directory exists yet, which shows that a name is refused before anything
  // is created on disk.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/app/groups"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/etc"));
  EXPECT_EQ(pusher_->startScreenCapture(kGroup), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/app/groups/" + kGroup));
}

TEST_F(PusherScreenTest, TheExtensionsFramesReachTheEngineOnlyWhilePushing) {
  Create();
  OpenExtension();
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);

  // The push start tells the extension how to encode.
  ASSERT_EQ(pusher_->startPushWithURL(dropping_.Url("screen")), 0);
  ASSERT_TRUE(pusher_->isPushing());
  ASSERT_GE(journal_.WaitFor("VideoFrameInfo"), 0);
  // Read only after the notification has come, since the value is stored for the extension to
  // fetch when it is told.
  const std::string info = extension_defaults_->ValueForKey("VideoFrameInfo");
  EXPECT_EQ(NumberOf(info, "VideoFrameRate"), 20);
  EXPECT_EQ(NumberOf(info, "VideoWidth"), 720);
  EXPECT_EQ(NumberOf(info, "VideoHeight"), 1280);
  EXPECT_EQ(NumberOf(info, "Ration"), 0);
  EXPECT_EQ(NumberOf(info, "targetVideoBitrate"), config_->targetVideoBitrate());
  EXPECT_EQ(NumberOf(info, "gopSize"), 2);
  EXPECT_EQ(BoolOf(info, "enableNarrowbandAndHDForScreenPusher"), 1);

  // A frame that claims more bytes than it carries hands on only what it carries.
  std::string liar = Package({7, 8, 9, 10}, 2000000, 1170, 2532);
  // The search text is exactly 10 characters long and matches because the payload has four bytes.
  // Only the claimed length changes to 400; the Base64 data still decodes to four bytes.
  liar.replace(liar.find("\"length\":4"), 10, "\"length\":400");
  ShareVideoFile(liar);
  // The first frame of the push fits the push size to the screen.
  int at = journal_.WaitFor("ChangeCustomVideoResolution");
  ASSERT_GE(at, 0);
  EXPECT_EQ(journal_.Call(at).width, 720);
  // The push width 720 gives 720 * 2532 / 1170 = 1558.2 for the height, and the next multiple of
  // 16 is 1568.
  EXPECT_EQ(journal_.Call(at).height, 1568);
  EXPECT_TRUE(config_->enableExternSampleBufferSize);
  at = journal_.WaitFor("InputEncodedVideoData");
  ASSERT_GE(at, 0);
  EXPECT_EQ(journal_.Bytes(at), (std::vector<uint8_t>{7, 8, 9, 10}));
  EXPECT_EQ(journal_.Call(at).pts, 2000000);

  // The same package through the defaults key.
  ASSERT_TRUE(extension_defaults_->SetValue("VideoPackage", Package({5}, 3000000, 1170, 2532)));
  // Setting the key is enough here, no notification is posted by hand. The search starts behind
  // the previous frame, which has the same entry name and would otherwise be found again.
  at = journal_.WaitFor("InputEncodedVideoData", static_cast<size_t>(at) + 1);
  ASSERT_GE(at, 0);
  EXPECT_EQ(journal_.Bytes(at), (std::vector<uint8_t>{5}));

  // Two 16-bit little-endian samples, 1 and 2: one stereo frame of four bytes, matching "size" and
  // "channels" in the package.
  const uint8_t pcm[] = {1, 0, 2, 0};
  ASSERT_TRUE(
      platform::WriteFileAtomically(platform::ApplicationGroupContainer(kGroup) + "/audioFrame.pcm",
                                    "{\"channels\":2,\"sampleRate\":48000,\"size\":4,\"data\":\"" +
                                        rtc::Base64::Encode(pcm, sizeof(pcm)) + "\"}"));
  ASSERT_TRUE(extension_notifications_->Post("AudioFrameChange"));
  at = journal_.WaitFor("InputStreamAudioData");
  ASSERT_GE(at, 0);
  EXPECT_EQ(journal_.Bytes(at), std::vector<uint8_t>(pcm, pcm + 4));
  EXPECT_EQ(journal_.Call(at).sample_rate, 48000);
  EXPECT_EQ(journal_.Call(at).channels, 2);

  // The engine's request for another bitrate reaches the extension's encoder.
  avcore::LivePusherCallbackData data{};
  data.value1 = 1500;
  pusher_->OnEngineEvent(static_cast<int32_t>(0xf003020e), data);
  ASSERT_GE(journal_.WaitFor("EncoderBitrateInfo"), 0);
  EXPECT_EQ(NumberOf(extension_defaults_->ValueForKey("EncoderBitrateInfo"), "bitrate"), 1500);

  // The broadcast ends: the push stops and the extension is told.
  ASSERT_TRUE(extension_defaults_->SetValue("FinishBroadcast", "true"));
  ASSERT_GE(journal_.WaitFor("StopScreenEncoder"), 0);
  // The stop's closing report follows the teardown of the capture.
  ASSERT_TRUE(WaitForReports("stopPush", 1));
  EXPECT_FALSE(config_->enableExternSampleBufferSize);
  EXPECT_EQ(config_->sampleBufferSize.width, 0);
  // Capture is over until it is set up again: later frames are not read.
  const int frames = journal_.Count("InputEncodedVideoData");
  // The frames sent after the stop claim a 750x1334 screen, unlike the 1170x2532 before, so
  // reading one of them could show up as a new fit as well as a new frame.
  const int fits = journal_.Count("ChangeResolution");
  ShareVideoFile(Package({6}, 4000000, 750, 1334));
  ASSERT_TRUE(extension_defaults_->SetValue("VideoPackage", Package({6}, 4000000, 750, 1334)));
  // A marker behind them on the extension's own watcher.
  const size_t seen = journal_.Size();
  ASSERT_TRUE(extension_notifications_->Post("StopScreenEncoder"));
  ASSERT_GE(journal_.WaitFor("StopScreenEncoder", seen), 0);
  EXPECT_EQ(journal_.Count("InputEncodedVideoData"), frames);
  EXPECT_EQ(journal_.Count("ChangeResolution"), fits);
}

TEST_F(PusherScreenTest, FramesBeforeThePushOnlyFitTheSize) {
  Create();
  OpenExtension();
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
  ShareVideoFile(Package({1, 2, 3}, 1000000, 750, 1334));
  const int at = journal_.WaitFor("ChangeCustomVideoResolution");
  ASSERT_GE(at, 0);
  // 720 * 1334 / 750 = 1280.64 lies just above 1280, so the height goes up to the next multiple of
  // 16, 1296.
  EXPECT_EQ(journal_.Call(at).height, 1296);
  // Destruction waits for the handler under way; nothing was handed on.
  pusher_.reset();
  EXPECT_EQ(journal_.Count("InputEncodedVideoData"), 0);
}

TEST_F(PusherScreenTest, ASecondSetUpReplacesTheFirstGroup) {
  Create();
  OpenExtension();
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
  ASSERT_EQ(pusher_->startScreenCapture("group.morvo.other"), 0);
  // This screen would be fitted to a height of 1296 and the other group's to 1568, so the height
  // found below tells which group was read.
  ShareVideoFile(Package({1}, 1000000, 750, 1334));  // the first group: no longer read
  auto other = platform::GroupNotificationCenter::Open("group.morvo.other");
  ASSERT_TRUE(other);
  ASSERT_TRUE(platform::WriteFileAtomically(
      platform::ApplicationGroupContainer("group.morvo.other") + "/videoFrame.package",
      Package({1}, 1000000, 1170, 2532)));
  ASSERT_TRUE(other->Post("VideoFrameChange"));
  const int at = journal_.WaitFor("ChangeResolution");
  ASSERT_GE(at, 0);
  EXPECT_EQ(journal_.Call(at).height, 1568);
  pusher_.reset();
  // Counted after the pusher is gone, when no handler can add a late second fit.
  EXPECT_EQ(journal_.Count("ChangeResolution"), 1);
}

TEST_F(PusherScreenTest, TheScreenSizeFitsThePushWidth) {
  Create();
  // The expected sizes follow from rounding the width up to a multiple of 16 first and deriving
  // the height from the rounded width. At 1080P, 1080 becomes 1088, then 1088 * 2532 / 1170 =
  // 2354.6 becomes 2368. With 720x1270 the height rounds up to 1280, the size already pushed.
  const struct {
    int64_t resolution;
    int64_t orientation;
    const char* model;
    int32_t screen_width, screen_height;
    int32_t width, height;  // 0: no change
  } kCases[] = {
      {MorvoLivePushResolution720P, 0, "", 1170, 2532, 720, 1568},
      {MorvoLivePushResolution720P, 0, "", 750, 1334, 720, 1296},
      {MorvoLivePushResolution720P, 1, "", 1170, 2532, 1568, 720},
      {MorvoLivePushResolution720P, 0, "", 720, 1270, 0, 0},  // fits as it is
      {MorvoLivePushResolution1080P, 0, "iPhone10,3", 1170, 2532, 720, 1568},
      {MorvoLivePushResolution1080P, 0, "iPhone12,1", 1170, 2532, 1088, 2368},
      {MorvoLivePushResolution720P, 0, "", 0, 2532, 0, 0},
      {MorvoLivePushResolution720P, 0, "", 1170, -1, 0, 0},
      {MorvoLivePushResolution720P, 0, "", 1, 4096, 0, 0},  // far too tall to encode
  };
  for (const auto& c : kCases) {
    config_->setResolution(c.resolution);
    config_->orientation = c.orientation;
    platform::SetHardwareModelForTesting(c.model);
    const int before = journal_.Count("ChangeResolution");
    const size_t from = journal_.Size();
    // Called directly, without capture or push. The count checked for the unchanged cases relies
    // on the resolution calls having been made by the time this returns.
    pusher_->checkScreenSize(c.screen_width, c.screen_height);
    const std::string label =
        std::to_string(c.screen_width) + "x" + std::to_string(c.screen_height) + " " + c.model;
    if (c.width == 0) {
      EXPECT_EQ(journal_.Count("ChangeResolution"), before) << label;
      continue;
    }
    const int at = journal_.WaitFor("ChangeResolution", from);
    ASSERT_GE(at, 0) << label;
    EXPECT_EQ(journal_.Call(at).width, c.width) << label;
    EXPECT_EQ(journal_.Call(at).height, c.height) << label;
  }
}

TEST_F(PusherScreenTest, TheBackgroundPausesACameraPushButNotAScreenPush) {
  config_->externMainStream = false;
  Create();
  // Sets the status by hand, so the background handling can be tested without a server or a
  // running push.
  pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusPushing);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
  // Read without waiting: the test expects the pause to be reported before
  // SetApplicationStateForTesting returns.
  ASSERT_EQ(ReportsOf("pause").size(), 1u);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  const std::vector<Params> resume = ReportsOf("resume");
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0].count("costTime"), 1u);
  EXPECT_EQ(resume[0].count("totalUploadSize"), 1u);

  // Leaving while the push stops: the return does not resume; the next start does.
  pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusPushStopping);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  EXPECT_EQ(ReportsOf("pause").size(), 2u);
  EXPECT_EQ(ReportsOf("resume").size(), 1u);

  // Already paused by the host: nothing to do either way.
  pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusPaused);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  EXPECT_EQ(ReportsOf("pause").size(), 2u);

  // The extension goes on recording during a screen push.
  pusher_->pusherTypeChangedWithStatus(MorvoLivePushStatusPushing);
  // The status is pushing, as in the first part, where the background did pause. The active screen
  // capture is the difference that keeps both counts unchanged.
  ASSERT_EQ(pusher_->startScreenCapture(kGroup), 0);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  EXPECT_EQ(ReportsOf("pause").size(), 2u);
  EXPECT_EQ(ReportsOf("resume").size(), 1u);
}

}  // namespace
