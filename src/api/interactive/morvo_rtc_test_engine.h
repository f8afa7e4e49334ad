// Test helpers of the interactive mode: a fake engine that records the calls it gets, its class
// operations installed for the life of a fixture, timers fired by hand and a report collector.
// Header only; include it from tests alone.
#ifndef API_INTERACTIVE_MORVO_RTC_TEST_ENGINE_H_
#define API_INTERACTIVE_MORVO_RTC_TEST_ENGINE_H_

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/interactive/morvo_rtc_engine_proxy.h"
#include "api/morvo_repeating_timer.h"
#include "rtc_engine/qiv_rtc_engine.h"

namespace rtc_test {

// Records each call as its name, or "name:argument" where the argument matters to tests.
class FakeEngine : public QivRtcEngine {
 public:
  using QivRtcEngine::joinChannel;
  using QivRtcEngine::muteLocalMic;
  // Returns a copy taken under the lock, so a test can walk the list while other threads go on
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Compares whole strings, arguments included: after muteLocalMic(true), Count("mute:1") is 1 and
  // Count("mute") is 0.
  int Count(const std::string& call) {
    std::vector<std::string> calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  bool Called(const std::string& call) { return Count(call) > 0; }
  // Empties the call list only. last_auth, encoder, local_canvas and the stored join completion
  // stay, so a test can clear between a join and its CompleteJoin.
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  // Runs the completion of the last join.
  void CompleteJoin(int32_t error) {
    QivRtcJoinResult done;
    {
      // The completion is copied under the lock but run after its release: it may call back into
      // this engine, whose recording methods take the same non-recursive mutex and would deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      done = join_result_;
    }
    // Before the first join the stored function is empty and nothing runs. It is not cleared
    // afterwards, so a second CompleteJoin delivers another result for the same join.
    if (done) done(error, last_auth.channelId, last_auth.userId);
  }

  // Accepts the join at once with 0 and only stores the completion; the outcome arrives when the
  // test calls CompleteJoin. A later join replaces the stored completion.
  int32_t joinChannel(const QivRtcAuthInfo& auth, const std::string& name,
                      QivRtcJoinResult on_result) override {
    std::lock_guard<std::mutex> lock(mu_);
    last_auth = auth;
    join_result_ = std::move(on_result);
    calls_.push_back("joinChannel:" + name);
    return 0;
  }
  int32_t leaveChannel() override { return Add("leaveChannel"); }
  // Answers from the in_call flag that the test sets; joinChannel and leaveChannel do not change
  // it.
  bool isInCall() override { return in_call; }
  int32_t setParameter(const std::string& p) override { return Add("setParameter:" + p); }
  void setVideoEncoderConfiguration(const QivRtcVideoEncoderConfiguration& c) override {
    std::lock_guard<std::mutex> lock(mu_);
    encoder = c;
    calls_.push_back("setVideoEncoderConfiguration");
  }
  int32_t setLocalViewConfig(const QivVideoCanvas* c, uint64_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A null canvas is still recorded as a call but leaves the last real canvas in place.
    if (c) local_canvas = *c;
    calls_.push_back("setLocalViewConfig");
    return 0;
  }
  int32_t startPreview() override { return Add("startPreview"); }
  int32_t stopPreview() override { return Add("stopPreview"); }
  int32_t setAudioOnlyMode(bool on) override { return Add(on ? "audioOnly:1" : "audioOnly:0"); }
  int32_t enableLocalVideo(bool on) override { return Add(on ? "localVideo:1" : "localVideo:0"); }
  // Only the switch and the last argument are recorded, the bool as 1 or 0: on with mode 2 gives
  // "externalVideo:1:2".
  int32_t setExternalVideoSource(bool on, bool, int64_t, int64_t mode) override {
    return Add("externalVideo:" + std::to_string(on) + ":" + std::to_string(mode));
  }
  int32_t setExternalImageData(const QivRtcVideoDataSample& s, int64_t) override {
    return Add("externalImage:" + std::to_string(s.width) + "x" + std::to_string(s.height));
  }
  int32_t switchCamera() override { return Add("switchCamera"); }
  // std::to_string writes six decimals, so a zoom of 2 is recorded as "zoom:2.000000".
  int32_t setCameraZoom(float z) override { return Add("zoom:" + std::to_string(z)); }
  float GetCameraMaxZoomFactor() override { return max_zoom; }
  int32_t setCameraFlash(bool f) override { return Add(f ? "flash:1" : "flash:0"); }
  int32_t publishLocalVideoStream(bool on) override {
    return Add(on ? "publishVideo:1" : "publishVideo:0");
  }
  int32_t publishLocalAudioStream(bool on) override {
    return Add(on ? "publishAudio:1" : "publishAudio:0");
  }
  // A null canvas means the user's view is being removed, so it is recorded as "unbind:" and not
  // "bind:".
  int32_t setRemoteViewConfig(const QivVideoCanvas* c, const std::string& uid, uint64_t) override {
    return Add(std::string(c ? "bind:" : "unbind:") + uid);
  }
  int32_t muteRemoteAudioPlaying(const std::string& uid, bool mute) override {
    return Add("muteRemote:" + uid + ":" + std::to_string(mute));
  }
  // The two flags are written side by side, video first: user "u", track 1, video without audio
  // gives "subscribe:u:1:10".
  int32_t subscribeRemoteMediaStream(const std::string& uid, uint64_t track, bool video,
                                     bool audio) override {
    return Add("subscribe:" + uid + ":" + std::to_string(track) + ":" + std::to_string(video) +
               std::to_string(audio));
  }
  // Here the flag pair is audio, then sub, unlike the video and audio pair of
  // subscribeRemoteMediaStream.
  int32_t subscribeRemoteDestChannelStream(const std::string& channel, const std::string& uid,
                                           uint64_t track, bool audio, bool sub) override {
    return Add("subscribeDest:" + channel + ":" + uid + ":" + std::to_string(track) + ":" +
               std::to_string(audio) + std::to_string(sub));
  }
  int32_t muteLocalMic(bool mute, int64_t) override { return Add(mute ? "mute:1" : "mute:0"); }
  int32_t setRecordingVolume(int64_t v) override {
    return Add("recordingVolume:" + std::to_string(v));
  }
  int32_t setPlayoutVolume(int64_t v) override { return Add("playoutVolume:" + std::to_string(v)); }
  int32_t startAudioAccompanyWithFile(const std::string& path,
                                      const QivRtcAudioAccompanyConfig& c) override {
    return Add("startAccompany:" + path + ":" + std::to_string(c.loopCycles));
  }
  int32_t stopAudioAccompany() override { return Add("stopAccompany"); }
  int32_t pauseAudioAccompany() override { return Add("pauseAccompany"); }
  int32_t resumeAudioAccompany() override { return Add("resumeAccompany"); }
  int32_t setAudioAccompanyVolume(int64_t v) override {
    return Add("accompanyVolume:" + std::to_string(v));
  }
  // Duration and position are fixed answers and leave no entry in the call list.
  int32_t getAudioAccompanyDuration() override { return 9000; }
  int32_t getAudioAccompanyCurrentPosition() override { return 1000; }
  int32_t setAudioEffectVoiceChangerMode(int64_t m) override {
    return Add("voiceChange:" + std::to_string(m));
  }
  int32_t setAudioEffectReverbMode(int64_t m) override {
    return Add("reverb:" + std::to_string(m));
  }
  int32_t updatePublishLiveStreamWithTaskId(const std::string& id,
                                            const QivRtcLiveTranscodingParam& p) override {
    return Add("updateTask:" + id + ":" + std::to_string(p.mixMode));
  }
  // Records the payload's size, not its bytes: 5 bytes repeated twice gives "extensionMsg:5:2".
  int32_t sendMediaExtensionMsg(const std::vector<uint8_t>& data, int32_t repeat) override {
    return Add("extensionMsg:" + std::to_string(data.size()) + ":" + std::to_string(repeat));
  }
  int32_t snapshotVideo(const std::string&, uint64_t type) override {
    return Add("snapshot:" + std::to_string(type));
  }
  void unregisterVideoSampleObserver() override { Add("unregisterVideoSampleObserver"); }

  QivRtcAuthInfo last_auth;
  QivRtcVideoEncoderConfiguration encoder;
  QivVideoCanvas local_canvas;
  bool in_call = true;
  float max_zoom = 3.0f;

 private:
  // Takes mu_ itself, so it must not be called with the lock held; methods that also store a value
  // under the lock push to calls_ directly. The constant 0 makes every call recorded through it
  // report success.
  int32_t Add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    return 0;
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  QivRtcJoinResult join_result_;
};

// Makes one FakeEngine per sharedInstance and keeps the delegate it was given.
class FakeEngineClass : public QivRtcEngineClass {
 public:
  // Each call replaces `engine`, so tests see the newest one; an older engine lives only as long
  // as someone else holds it. The delegate is kept as a plain pointer and is not owned.
  std::shared_ptr<QivRtcEngine> sharedInstance(QivRtcEngineDelegate* d,
                                               const std::string& extras) override {
    engine = std::make_shared<FakeEngine>();
    delegate = d;
    last_extras = extras;
    return engine;
  }
  // Only counts. The engine stays held here, so its recorded calls can still be read after
  // teardown.
  void destroy() override { ++destroys; }
  std::string getErrorDescription(int64_t code) override { return "error " + std::to_string(code); }
  std::shared_ptr<FakeEngine> engine;
  QivRtcEngineDelegate* delegate = nullptr;
  std::string last_extras;
  int destroys = 0;
};

// Timers that fire only when told to.
class ManualTimers {
 public:
  // The returned factory captures this object, so it must be uninstalled before the ManualTimers
  // goes away.
  MorvoTimerFactory Factory() {
    return [this](int64_t interval_ms, std::function<void()> fire) {
      // The flag is shared by the list entry and the handle given to the caller. Destroying the
      // handle clears it, and the entry stays in the list but is skipped from then on.
      auto alive = std::make_shared<std::atomic<bool>>(true);
      std::lock_guard<std::mutex> lock(mu_);
      timers_.push_back({interval_ms, std::move(fire), alive});
      return std::unique_ptr<MorvoRepeatingTimer>(new Handle(alive));
    };
  }
  // Fires every live timer of that interval once; the count fired.
  int Fire(int64_t interval_ms) {
    std::vector<std::function<void()>> fires;
    {
      // Callbacks are copied under the lock and run without it, because a callback may make a new
      // timer through the factory, which locks mu_. A timer made that way waits for the next Fire.
      std::lock_guard<std::mutex> lock(mu_);
      for (const Timer& t : timers_) {
        if (t.interval_ms == interval_ms && *t.alive) fires.push_back(t.fire);
      }
    }
    for (auto& fire : fires) fire();
    return static_cast<int>(fires.size());
  }
  // Counts the timers of that interval whose handles still exist, without firing them, so a test
  // can check that one was started or stopped.
  int Live(int64_t interval_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const Timer& t : timers_) n += (t.interval_ms == interval_ms && *t.alive) ? 1 : 0;
    return n;
  }

 private:
  struct Timer {
    int64_t interval_ms;
    std::function<void()> fire;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  class Handle : public MorvoRepeatingTimer {
   public:
    explicit Handle(std::shared_ptr<std::atomic<bool>> alive) : alive_(std::move(alive)) {}
    ~Handle() override { *alive_ = false; }

   private:
    std::shared_ptr<std::atomic<bool>> alive_;
  };
  std::mutex mu_;
  std::vector<Timer> timers_;
};

// Collects what the reporter sends, in order of arrival. The sink captures this object, so it must
// be uninstalled before the collector is destroyed.
class Reports {
 public:
  MorvoPushReporter::Sink Sink() {
    return [this](int64_t group, const MorvoPushReporter::Params& params) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back({group, params});
    };
  }
  // The reports whose "value" is `value`.
  std::vector<std::pair<int64_t, MorvoPushReporter::Params>> Named(const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<int64_t, MorvoPushReporter::Params>> out;
    for (const auto& r : reports_) {
      // Reports that carry no "value" key are passed over.
      auto it = r.second.find("value");
      if (it != r.second.end() && it->second == value) out.push_back(r);
    }
    return out;
  }
  int Count(const std::string& value) { return static_cast<int>(Named(value).size()); }

 private:
  std::mutex mu_;
  // Each entry pairs the report's group with its parameters.
  std::vector<std::pair<int64_t, MorvoPushReporter::Params>> reports_;
};

}  // namespace rtc_test

#endif  // API_INTERACTIVE_MORVO_RTC_TEST_ENGINE_H_
