/*
 * Drives a real NetsdkEngine from outside and checks what it reports back to its host, what it
 * logs and what its accessors show. A test usually posts a message, which the engine's own thread
 * handles, and the engine then calls RecordingHost, which copies the call under a mutex and wakes
 * the waiting test. Since the work happens on another thread, tests wait for a recorded call or
 * drain the engine's queue before they compare results or assert that nothing happened. Many
 * streams are placed straight into the engine's table in a chosen status, so no server answer is
 * needed to reach that state.
 */
#include "netsdk/engine/netsdk/netsdk_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/common/net_event.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/packet.h"
#include "netsdk/common/qos_msg_params.h"
#include "netsdk/common/thread/plugin_thread.h"
#include "netsdk/qos/qos_plugin.h"
#include "netsdk/signaling/signaling_plugin.h"
#include "netsdk/transport/transport_plugin.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

constexpr char kKey[] = "lumo://127.0.0.1:1/live/s1";
// The token sits before the '@', so it survives GetUrlWithoutPrivateParam. Tests that use the word
// "secret" count it in the log and expect 0, while the host still receives the full text.
constexpr char kSecretUrl[] = "lumo://127.0.0.1:1/live/s1?token=secret@sfu_ip=127.0.0.1";

// What the host saw; every call is copied, since events live only during the call.
class RecordingHost : public QivNetCallBack, public VideoPacketCallback {
 public:
  struct Event {
    int32_t evt = 0;
    int32_t code = 0;
    std::string url;
    std::string server;
    std::string text;
    std::vector<std::string> entry_urls;  // downstream notices
    NetStats stats;                       // statistics events
    std::map<std::string, std::vector<std::pair<std::string, int64_t>>> threads;  // work stats
  };
  struct Result {
    std::string kind;
    int code = 0;
    std::string inv;
    std::string url;
  };

  // Fields common to all events are copied first, then each dynamic_cast adds the extra fields of
  // one event type and yields null for the others. The copying needs no lock because it touches
  // only the local `copy`.
  void OnMediaEvents(NetEventBase* event) override {
    Event copy;
    copy.evt = event->evt;
    copy.code = event->code;
    copy.url = event->url;
    copy.server = event->server;
    copy.text = event->ToString();
    if (auto* notify = dynamic_cast<NuboNotifyInfo*>(event)) {
      // The URLs are copied out as strings here, so a later check does not depend on the record
      // still being alive.
      auto* record = static_cast<QosMsgParamDownStream*>(notify->param);
      for (const QosNotifyStreamInfo& entry : record->pub_streams) {
        copy.entry_urls.push_back(entry.text);
      }
    }
    if (auto* stats = dynamic_cast<NetStats*>(event)) {
      copy.stats.trb = stats->trb;
      copy.stats.psf = stats->psf;
      copy.stats.signaling = stats->signaling;
    }
    if (auto* work = dynamic_cast<ThreadWorkEvent*>(event)) copy.threads = work->threads;
    if (auto* detect = dynamic_cast<NetDetectEvent*>(event)) {
      copy.server = detect->server_address + ":" + std::to_string(detect->server_port);
    }
    Add([&] { events_.push_back(copy); });
  }
  void OnPublish(const PublishResult& result, int code) override { Record("pub", result, code); }
  void OnPublishUpdate(const PublishResult& result, int code) override {
    Record("pubupd", result, code);
  }
  void OnSubscribe(const PublishResult& result, int code) override { Record("sub", result, code); }
  void OnSubscribeUpdate(const PublishResult& result, int code) override {
    Record("subupd", result, code);
  }
  void OnMobility(const MobilityResult& result) override {
    Add([&] { mobility_.push_back(result.domain + "/" + result.session_id); });
  }
  void OnVideoPacket(uint32_t stream_id, const std::string& track_label, uint32_t ssrc,
                     avbase::ReferCountedObject<VideoPacket>* packet) override {
    // The whole packet is flattened to stream/label/ssrc/codec, so one string comparison checks
    // all four values.
    Add([&] {
      packets_.push_back(std::to_string(stream_id) + "/" + track_label + "/" +
                         std::to_string(ssrc) + "/" + std::to_string(packet->codec));
    });
  }

  // Runs inside every result callback (on the engine's thread) before it is recorded.
  void set_on_result(std::function<void()> hook) { on_result_ = std::move(hook); }

  // Waits up to 5 s until `done` holds over the recorded calls.
  bool WaitUntil(const std::function<bool()>& done) {
    // `done` runs with `mutex_` held, so it must read the underscore fields directly. Calling
    // events() or results() from it would lock the same non-recursive mutex twice.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), done);
  }
  // Waits for at least `count` events, not exactly that many; a test that must rule out extra ones
  // drains the engine and checks the size afterwards.
  bool WaitEvents(size_t count) {
    return WaitUntil([&] { return events_.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can walk it while the engine's thread keeps
  // adding events.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Result> results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  std::vector<std::string> mobility() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mobility_;
  }
  std::vector<std::string> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

  // Guarded by `mutex_`; read only inside WaitUntil conditions.
  std::vector<Event> events_;
  std::vector<Result> results_;
  std::vector<std::string> mobility_;
  std::vector<std::string> packets_;

 private:
  // The hook runs before the result is stored and without `mutex_` held, so it may block for
  // seconds without stopping the test from reading the records. The hook itself is not guarded, so
  // it has to be set before a result can arrive.
  void Record(const char* kind, const PublishResult& result, int code) {
    if (on_result_) on_result_();
    Add([&] { results_.push_back({kind, code, result.inv, result.param.url}); });
  }
  // The lock is released before the notification, so a woken waiter can take the mutex at once.
  // `change` must not call the locking getters.
  void Add(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    cv_.notify_all();
  }

  std::function<void()> on_result_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Polls `done` every millisecond for up to `limit`.
bool PollUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // Uses the real steady clock, so the limit still runs out in a test that freezes the platform
  // clock.
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it is evaluated at least once, and once more
  // after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A publishable description: one Opus and one H.264 track.
StreamParam Publishable(const std::string& url) {
  StreamParam param;
  param.url = url;
  // The post-increment picks the slot at the old count and then raises the count: the first track
  // lands at index 0 and the count becomes 1.
  AudioTrackParam& audio = param.audio_tracks[param.audio_track_count++];
  audio.codec = kCodecOpus;
  audio.sample_rate = 48000;
  audio.channels = 1;
  VideoTrackParam& video = param.video_tracks[param.video_track_count++];
  video.codec = kCodecH264;
  return param;
}

// Gives each track only a label, which is enough for records put directly into the table; requests
// that go through Publish use Publishable instead.
StreamParam Description(const std::string& url) {
  StreamParam param;
  param.url = url;
  param.video_track_count = 1;
  param.video_tracks[0].track_label = "v0";
  param.audio_track_count = 1;
  param.audio_tracks[0].track_label = "a0";
  return param;
}

class NetsdkEngineTest : public ::testing::Test {
 protected:
  void Make(const OptionMap& options = {}) {
    JoinInfo join;
    join.options = options;
    engine_.reset(new NetsdkEngine(join, /*communication_mode=*/false));
  }
  // ASSERT_EQ needs a function returning void, and a failure leaves only this helper, not the test
  // that called it.
  void MakeAndStart(const OptionMap& options = {}) {
    Make(options);
    ASSERT_EQ(engine_->Start(nullptr, &host_, &host_, nullptr), 0);
  }
  // A record of the engine's table in `status`, as a request would have left it.
  StreamInfoRef AddStream(const std::string& url, int32_t service, int32_t status,
                          const std::string& inv = "inv-1") {
    StreamInfoRef stream = engine_->streams()->GenStreamInfoRef(
        1, service, GetUrlWithoutPrivateParam(url), Description(url), inv);
    stream->SetStatus(status);
    return stream;
  }
  // Returns before the message is handled, so a check that follows needs Drain or one of the
  // host's waits in between.
  void Post(Msg* msg) { engine_->PostMsg(msg); }
  // The events of one type the host saw.
  std::vector<RecordingHost::Event> EventsOf(int32_t type) {
    std::vector<RecordingHost::Event> out;
    for (const RecordingHost::Event& event : host_.events()) {
      if (event.evt == type) out.push_back(event);
    }
    return out;
  }
  // Returns once the engine's thread has handled everything posted before.
  void Drain() { engine_->WaitMsgsProcessed(); }
  // The callback type travels in `msg->code` and the result code in `param1`. Callback(1, -10,
  // url) therefore sends code=1 and param1=-10, and the host's event shows -10 as its code.
  SignalingCallbackMsg* Callback(int32_t type, int64_t code = 0, const std::string& url = "") {
    auto* msg = new SignalingCallbackMsg();
    msg->code = type;
    msg->param1 = code;
    msg->url = url;
    msg->text = "detail";
    return msg;
  }

  // Members are destroyed in reverse order, so the engine goes first, while the host it calls back
  // and the log capture still exist.
  NetsdkLogCaptureForTest log_;
  RecordingHost host_;
  std::unique_ptr<NetsdkEngine> engine_;
};

TEST_F(NetsdkEngineTest, StartRegistersOnOwnThreadsOnceAndStopUnregisters) {
  MakeAndStart();
  const std::string name = engine_->name();
  EXPECT_TRUE(log_.Contains("[n_eng][inf]Create netsdk engine addr="));
  EXPECT_TRUE(log_.Contains("stream_mode=vyx"));
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // rest of the name differs from run to run.
  EXPECT_EQ(name.rfind("NetsdkEngine0x", 0), 0u) << name;
  EXPECT_EQ(engine_->state(), kEngineStarted);
  EXPECT_EQ(engine_->plugin_thread()->name(), name + "engine_sig");
  // Two threads serve the engine: signaling shares the engine's own thread, and transport shares
  // the one of QoS.
  EXPECT_EQ(engine_->signaling()->plugin_thread(), engine_->plugin_thread());
  // ASSERT rather than EXPECT, because the next lines dereference this thread.
  ASSERT_NE(engine_->qos()->plugin_thread(), nullptr);
  EXPECT_EQ(engine_->qos()->plugin_thread()->name(), name + "trans_qos");
  EXPECT_EQ(engine_->transport()->plugin_thread(), engine_->qos()->plugin_thread());

  // The second Start also returns 0, so the return value cannot tell the two apart. The count of
  // init lines staying at 5 proves that no plugin was set up again.
  const int inits = log_.Count("] init, type=");
  EXPECT_EQ(inits, 5);
  EXPECT_EQ(engine_->Start(nullptr, &host_, &host_, nullptr), 0);
  EXPECT_TRUE(log_.Contains("only support to start once, state=1"));
  EXPECT_EQ(log_.Count("] init, type="), inits);

  EXPECT_EQ(engine_->Stop(), 0);
  EXPECT_EQ(engine_->state(), kEngineStopped);
  EXPECT_TRUE(log_.Contains("Stop netsdk engine done"));
  EXPECT_EQ(engine_->signaling()->state(), 0);
  EXPECT_EQ(engine_->qos()->state(), 0);
}

#if !defined(NDEBUG)
// Messages, the timer and the host's callbacks belong to the "engine_sig" thread: a tick or a
// message handled on another thread stops the process instead of racing it over the state.
using NetsdkEngineDeathTest = NetsdkEngineTest;
// The suite name ends in DeathTest, which makes googletest run it ahead of ordinary suites. The
// three calls come from the test's thread, which does not own the engine's state.
TEST_F(NetsdkEngineDeathTest, MessagesAndTicksOffTheEngineThreadFire) {
  // The threadsafe style runs the test again from the start in a new process, so the child has its
  // own running engine threads; a plain fork would carry over only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MakeAndStart();
  EXPECT_DEATH(engine_->OnTime(), "called off the thread or queue that owns it");
  EXPECT_DEATH(engine_->OnProcessMsg(new Msg(9999)), "called off the thread or queue that owns it");
  EXPECT_DEATH(engine_->signaling()->OnTime(), "called off the thread or queue that owns it");
  // Each death happens in a child process, so the engine in this process is still running and has
  // to stop normally.
  EXPECT_EQ(engine_->Stop(), 0);
}
#endif

// Stop on an engine in state 0 still returns 0, but it must not reach the step that stops the
// plugins.
TEST_F(NetsdkEngineTest, StopOfANeverStartedEngineOnlyLogs) {
  Make();
  EXPECT_EQ(engine_->Stop(), 0);
  EXPECT_TRUE(log_.Contains("Engine is off working, state=0"));
  EXPECT_FALSE(log_.Contains("Stop plugins"));
  engine_.reset();
  EXPECT_TRUE(log_.Contains("[n_eng][inf]destroy netsdk engine="));
}

TEST_F(NetsdkEngineTest, PacketsAreRefusedWhileStoppedOrNull) {
  Make();
  auto* packet = new avbase::ReferCountedObject<VideoPacket>(4);
  // Holds a reference of the test's own, so the packet outlives both send calls whatever they do
  // with theirs.
  rtc::scoped_refptr<avbase::ReferCountedObject<VideoPacket>> hold(packet);
  // A valid packet is sent before Start, so the -1 can come only from the engine's state. The null
  // packets follow after Start, so there the state cannot be the reason.
  EXPECT_EQ(engine_->SendVideoPacket(1, "v0", 7, packet), -1);
  EXPECT_TRUE(log_.Contains("Engine is off working, state=0"));
  ASSERT_EQ(engine_->Start(nullptr, &host_, &host_, nullptr), 0);
  EXPECT_EQ(engine_->SendVideoPacket(1, "v0", 7, nullptr), -1);
  EXPECT_TRUE(log_.Contains("Packet is null, stream_id=1, ssrc=7"));
  EXPECT_EQ(engine_->SendAudioPacket(1, "a0", 7, nullptr), -1);
  // Without an audio callback a packet goes nowhere, and that is no error.
  auto* audio = new avbase::ReferCountedObject<AudioPacket>(4);
  rtc::scoped_refptr<avbase::ReferCountedObject<AudioPacket>> audio_hold(audio);
  EXPECT_EQ(engine_->SendAudioPacket(1, "a0", 7, audio), 0);
}

TEST_F(NetsdkEngineTest, ReceivedVideoReachesTheHostWithItsStreamLabelAndSsrc) {
  MakeAndStart();
  auto* packet = new avbase::ReferCountedObject<VideoPacket>(4);
  packet->codec = kCodecH264;
  auto* msg = new VideoPacketMsg(packet);
  msg->stream_id = 3;
  msg->track_label = "v0";
  // `value1` carries the SSRC; it comes back as the third part of the recorded string.
  msg->value1 = 1234;
  Post(msg);
  ASSERT_TRUE(host_.WaitUntil([&] { return !host_.packets_.empty(); }));
  // Reads as stream 3, label v0, SSRC 1234 and codec 3, the value behind kCodecH264.
  EXPECT_EQ(host_.packets(), std::vector<std::string>{"3/v0/1234/3"});
}

TEST_F(NetsdkEngineTest, ResetEmptiesTheTableAndConnectionAndKeepsTheEngineStarted) {
  MakeAndStart();
  AddStream(kKey, kServicePublish, kStreamWorking);
  auto* change = new SignalingSlbIpChangeMsg();
  change->ip = "127.0.0.9";
  change->port = 2000;
  Post(change);
  // The pushed address must have taken effect before Reset, otherwise the empty remote_ip checked
  // below would prove nothing.
  Drain();
  EXPECT_EQ(engine_->remote_ip(), "127.0.0.9");

  engine_->Reset();
  EXPECT_EQ(engine_->state(), kEngineStarted);
  EXPECT_EQ(engine_->streams()->StreamCount(), 0u);
  EXPECT_EQ(engine_->ServerCount(), 0u);
  EXPECT_EQ(engine_->remote_ip(), "");
  EXPECT_TRUE(log_.Contains("reset netsdk engine, done"));
  // Nothing was waiting for an answer: no report.
  EXPECT_TRUE(log_.Contains("notify signaling stream, size=0"));
  // A report would arrive through the engine's thread, so its queue is drained before the absence
  // of results is checked.
  Drain();
  EXPECT_TRUE(host_.results().empty());
}

// The host's facade holds its mutex while it calls Reset; a report made before Reset returns
// would block on that mutex while Reset waits for the engine's thread.
TEST_F(NetsdkEngineTest, ResetReportsOpenRequestsOnceAfterItReturned) {
  MakeAndStart();
  std::mutex facade;
  // Atomic because the hook raises it on the engine's thread while the test reads it on its own.
  std::atomic<int> blocked{0};
  host_.set_on_result([&] {
    // A successful try_lock leaves the mutex held, hence the unlock below. If a report came while
    // Reset still ran under the lock, the hook would give up after 2 s and count it as blocked
    // instead of hanging the test.
    if (!PollUntil([&] { return facade.try_lock(); }, std::chrono::seconds(2))) {
      ++blocked;
      return;
    }
    facade.unlock();
  });
  // Three streams wait for an answer and one is already working. The kept reference lets the test
  // read the final status of "i-p" after Reset has emptied the table.
  StreamInfoRef pub = AddStream("lumo://h:1/live/p", kServicePublish, kStreamRequestSent, "i-p");
  AddStream("lumo://h:1/live/u", kServicePublish, kStreamUpdateRequested, "i-u");
  AddStream("lumo://h:1/live/s", kServiceSubscribe, kStreamRequestSent, "i-s");
  AddStream("lumo://h:1/live/w", kServicePublish, kStreamWorking, "i-w");
  {
    std::lock_guard<std::mutex> lock(facade);
    engine_->Reset();
  }
  ASSERT_TRUE(host_.WaitUntil([&] { return host_.results_.size() >= 3; }));
  // Three results are already in; draining gives a wrong fourth one, for the working stream "i-w",
  // the chance to show up before the exact size check.
  Drain();
  const std::vector<RecordingHost::Result> results = host_.results();
  ASSERT_EQ(results.size(), 3u);
  // Keyed by request id, so the test does not depend on the order of the reports. A waiting
  // publish maps to "pub", a waiting update to "pubupd" and a waiting subscribe to "sub".
  std::map<std::string, std::string> kinds;
  for (const auto& result : results) {
    EXPECT_EQ(result.code, -13);
    kinds[result.inv] = result.kind;
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{
                       {"i-p", "pub"}, {"i-u", "pubupd"}, {"i-s", "sub"}}));
  EXPECT_EQ(blocked.load(), 0);
  EXPECT_EQ(pub->GetStatus(), kStreamFailed);
  EXPECT_TRUE(log_.Contains("finish reset callback, total size=3, cb_cnt=3"));
  EXPECT_TRUE(log_.Contains("cb cost for onpub="));
}

TEST_F(NetsdkEngineTest, MediaStatisticsCarryTheLastTransportAndSignalingBlocks) {
  MakeAndStart();
  auto* transport = new TransportStatisticMsg();
  transport->total_recv_bytes = 11;
  transport->period_send_failures = 12;
  Post(transport);
  auto* signaling = new SignalingStatisticMsg();
  signaling->total_acked = 21;
  signaling->time_ms = 22;
  Post(signaling);
  // Sent last and with empty statistics: the values the host sees can come only from the two
  // messages handled before it on the same thread.
  Post(new MediaStatsEventMsg(new NetStats()));
  ASSERT_TRUE(host_.WaitEvents(1));
  const RecordingHost::Event event = host_.events()[0];
  EXPECT_EQ(event.evt, kNetEventStats);
  EXPECT_EQ(event.stats.trb, 11u);
  EXPECT_EQ(event.stats.psf, 12u);
  EXPECT_EQ(event.stats.signaling.total_acked, 21u);
  EXPECT_EQ(event.stats.signaling.time_ms, 22);
}

TEST_F(NetsdkEngineTest, MediaStreamEventAddsItsTrackToTheStream) {
  MakeAndStart();
  StreamInfoRef stream = AddStream(kKey, kServicePublish, kStreamWorking);
  auto* event = new AVFirstEvent();
  event->evt = kNetEventFirstVideoFramePub;
  auto* msg = new MediaStreamEventMsg(event);
  msg->track_id = "v0";
  // The message's URL has a query that the table key lacks, and the stream must still be found.
  msg->url = std::string(kKey) + "?x=1";
  Post(msg);
  ASSERT_TRUE(host_.WaitEvents(1));
  // The host records the event inside the callback, when the engine may still be busy with this
  // message. Draining ends that work before `track_ids` is read here.
  Drain();
  EXPECT_EQ(host_.events()[0].evt, kNetEventFirstVideoFramePub);
  EXPECT_EQ(stream->track_ids, std::set<std::string>{"v0"});
}

TEST_F(NetsdkEngineTest, UnknownMessagesAreLoggedAndDropped) {
  MakeAndStart();
  Post(new Msg(9999));
  Drain();
  EXPECT_TRUE(log_.Contains("[n_eng][event] invalid msgid for netsdk engine, msgId=9999"));
  EXPECT_TRUE(host_.events().empty());
}

TEST_F(NetsdkEngineTest, WorkStatisticListsOnlyThisEnginesThreadsAtMostEvery5000Ms) {
  // Created before the engine, so the engine's timers start on fake time and move only when the
  // test advances it.
  platform::ScopedFakeMonotonicClock clock;
  MakeAndStart();
  // The watcher is one instance for the whole process, so engines see each other's counts. The
  // second thread name stands for another engine, whose count must be neither reported nor
  // consumed.
  PluginThreadWatcher& watcher = PluginThreadWatcher::Instance();
  const std::string own_thread = engine_->name() + "engine_sig";
  const std::string other_thread = "NetsdkEngine0xotherengine_sig";
  watcher.AddMsgCount(own_thread, engine_->name(), 3);
  watcher.AddMsgCount(other_thread, "other", 2);
  // Runs at least one timer tick of the engine's thread at the current fake time: a message
  // wakes the thread, which handles its queue and then its due tick before the next message.
  auto tick = [&] {
    PluginThreadManager::WakeAllThreadsForTest();
    // The first Drain's message is followed by the due tick, and the second one returns only after
    // that tick is over.
    Drain();
    Drain();
  };
  // No fake time has passed since the start, so this tick must not report yet.
  tick();
  EXPECT_TRUE(host_.events().empty());

  clock.AdvanceMillis(5000);
  tick();
  ASSERT_TRUE(host_.WaitEvents(1));
  RecordingHost::Event first = host_.events()[0];
  EXPECT_EQ(first.evt, kNetEventThreadWork);
  ASSERT_EQ(first.threads.size(), 1u);
  ASSERT_EQ(first.threads.count(own_thread), 1u);
  EXPECT_EQ(first.threads[own_thread],
            (std::vector<std::pair<std::string, int64_t>>{{engine_->name(), 3}}));
  // Logged after the callback returned.
  const std::string line = "engine_stats:t=" + own_thread + ",p=" + engine_->name() + ",dmsg=3";
  EXPECT_TRUE(PollUntil([&] { return log_.Contains(line); }));

  watcher.AddMsgCount(own_thread, engine_->name(), 1);
  // One millisecond short of the 5000 ms interval, so the new count is held back and the host
  // still has one event.
  clock.AdvanceMillis(4999);
  tick();
  EXPECT_EQ(host_.events().size(), 1u);
  // Past the interval and past the next point of the thread's 15 ms tick grid.
  clock.AdvanceMillis(30);
  // 4999 + 30 = 5029 ms since the first report, which is beyond 5000 + 15.
  tick();
  ASSERT_TRUE(host_.WaitEvents(2));
  // The other engine's count was left for it.
  EXPECT_EQ(watcher.GetMsgCountDelta(other_thread)[other_thread]["other"], 2u);
}

// --- Events and network changes ---

TEST_F(NetsdkEngineTest, SignalingCallbacksBecomeEventsByTheTypeTable) {
  MakeAndStart();
  // type, code -> expected event type (none for 5, 6, 0 and 99)
  Post(Callback(2, 0, kSecretUrl));
  // Type 2 is handled on its own first, so the switching flag can be seen set before later
  // callbacks clear it.
  Drain();
  EXPECT_TRUE(engine_->ip_switching());
  Post(Callback(5));
  Post(Callback(6));
  Post(Callback(0));
  Post(Callback(99));
  // From here on five callbacks raise events; with the one from type 2 that makes the six awaited
  // below. The expected types are in posting order: 21 for 2, 24 for 1, 24 for 4, 26 for 12, 25
  // for 13 and 28 for 14.
  Post(Callback(1, -10, kSecretUrl));
  Post(Callback(4, 7));
  Post(Callback(12));
  Post(Callback(13));
  Post(Callback(14));
  ASSERT_TRUE(host_.WaitEvents(6));
  Drain();
  const std::vector<RecordingHost::Event> events = host_.events();
  std::vector<int32_t> types;
  for (const auto& event : events) types.push_back(event.evt);
  EXPECT_EQ(types, (std::vector<int32_t>{21, 24, 24, 26, 25, 28}));
  EXPECT_EQ(events[1].code, -10);
  EXPECT_EQ(events[1].url, kSecretUrl);
  EXPECT_EQ(events[1].text,
            std::string("evt=24&trace=detail&server=,0&reason=-10&url=") + kSecretUrl);
  // Only callback type 1 carries its code.
  EXPECT_EQ(events[2].code, -1);
  EXPECT_FALSE(engine_->ip_switching());
  EXPECT_TRUE(log_.Contains("[n_eng][event] end ip switching for mobility fail"));
  EXPECT_TRUE(log_.Contains("[n_eng][event] receive temporary response."));
  EXPECT_EQ(log_.Count("secret"), 0);
}

TEST_F(NetsdkEngineTest, ConnectedCallbackRaisesConnectedAndEndsTheFallback) {
  MakeAndStart({{"netsdk_switch_ws_support", "1"}});
  EXPECT_FALSE(engine_->degrade_done());
  Post(Callback(11));
  ASSERT_TRUE(host_.WaitEvents(1));
  EXPECT_EQ(host_.events()[0].evt, kNetEventConnected);
  EXPECT_TRUE(engine_->degrade_done());

  // A first-answer time-out now reaches the host instead of switching to TCP.
  const int id =
      engine_->Publish(Publishable(std::string(kKey) + "@sfu_ip=127.0.0.1&sfu_port=9"), "inv-t");
  ASSERT_GE(id, 0);
  auto* answer = new SignalingPubResult();
  // The answer names the stream without the '@' hints, which matches the key under which the
  // publish was stored.
  answer->param.url = kKey;
  answer->result = 8;
  Post(answer);
  ASSERT_TRUE(host_.WaitUntil([&] { return !host_.results_.empty(); }));
  // Result 8 from signaling reaches the host as code -4, and the transport type staying at 0 shows
  // that no switch took place.
  EXPECT_EQ(host_.results()[0].code, -4);
  EXPECT_EQ(engine_->transport_type(), 0);
  EXPECT_FALSE(log_.Contains("netsdk engine degrade."));
}

TEST_F(NetsdkEngineTest, NetworkChangeAdviceMovesAlongTheServerList) {
  MakeAndStart();
  ASSERT_GE(
      engine_->Publish(Publishable(std::string(kKey) + "?slb_i_multi=127.0.0.1:9||127.0.0.2:19|"),
                       "inv-n"),
      0);
  ASSERT_EQ(engine_->state(), kEngineConnected);
  ASSERT_EQ(engine_->ServerCount(), 2u);
  // mode -> server of the socket change (none for mode 3)
  Post(new QosNetChangeMsg(1));
  Post(new QosNetChangeMsg(0));
  Post(new QosNetChangeMsg(3));
  Post(new QosNetChangeMsg(2));
  Drain();
  ASSERT_TRUE(PollUntil([&] { return EventsOf(kNetEventNetDetect).size() >= 3; }));
  std::vector<std::string> servers;
  for (const auto& event : EventsOf(kNetEventNetDetect)) servers.push_back(event.server);
  EXPECT_EQ(servers, (std::vector<std::string>{"127.0.0.2:19", "127.0.0.2:19", "127.0.0.1:9"}));
  EXPECT_TRUE(log_.Contains("[n_eng][event] finish net detection, qos_mode=3, trans_msg=0"));
}

TEST_F(NetsdkEngineTest, NetworkChangeAdviceIsIgnoredOnTcp) {
  // This option starts the engine on TCP, where there is no UDP socket to replace.
  MakeAndStart({{"trans_default_type", "1"}});
  ASSERT_GE(
      engine_->Publish(Publishable(std::string(kKey) + "@sfu_ip=127.0.0.1&sfu_port=9"), "inv-n"),
      0);
  ASSERT_EQ(engine_->state(), kEngineConnected);
  Post(new QosNetChangeMsg(1));
  Drain();
  EXPECT_TRUE(log_.Contains("not allow to switch udp port"));
  EXPECT_TRUE(EventsOf(kNetEventNetDetect).empty());
}

TEST_F(NetsdkEngineTest, PushedServerAddressReconnectsTheFirstStreamUntilReset) {
  MakeAndStart();
  ASSERT_GE(
      engine_->Publish(Publishable(std::string(kKey) + "@sfu_ip=127.0.0.1&sfu_port=9"), "inv-r"),
      0);
  auto* change = new SignalingSlbIpChangeMsg();
  change->ip = "127.0.0.9";
  change->port = 2000;
  Post(change);
  Drain();
  EXPECT_EQ(engine_->remote_ip(), "127.0.0.9");
  EXPECT_TRUE(log_.Contains("TransPortConnectRequest ip 127.0.0.9 port 2000"));
  EXPECT_TRUE(log_.Contains("netsdk engine on remote ip change done."));

  engine_->Reset();
  EXPECT_EQ(engine_->state(), kEngineStarted);
  EXPECT_EQ(engine_->streams()->StreamCount(), 0u);
  EXPECT_EQ(engine_->ServerCount(), 0u);
  EXPECT_EQ(engine_->remote_ip(), "");
  // The next publish chooses its server again from its own URL.
  ASSERT_GE(
      engine_->Publish(Publishable(std::string(kKey) + "@sfu_ip=127.0.0.1&sfu_port=9"), "inv-r2"),
      0);
  EXPECT_EQ(engine_->state(), kEngineConnected);
  // A count of 1 shows that the pushed address is gone: while it is set it wins over the URL, and
  // leftover entries would add to the count.
  EXPECT_EQ(engine_->ServerCount(), 1u);
}

TEST_F(NetsdkEngineTest, DownstreamNoticeGetsThePublishUrlsBySsrcAndReachesQos) {
  MakeAndStart();
  const std::string source = std::string(kKey) + "@sfu_ip=127.0.0.1&sfu_port=9";
  StreamInfoRef stream = AddStream(source, kServicePublish, kStreamWorking);
  // The SSRC is read back from the stored record, since Description does not set one.
  const uint32_t ssrc = stream->param.video_tracks[0].ssrcs.at(0).ssrc;
  auto* record = new avbase::ReferCountedObject<QosMsgParamDownStream>();
  rtc::scoped_refptr<QosMsgParamDownStream> hold(record);
  record->pub_streams.resize(2);
  record->pub_streams[0].ssrc = ssrc;
  // No video track of the stream has this SSRC, so the entry must keep its text, while the first
  // entry receives the full publish URL including its '@' part.
  record->pub_streams[1].ssrc = ssrc + 1;
  record->pub_streams[1].text = "kept";
  SignalingCallbackMsg* msg = Callback(10);
  msg->SetQos(record);
  Post(msg);
  ASSERT_TRUE(host_.WaitEvents(1));
  const RecordingHost::Event event = host_.events()[0];
  EXPECT_EQ(event.evt, kNetEventNuboNotifyInfo);
  EXPECT_EQ(event.entry_urls, (std::vector<std::string>{source, "kept"}));
  // The QoS plugin's thread logs the notice it was handed.
  EXPECT_TRUE(PollUntil([&] { return log_.Contains("notify :qos notify packet"); }));
}

TEST_F(NetsdkEngineTest, StopNoticeRemovesTheStreamAndReportsIt) {
  MakeAndStart();
  StreamInfoRef stream = AddStream(kKey, kServicePublish, kStreamWorking);
  stream->signal_status.sst = 100;
  stream->signal_status.set = 150;
  stream->track_ids = {"a0", "v0"};
  // Posted first, for a stream that is not in the table: it may only be logged, and the size check
  // below proves that it raised no event.
  SignalingCallbackMsg* unknown = Callback(3, 5, "lumo://127.0.0.1:1/live/other");
  Post(unknown);
  SignalingCallbackMsg* msg =
      Callback(3, (int64_t{1} << 32) | 5, std::string(kKey) + "?token=secret");
  msg->param2 = 777;
  Post(msg);
  ASSERT_TRUE(host_.WaitEvents(1));
  Drain();
  ASSERT_EQ(host_.events().size(), 1u);
  const RecordingHost::Event event = host_.events()[0];
  EXPECT_EQ(event.evt, kNetEventServerNotifyStop);
  // The text joins values from three places: the message's URL, code and `param2` (nt=777), the
  // stream's signal times (100 and 150), and its track ids, which a std::set keeps sorted.
  EXPECT_EQ(event.text, "code=5&pub&url=" + std::string(kKey) +
                            "?token=secret&st=6&sst=100&set=150&nt=777&1stpkt=a0,v0");
  EXPECT_EQ(engine_->streams()->StreamCount(), 0u);
  EXPECT_TRUE(log_.Contains("Stream info not found in stop notify, invalid url="));
  EXPECT_TRUE(log_.Contains("notify stop event=code=5&pub&url=lumo://127.0.0.1:1/live/***"));
  EXPECT_EQ(log_.Count("secret"), 0);
}

TEST_F(NetsdkEngineTest, MobilityAnswerEndsTheSwitchAndReachesTheHost) {
  MakeAndStart();
  // Starts the switch that the answer must end; the log line below shows the flag was still 1 when
  // the answer arrived.
  Post(Callback(2));
  auto* answer = new SignalingMobilityResult();
  answer->domain = "lumo://127.0.0.1:1/live/secretkey";
  answer->session_id = "sess-secret";
  Post(answer);
  ASSERT_TRUE(host_.WaitUntil([&] { return !host_.mobility_.empty(); }));
  EXPECT_EQ(host_.mobility(),
            std::vector<std::string>{"lumo://127.0.0.1:1/live/secretkey/sess-secret"});
  EXPECT_FALSE(engine_->ip_switching());
  // The host gets the real values; the log shows neither the stream key nor the session id.
  EXPECT_TRUE(log_.Contains("end ip switching for mobility ok, ip_switching=1"));
  EXPECT_EQ(log_.Count("secret"), 0);
}

TEST_F(NetsdkEngineTest, NetworkChangeAdviceWhileNotConnectedChangesNothing) {
  MakeAndStart();
  // The engine is started but nothing was published, so it has no connection to move and stays in
  // state 1.
  Post(new QosNetChangeMsg(1));
  Drain();
  EXPECT_TRUE(log_.Contains("Engine is not connected, state=1"));
  EXPECT_TRUE(host_.events().empty());
}

}  // namespace
}  // namespace qivnet
