/*
 * Checks the path from a music player's report to the engine's events and the sink's frames, and
 * the opposite path from plugin controls to the player. The listener is tried alone first, then
 * behind the internal player. For the player kit, fake classes are registered under the names
 * looked up at run time; they record messages and keep the delegate, through which the cases then
 * play the kit's part. The last case registers no kit and follows the fallback to the file player.
 */
#include "plugins/bgm_player.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/system/class_registry.h"
#include "plugins/bgm_test_util.h"
#include "plugins/qiv_live_ios_internal_player_bgm_player.h"
#include "plugins/qiv_live_ios_pelmor_player_bgm_player.h"

namespace avcore {
namespace {

using platform::MethodKind;
using platform::RuntimeArgs;
using platform::RuntimeObject;
using platform::RuntimeValue;
using testing_util::BgmEvents;
using testing_util::BgmTest;

// Same value as the listener's id for an unhandled state, which is private to its source file. It
// is 64 bits wide to match BgmEvent::id.
constexpr uint64_t kNoEvent = 0xffffffff;

class BgmPlayerTest : public BgmTest {};

TEST_F(BgmPlayerTest, ListenerTurnsReportsIntoEvents) {
  BGMPlayerListener listener(plugin_.get());
  // No state repeats the one before it, so the plugin has no reason to hold one back. State 2 has
  // no event of its own.
  for (int state : {3, 4, 5, 6, 2}) listener.OnStatusChanged(state);
  listener.OnProgress(5000, 200000);
  // The code 7 appears nowhere below: the event carries zeros and the log line just the two texts.
  listener.OnError(7, "open failed", "req-1");
  EXPECT_EQ((BgmEvents{{kBgmEventPlaying, 0, 0},
                       {kBgmEventPaused, 0, 0},
                       {kBgmEventStopped, 0, 0},
                       {kBgmEventCompleted, 0, 0},
                       {kNoEvent, 0, 0},
                       {kBgmEventProgress, 5000, 200000},
                       {kBgmEventOpenFailed, 0, 0}}),
            TakeEvents());
  EXPECT_EQ(1, logs_.Count("onError onStatusChanged unhandled state:2"));
  EXPECT_EQ(1, logs_.Count("onError msg=open failed, extra=req-1"));
}

TEST_F(BgmPlayerTest, ListenerWithoutPluginDropsReportsAndRefusesPcm) {
  BGMPlayerListener listener(nullptr);
  listener.OnStatusChanged(3);
  listener.OnProgress(1000, 2000);
  const uint8_t pcm[4] = {};
  // One stereo sample pair of 16 bits, 4 bytes. The refusal is silent, so the two log lines
  // counted below come from the status and the progress report.
  EXPECT_FALSE(listener.OnAudioData(pcm, 1, 1, 2, 44100, 4));
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(2, logs_.Count("onError player_service_ is null"));
}

TEST_F(BgmPlayerTest, InternalPlayerPcmReachesThePluginAsSamplesPerChannel) {
  // This value must come back in the frame's extra_.
  plugin_->ssrc.exchange(5);
  auto listener = std::make_shared<BGMPlayerListener>(plugin_.get());
  QivLiveiOSInternalPlayerBGMPlayer player(listener, 44100, 2);
  InternalPlayerCallback callback;
  callback.setSource(&player);
  // 10 ms at 44100 Hz: 441 samples * 2 channels * 2 bytes = 1764. The counting bytes below make a
  // shifted or swapped copy fail the memcmp.
  std::vector<uint8_t> pcm(1764);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i);
  callback.onPcmFrame(pcm.data(), 1764, 44100, 2);
  callback.setSource(nullptr);
  callback.onPcmFrame(pcm.data(), 1764, 44100, 2);  // detached: dropped
  auto frames = Frames();
  ASSERT_EQ(1u, frames.size());
  const avbase::AudioFrame& frame = *frames[0]->frame;
  EXPECT_EQ(441, frame.samples_);
  EXPECT_EQ(2, frame.channels_);
  EXPECT_EQ(44100, frame.sample_rate_);
  EXPECT_EQ(5, frame.extra_);
  EXPECT_EQ(kLivePlayerPluginId, frames[0]->source_id);
  ASSERT_EQ(1764, frame.size_);
  EXPECT_EQ(0, std::memcmp(frame.Data(), pcm.data(), pcm.size()));
}

// The player kit as the host would link it: records every message, keeps the delegate.
class FakeKitObject : public RuntimeObject {
 public:
  // The map holds the messages the object admits to; Method answers kNone for others, while Send
  // records whatever it is given.
  explicit FakeKitObject(std::map<std::string, MethodKind> methods)
      : methods_(std::move(methods)) {}
  MethodKind Method(const std::string& selector) const override {
    auto it = methods_.find(selector);
    return it == methods_.end() ? MethodKind::kNone : it->second;
  }
  // Writes a call as the selector followed by its arguments, such as "setLoop: 1" or "setDelegate:
  // obj". An argument prints as "obj" if it has an object, else as its text, else as its integer,
  // so an empty text shows up as a number.
  RuntimeValue Send(const std::string& selector, const RuntimeArgs& args) override {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string call = selector;
    for (const RuntimeValue& arg : args) {
      call += " " + (arg.object          ? std::string("obj")
                     : !arg.text.empty() ? arg.text
                                         : std::to_string(arg.integer));
      // A null delegate does not replace the kept one, so the callback can still be reached after
      // its player has gone.
      if (selector == "setDelegate:" && arg.object) delegate = arg.object;
      if (selector == "setUrlSource:" && arg.object) {
        call += ":" + arg.object->Send("text", {}).text;
      }
    }
    calls.push_back(call);
    // Runs under the mutex; an answer that sends to this same object would deadlock.
    return answer(selector, args);
  }
  // Swapping empties the record, so a call returns what came since the previous one.
  std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> taken;
    taken.swap(calls);
    return taken;
  }

  // Replies with an empty value until a test puts its own function here.
  std::function<RuntimeValue(const std::string&, const RuntimeArgs&)> answer =
      [](const std::string&, const RuntimeArgs&) { return RuntimeValue(); };
  std::shared_ptr<RuntimeObject> delegate;
  std::vector<std::string> calls;

 private:
  std::mutex mutex_;
  std::map<std::string, MethodKind> methods_;
};

// Stands for a class of the kit. Messages to the class itself go to an inner FakeKitObject, so
// they are recorded apart from those to its instances.
class FakeKitClass : public platform::RuntimeClass {
 public:
  FakeKitClass(std::map<std::string, MethodKind> class_methods,
               std::function<std::shared_ptr<RuntimeObject>()> make)
      : object_(std::move(class_methods)), make_(std::move(make)) {}
  MethodKind Method(const std::string& selector) const override { return object_.Method(selector); }
  RuntimeValue Send(const std::string& selector, const RuntimeArgs& args) override {
    return object_.Send(selector, args);
  }
  // Without a maker there are no instances, as for the global settings, which take class messages
  // alone.
  std::shared_ptr<RuntimeObject> NewInstance() override { return make_ ? make_() : nullptr; }
  std::vector<std::string> TakeCalls() { return object_.TakeCalls(); }

 private:
  FakeKitObject object_;
  std::function<std::shared_ptr<RuntimeObject>()> make_;
};

// A value object of the kit: fixed results by message name.
class KitRecord : public RuntimeObject {
 public:
  explicit KitRecord(std::map<std::string, RuntimeValue> values) : values_(std::move(values)) {}
  MethodKind Method(const std::string& selector) const override {
    return values_.count(selector) ? MethodKind::kResult : MethodKind::kNone;
  }
  RuntimeValue Send(const std::string& selector, const RuntimeArgs&) override {
    // A name that is not in the map throws std::out_of_range, so a record must list whatever the
    // code under test reads.
    return values_.at(selector);
  }

 private:
  std::map<std::string, RuntimeValue> values_;
};

RuntimeValue Int(int64_t v) {
  RuntimeValue value;
  value.integer = v;
  return value;
}
RuntimeValue Text(const std::string& t) {
  RuntimeValue value;
  value.text = t;
  return value;
}
RuntimeValue Obj(std::shared_ptr<RuntimeObject> o) {
  RuntimeValue value;
  value.object = std::move(o);
  return value;
}

// Registers a fake player class, settings class and address class before the test body runs, so
// that the plugin's calls there find a kit. Reports are sent through the callback that the player
// handed over as its delegate.
class PelmorPlayerTest : public BgmTest {
 protected:
  void SetUp() override {
    BgmTest::SetUp();
    // Marks messages that return nothing; "duration" is the one the player object answers with a
    // value.
    const auto v = MethodKind::kNoResult;
    kit_player_ = std::make_shared<FakeKitObject>(
        std::map<std::string, MethodKind>{{"setDelegate:", v},
                                          {"setRenderingDelegate:", v},
                                          {"setAutoPlay:", v},
                                          {"prepare", v},
                                          {"setMuted:", v},
                                          {"start", v},
                                          {"pause", v},
                                          {"stop", v},
                                          {"setLoop:", v},
                                          {"setUrlSource:", v},
                                          {"duration", MethodKind::kResult}});
    // This duration returns as the second value of the progress events, since a position report
    // does not carry one.
    kit_player_->answer = [](const std::string& selector, const RuntimeArgs&) {
      return selector == "duration" ? Int(200000) : RuntimeValue();
    };
    // Hands out the same object each time, which lets the test read its calls and delegate.
    player_class_ = std::make_shared<FakeKitClass>(
        std::map<std::string, MethodKind>{{"setAudioSessionDelegate:", v}},
        [this] { return kit_player_; });
    settings_class_ = std::make_shared<FakeKitClass>(
        std::map<std::string, MethodKind>{{"forceAudioRendingFormat:fmt:channels:sample_rate:", v}},
        nullptr);
    auto url_source = std::make_shared<FakeKitObject>(
        std::map<std::string, MethodKind>{{"urlWithString:", MethodKind::kResult}});
    // The address object is reached through an instance: urlWithString: returns a record whose
    // "text" is the given address, which FakeKitObject::Send reads back.
    url_source->answer = [](const std::string&, const RuntimeArgs& args) {
      return Obj(std::make_shared<KitRecord>(
          std::map<std::string, RuntimeValue>{{"text", Text(args.at(0).text)}}));
    };
    auto url_class = std::make_shared<FakeKitClass>(std::map<std::string, MethodKind>{},
                                                    [url_source] { return url_source; });
    platform::RegisterClass("QivPlayer", player_class_);
    platform::RegisterClass("QivPlayerGlobalSettings", settings_class_);
    platform::RegisterClass("KjdUrlSource", url_class);
  }

  // Null when no delegate has been kept or it is of another type.
  std::shared_ptr<PelmorPlayerCallback> Callback() {
    return std::dynamic_pointer_cast<PelmorPlayerCallback>(kit_player_->delegate);
  }
  // Builds a kit audio frame of 10 ms: 441 stereo samples of 16 bits, 1764 bytes. Type, line count
  // and plane vary because the callback judges a frame by them.
  std::shared_ptr<RuntimeObject> AudioFrame(int64_t type, int64_t lines, const uint8_t* plane) {
    // Frames point at this one member array, so a new frame changes the plane of earlier ones.
    // Render one before building the next.
    planes_[0] = plane;
    return std::make_shared<KitRecord>(
        std::map<std::string, RuntimeValue>{{"frameType", Int(type)},
                                            {"audio_data_lineNum", Int(lines)},
                                            {"audio_data",
                                             [this] {
                                               RuntimeValue p;
                                               p.pointer = planes_;
                                               return p;
                                             }()},
                                            {"audio_format", Int(1)},
                                            {"audio_nb_samples", Int(441)},
                                            {"audio_channels", Int(2)},
                                            {"audio_sample_rate", Int(44100)},
                                            {"audio_data_lineSize", Int(1764)}});
  }
  // Needs a kept delegate, as Callback() is used unchecked; a nonzero integer means the frame was
  // taken.
  bool Render(const std::shared_ptr<RuntimeObject>& frame) {
    return Callback()->Send("onRenderingFrame:", {Obj(frame)}).integer != 0;
  }

  std::shared_ptr<FakeKitObject> kit_player_;
  std::shared_ptr<FakeKitClass> player_class_;
  std::shared_ptr<FakeKitClass> settings_class_;
  const uint8_t* planes_[1] = {nullptr};
};

TEST_F(PelmorPlayerTest, DrivesTheKitByMessageNames) {
  // The 48000 and 1 given here do not reach the kit: the forced format below stays s16, 2
  // channels, 44100.
  ASSERT_EQ(0, plugin_->Start("https://music/a.mp3", true, 48000, 1));
  EXPECT_EQ((std::vector<std::string>{"setAudioSessionDelegate: obj"}), player_class_->TakeCalls());
  EXPECT_EQ(
      (std::vector<std::string>{"forceAudioRendingFormat:fmt:channels:sample_rate: 1 s16 2 44100"}),
      settings_class_->TakeCalls());
  // Order counts in this comparison: both delegates are set before the source, and the source
  // before "prepare".
  EXPECT_EQ((std::vector<std::string>{"setDelegate: obj", "setRenderingDelegate: obj", "setLoop: 1",
                                      "setAutoPlay: 1", "setUrlSource: obj:https://music/a.mp3",
                                      "prepare", "setMuted: 1"}),
            kit_player_->TakeCalls());
  ASSERT_EQ(0, plugin_->Pause());
  ASSERT_EQ(0, plugin_->Resume());
  ASSERT_EQ(0, plugin_->Stop());
  // The kit has no resume message here; Resume arrives as "start".
  EXPECT_EQ((std::vector<std::string>{"pause", "start", "stop"}), kit_player_->TakeCalls());
  // The kit plays on its own: the playout pull is not passed on.
  plugin_->NeedMorePlayData(2, 44100, 1764);
  EXPECT_TRUE(kit_player_->TakeCalls().empty());
}

TEST_F(PelmorPlayerTest, KitReportsReachTheEngineAndOnlyAudioFramesReachTheMix) {
  ASSERT_EQ(0, plugin_->InitPlay(true, 44100, 2));
  ASSERT_NE(nullptr, Callback());
  // Clears whatever setting up the player sent, so the comparison below sees the reports alone.
  TakeEvents();
  const std::vector<uint8_t> pcm(1764, 9);
  // Three frames are refused, each for one reason: type 1 instead of 2, two lines instead of one,
  // and a null plane. The fourth differs from them in just that point and passes.
  EXPECT_FALSE(Render(AudioFrame(1, 1, pcm.data())));
  EXPECT_FALSE(Render(AudioFrame(2, 2, pcm.data())));
  EXPECT_FALSE(Render(AudioFrame(2, 1, nullptr)));
  EXPECT_TRUE(Render(AudioFrame(2, 1, pcm.data())));
  auto frames = Frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(441, frames[0]->frame->samples_);
  EXPECT_EQ(1764, frames[0]->frame->size_);

  auto callback = Callback();
  auto status = [&](int64_t s) {
    callback->Send("onPlayerStatusChanged:oldStatus:newStatus:",
                   {Obj(kit_player_), Int(0), Int(s)});
  };
  // Status 2 leaves no event, not even the listener's 0xffffffff one, so it is held back before
  // the listener. Status 3 passes as playing.
  status(2);
  status(3);
  callback->Send("onCurrentPositionUpdate:position:", {Obj(kit_player_), Int(5000)});
  EXPECT_EQ((BgmEvents{{kBgmEventPlaying, 0, 0}, {kBgmEventProgress, 5000, 200000}}), TakeEvents());

  // Stopped: no PCM and no status any more, while positions and errors still come.
  callback->stop();
  EXPECT_FALSE(Render(AudioFrame(2, 1, pcm.data())));
  status(4);
  callback->Send("onCurrentPositionUpdate:position:", {Obj(kit_player_), Int(6000)});
  // requestId ends up as the "extra" of the log line; the code -5 goes no further.
  auto model = std::make_shared<KitRecord>(std::map<std::string, RuntimeValue>{
      {"code", Int(-5)}, {"message", Text("gone")}, {"requestId", Text("r9")}});
  callback->Send("onError:errorModel:", {Obj(kit_player_), Obj(model)});
  EXPECT_EQ((BgmEvents{{kBgmEventProgress, 6000, 200000}, {kBgmEventOpenFailed, 0, 0}}),
            TakeEvents());
  EXPECT_EQ(1, logs_.Count("onError msg=gone, extra=r9"));
  // The sink keeps its items, so this is the frame rendered before stop().
  EXPECT_EQ(1u, Frames().size());
  // The audio session request is answered with 1 even after stop().
  EXPECT_EQ(1, callback->Send("setActive:error:", {Int(1), Int(0)}).integer);
}

TEST_F(PelmorPlayerTest, AfterTheKitPlayerIsReleasedItsCallbacksReachNothing) {
  ASSERT_EQ(0, plugin_->InitPlay(true, 44100, 2));
  // Holding the callback keeps it alive past the player, as a kit that reports late would.
  auto callback = Callback();
  ASSERT_EQ(0, plugin_->UnInitPlay());
  TakeEvents();
  const std::vector<uint8_t> pcm(1764, 9);
  // Render still finds the callback through the delegate the fake kept; it must refuse the frame
  // now that no player stands behind it.
  EXPECT_FALSE(Render(AudioFrame(2, 1, pcm.data())));
  callback->Send("onCurrentPositionUpdate:position:", {Obj(kit_player_), Int(6000)});
  EXPECT_TRUE(TakeEvents().empty());
}

// Registers no kit classes, which is the whole difference from PelmorPlayerTest.
class NoKitTest : public BgmTest {};

TEST_F(NoKitTest, WithoutTheKitEveryControlReachesTheFilePlayerAndNoPcmIsDelivered) {
  // Half a second, hence the duration of 500 in the first progress event.
  const std::string wav = MakeWav(0.5);
  ASSERT_EQ(0, plugin_->Start(wav, true, 44100, 2));
  EXPECT_EQ((BgmEvents{{kBgmEventPlaying, 0, 0}, {kBgmEventProgress, 0, 500}}), TakeEvents());
  loop_->AdvanceForTesting(0);  // nothing played yet: no new position
  EXPECT_TRUE(TakeEvents().empty());
  // Five pulls of 10 ms each. The file player's PCM comes as the four-value report, which this
  // callback does not pass on.
  for (int i = 0; i < 5; ++i) plugin_->NeedMorePlayData(2, 44100, 1764);
  EXPECT_TRUE(Frames().empty());
  ASSERT_EQ(0, plugin_->Pause());
  ASSERT_EQ(0, plugin_->Resume());
  ASSERT_EQ(0, plugin_->Stop());
  // One event per change: the file player's own paused and playing reports repeat the
  // plugin's.
  EXPECT_EQ(
      (BgmEvents{{kBgmEventPaused, 0, 0}, {kBgmEventResumed, 0, 0}, {kBgmEventStopped, 0, 0}}),
      TakeEvents());
  // The fallback answers only the two-value PCM report: 1764 bytes are 441 stereo samples.
  auto listener = std::make_shared<BGMPlayerListener>(plugin_.get());
  QivLiveiOSPelmorPlayerBGMPlayer player(listener, 44100, 2);
  EXPECT_FALSE(player.HasKitPlayer());
  PelmorPlayerCallback callback;
  callback.setSource(&player);
  const std::vector<uint8_t> pcm(1764, 3);
  // The cast selects the four-value report of the base interface, the one the file player calls.
  static_cast<AudioMusicPlayerDelegate&>(callback).onPcmFrame(pcm.data(), 1764, 44100, 2);
  EXPECT_TRUE(Frames().empty());
  // This report has no format, so the rate and channels in the frame are not its own; they match
  // the 44100 and 2 the player was built with. 1764 / (2 channels * 2 bytes) = 441.
  callback.onPcmFrame(pcm.data(), 1764);
  auto frames = Frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(441, frames[0]->frame->samples_);
  EXPECT_EQ(2, frames[0]->frame->channels_);
  EXPECT_EQ(44100, frames[0]->frame->sample_rate_);
}

}  // namespace
}  // namespace avcore
