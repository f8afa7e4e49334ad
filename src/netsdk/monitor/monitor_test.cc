/*
 * Drives the network, audio-route and application-state monitors through the platform layer's test
 * hooks and compares what they report, and checks the platform-information text. Observer calls
 * end up as short texts in one shared journal, so a single comparison covers their content, their
 * order and the order between observers. The simulated platform state outlives a test, so the
 * fixture or the test itself puts it back. The namespace test uses real kernel route changes
 * instead, and does not go on where the system forbids namespaces.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/json_value.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "netsdk/monitor/qiv_engine_hw_info.h"
#include "netsdk/monitor/qiv_engine_system_monitor.h"
#include "netsdk/monitor/qiv_rtc_reachability.h"
#include "platform/audio/audio_session.h"
#include "platform/network/radio_access.h"
#include "platform/network/reachability.h"
#include "platform/system/application_state.h"
#include "platform/system/main_run_loop.h"
#include "testing/ci_skip/ci_skip.h"

namespace {

using platform::NetworkStatus;

// Records every observer call as "<name>:R<0|1>" or "<name>:K<kind>", from any thread.
class Journal {
 public:
  // Runs on whichever thread delivers the event, hence the lock and the wake-up for WaitFor.
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> hold(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  // The entries once there are at least `count`, or what there is after `timeout`.
  std::vector<std::string> WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate is tried before sleeping and after every wake-up, so earlier entries count and
    // a spurious wake-up does not end the wait. On a time-out the short list goes back to the
    // caller, whose comparison then prints it. Entries stay in the journal until Take.
    changed_.wait_for(hold, timeout, [&] { return entries_.size() >= count; });
    return entries_;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Move construction leaves the member vector empty, so this reads and clears in one locked
    // step.
    return std::move(entries_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Implements both interfaces, so one class can register with the network monitor and the
// application-state monitor. An observer named "a" writes "a:R1" for not reachable, "a:K2" for
// network kind 2 and "a:B1" for going to the background. The journal is not owned and must outlive
// the observer.
class RecordingObserver : public QivRTCSdk::DeviceMonitor,
                          public QivRTCSdk::QivEngineDeviceMonitorIOS {
 public:
  RecordingObserver(const char* name, Journal* journal) : name_(name), journal_(journal) {}
  void OnReachabilityChanged(bool not_reachable) override {
    journal_->Add(name_ + ":R" + (not_reachable ? "1" : "0"));
  }
  void OnNetworkTypeChanged(int kind) override {
    journal_->Add(name_ + ":K" + std::to_string(kind));
  }
  void OnAppStateChanged(bool background) override {
    journal_->Add(name_ + ":B" + (background ? "1" : "0"));
  }

 private:
  std::string name_;
  Journal* journal_;
};

class MonitorTest : public testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so an override cannot leak into the next test.
  void TearDown() override {
    platform::ClearReachabilityForTesting();
    platform::SetRadioAccessTechnologyForTesting("");
    platform::SetReachabilityPollIntervalForTesting(0);
  }
};

TEST_F(MonitorTest, NetworkKindFollowsTheTypeText) {
  // The kinds do not follow the generations: 3G is 5 while 4G is 4. Text after the generation does
  // not matter ("5G NSA" and "5G" are both 6), but case does: "wifi" gives 0, as do unknown and
  // empty texts.
  const struct {
    const char* type;
    int kind;
  } cases[] = {{"no network", 0}, {"Wifi", 2}, {"2G EDGE", 3}, {"3G HSDPA", 5}, {"4G", 4},
               {"5G NSA", 6},     {"5G", 6},   {"HRPD", 0},    {"", 0},         {"wifi", 0}};
  for (const auto& c : cases)
    EXPECT_EQ(Qiv_RTC_Reachability::NetworkKindFromType(c.type), c.kind) << c.type;
}

TEST_F(MonitorTest, NetworkTypeComesFromStatusAndRadioTechnology) {
  // The status decides first: with LTE set but nothing reachable the answer is still "no network".
  // The radio technology matters on a cellular link, where an empty one gives an empty type.
  const struct {
    NetworkStatus status;
    const char* technology;
    const char* type;
  } cases[] = {
      {NetworkStatus::kNotReachable, "CTRadioAccessTechnologyLTE", "no network"},
      {NetworkStatus::kReachableViaWiFi, "", "Wifi"},
      {NetworkStatus::kReachableViaWWAN, "CTRadioAccessTechnologyHSDPA", "3G HSDPA"},
      {NetworkStatus::kReachableViaWWAN, "CTRadioAccessTechnologyLTE", "4G"},
      {NetworkStatus::kReachableViaWWAN, "CTRadioAccessTechnologyNRNSA", "5G NSA"},
      // The stand-in's default: no telephony service answers.
      {NetworkStatus::kReachableViaWWAN, "", ""},
  };
  for (const auto& c : cases) {
    platform::SetReachabilityForTesting(c.status);
    platform::SetRadioAccessTechnologyForTesting(c.technology);
    EXPECT_EQ(Qiv_RTC_Reachability::getNetwrokType(), c.type) << c.technology;
  }
}

TEST_F(MonitorTest, ObserversHearStatusThenKindInOrderAndStaleObjectsAreIgnored) {
  Journal journal;
  RecordingObserver first("a", &journal), second("b", &journal);
  Qiv_RTC_Reachability reachability;
  reachability.setMonitor(&first);
  reachability.setMonitor(&second);
  reachability.setMonitor(&first);  // already there
  platform::SetReachabilityForTesting(NetworkStatus::kReachableViaWiFi);
  reachability.startNotification();
  // Wi-Fi was set before notifications started, so this is the one change the observers should
  // hear of.
  platform::SetReachabilityForTesting(NetworkStatus::kNotReachable);
  // Entries are grouped by observer: "a" gets both of its calls before "b" gets its first. Had the
  // repeated setMonitor added a second registration, "a" would show up twice.
  EXPECT_EQ(journal.WaitFor(4, std::chrono::seconds(5)),
            (std::vector<std::string>{"a:R1", "a:K0", "b:R1", "b:K0"}));
  journal.Take();

  // An object that is not the watched one changes nothing.
  auto other = platform::Reachability::ReachabilityForInternetConnection();
  reachability.updateInterfaceWithReachability(other.get());
  EXPECT_TRUE(journal.Take().empty());

  // Returns how many observers remain. The repeated registration did not count, so removing one of
  // two leaves one.
  EXPECT_EQ(reachability.removeMonitor(&first), 1u);
  EXPECT_EQ(reachability.removeMonitor(&first), 1u);  // not in the set: the count stays
  // The second observer is still registered, so the empty journal below is due to stopping and not
  // to removal.
  reachability.stopNotification();
  platform::SetReachabilityForTesting(NetworkStatus::kReachableViaWWAN);
  EXPECT_TRUE(journal.Take().empty());
}

TEST_F(MonitorTest, RouteTypeFromPorts) {
  using platform::AudioPortDescription;
  const AudioPortDescription builtin_mic{platform::kAudioSessionPortBuiltInMic, ""};
  const AudioPortDescription headset_mic{platform::kAudioSessionPortHeadsetMic, ""};
  const AudioPortDescription speaker{platform::kAudioSessionPortBuiltInSpeaker, ""};
  const AudioPortDescription receiver{platform::kAudioSessionPortBuiltInReceiver, ""};
  const AudioPortDescription headphones{platform::kAudioSessionPortHeadphones, ""};
  const AudioPortDescription a2dp{platform::kAudioSessionPortBluetoothA2DP, ""};
  const AudioPortDescription usb{platform::kAudioSessionPortUSBAudio, ""};
  // Input and output decide together: headphones give 1 with the headset microphone but 3 with the
  // built-in one, and A2DP output gives 5 or 6 depending on whether the input is A2DP too.
  const struct {
    std::vector<AudioPortDescription> inputs, outputs;
    int type;
  } cases[] = {
      {{headset_mic}, {headphones}, 1},
      {{builtin_mic}, {headphones}, 3},
      {{builtin_mic}, {speaker}, 4},
      {{builtin_mic}, {receiver}, 2},
      {{builtin_mic}, {a2dp}, 5},
      {{a2dp}, {a2dp}, 6},
      {{}, {}, 0},
      // An unknown port leaves the type; the last matching port wins.
      {{builtin_mic}, {speaker, usb}, 4},
      {{headset_mic}, {speaker, headphones}, 1},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    platform::AudioRouteDescription route{cases[i].inputs, cases[i].outputs};
    EXPECT_EQ(QivEngineSystemMonitor::GetRouteTypeFromRouteDescription(route), cases[i].type)
        << "case " << i;
  }
}

TEST_F(MonitorTest, RouteChangesUpdateTheLastRouteType) {
  platform::AudioSession* session = platform::AudioSession::Shared();
  session->ResetForTesting();
  // Type 1 needs the headset microphone as input as well as headphones as output, so the session
  // must both play and record.
  ASSERT_TRUE(session->setCategory(platform::kAudioSessionCategoryPlayAndRecord, 0, nullptr));
  QivEngineSystemMonitor monitor;
  monitor.registAudioSessionRouteChangeNotification();
  // Read before the headset is attached; the 0 expected below shows that registering alone does
  // not work out a route type.
  const int before = monitor.lastAudioRouteType();
  session->AttachDevice(platform::AudioDevice::kWiredHeadset);
  // There is no wait here, so the route change must have been handled by the time AttachDevice
  // returns.
  EXPECT_EQ(monitor.lastAudioRouteType(), 1);
  monitor.unRegistAudioSessionRouteChangeNotification();
  session->DetachDevice(platform::AudioDevice::kWiredHeadset);
  EXPECT_EQ(monitor.lastAudioRouteType(), 1);  // no longer listening
  EXPECT_EQ(before, 0);
  // The session is shared and the fixture's TearDown does not cover it, so the test resets it
  // before and after use.
  session->ResetForTesting();
}

TEST_F(MonitorTest, BackgroundTransitionsReachObserversAndTheStateStore) {
  auto& store = rtc::PropertyDatabase::Instance();
  platform::MainRunLoop* loop = platform::MainRunLoop::Shared();
  // With manual time the test decides when the main loop moves on, and so when the initial state
  // is written.
  loop->SetManualTimeForTesting(true);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
  Journal journal;
  RecordingObserver first("a", &journal), second("b", &journal);
  {
    QivEngineSystemMonitor monitor;
    monitor.setMonitor(&first);
    monitor.setMonitor(&second);
    EXPECT_EQ(monitor.getMonitorCount(), 2u);
    // Starts the store at the opposite of the real state, so that the true read below has to come
    // from the registration.
    store.SetBool(true, rtc::kPropAppBackground, false);
    monitor.registBackgroundNotification();
    loop->AdvanceForTesting(0);  // the current state is written on the main loop
    EXPECT_TRUE(store.GetBool(true, rtc::kPropAppBackground, false));

    platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
    EXPECT_FALSE(store.GetBool(true, rtc::kPropAppBackground, true));
    platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
    EXPECT_TRUE(store.GetBool(true, rtc::kPropAppBackground, false));
    // Registering writes to the store but calls no observer: the journal holds just the two later
    // transitions, active (B0) and background (B1), each told to "a" and then "b".
    EXPECT_EQ(journal.Take(), (std::vector<std::string>{"a:B0", "b:B0", "a:B1", "b:B1"}));
  }
  // Destroyed: unregistered.
  platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  EXPECT_TRUE(journal.Take().empty());
  // The main loop and the store are shared and not reset by TearDown, so the test restores them
  // itself.
  loop->ResetForTesting();
  store.ClearForTesting();
}

TEST_F(MonitorTest, PlatformInfoIsAJsonObjectOfTheEightKeys) {
  const std::string text = QivEngineHWInfo::getPlatformInfo();
  JsonValue* value = JsonParseText(text.c_str());
  ASSERT_NE(value, nullptr) << text;
  const JsonObject* object = JsonValueAsObject(value);
  for (const char* key : {"os_name", "os_version", "devicename", "brand", "udid", "access",
                          "cpu_type", "physical_memory"})
    EXPECT_NE(JsonObjectGetText(object, key), nullptr) << key;
  EXPECT_STREQ(JsonObjectGetText(object, "brand"), "linux");
  EXPECT_STREQ(JsonObjectGetText(object, "udid"), "EmptyUDID.NotReady.Try..");
  // The numbers are JSON texts too, so the value has to be converted before it can be compared.
  EXPECT_GT(atoll(JsonObjectGetText(object, "physical_memory")), 0);
  JsonValueFree(value);
  // Checked on the raw text, because parsing discards the layout.
  EXPECT_NE(text.find("\n  \"os_name\""), std::string::npos);  // indented
  // The byte 0xff never occurs in valid UTF-8. One bad text empties the whole result instead of
  // dropping its pair.
  EXPECT_EQ(QivEngineHWInfo::covertJsonString({{"k", "\xff"}}), "");

  EXPECT_EQ(QivEngineHWInfo::CpuTypeOfMachine("x86_64"), "x86_64");
  EXPECT_EQ(QivEngineHWInfo::CpuTypeOfMachine("aarch64"), "arm64");
  EXPECT_EQ(QivEngineHWInfo::CpuTypeOfMachine("i686"), "x86");
  EXPECT_EQ(QivEngineHWInfo::CpuTypeOfMachine("armv7l"), "arm");
  EXPECT_EQ(QivEngineHWInfo::CpuTypeOfMachine("riscv64"), "unknow");
}

// Two private network namespaces joined by a veth pair; removed again in the destructor.
class NamespacePair {
 public:
  // The process id keeps test runs going on at the same time from using or deleting each other's
  // namespaces.
  NamespacePair() : a_("t24a" + std::to_string(getpid())), b_("t24b" + std::to_string(getpid())) {}
  ~NamespacePair() {
    // Also runs after a Create that stopped half-way: deleting a namespace that was never added
    // merely fails, and the result is ignored. The veth pair goes away with its namespaces.
    Run("ip netns del " + a_);
    Run("ip netns del " + b_);
  }
  // False (with the failing command in `error`) where namespaces are not permitted.
  bool Create(std::string* error) {
    const std::string steps[] = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip -n " + a_ + " link add v0 type veth peer name v1 netns " + b_,
        "ip -n " + a_ + " addr add 10.201.0.1/24 dev v0",
        "ip -n " + b_ + " addr add 10.201.0.2/24 dev v1",
        "ip -n " + b_ + " link set v1 up",
        "ip -n " + a_ + " link set v0 up",
        "ip -n " + a_ + " route add default via 10.201.0.2 dev v0",
    };
    for (const std::string& step : steps) {
      if (!Run(step)) {
        *error = step;
        return false;
      }
    }
    return true;
  }
  // Takes the command without its leading "ip": "link set v0 down" becomes "ip -n <name> link set
  // v0 down".
  bool InA(const std::string& command) { return Run("ip -n " + a_ + " " + command); }
  std::string PathOfA() const { return "/run/netns/" + a_; }

 private:
  static bool Run(const std::string& command) {
    // The shell reports a missing tool as a non-zero status as well, so that also counts as
    // failure.
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string a_, b_;
};

TEST_F(MonitorTest, KernelRouteChangesWakeTheMonitorInsideANamespace) {
  NamespacePair namespaces;
  std::string failed;
  if (!namespaces.Create(&failed))
    MORVO_SKIP_OR_FAIL_IN_CI() << "network namespaces are not permitted here (\"" << failed << "\" failed)";
  // The poll is pushed out of reach: only the kernel's announcements can deliver a change.
  platform::SetReachabilityPollIntervalForTesting(3600 * 1000);
  platform::ClearReachabilityForTesting();

  Journal journal;
  RecordingObserver first("a", &journal), second("b", &journal);
  Qiv_RTC_Reachability reachability;
  reachability.setMonitor(&first);
  reachability.setMonitor(&second);
  bool entered = false;
  // The notifier is started from a thread inside the first namespace and stays in it.
  std::thread starter([&] {
    const int fd = open(namespaces.PathOfA().c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves the calling thread alone, so the test's own thread stays outside. Sockets and
    // threads created from here on belong to the new namespace, which is why startNotification is
    // called on this thread.
    entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (!entered) return;
    EXPECT_EQ(Qiv_RTC_Reachability::networkStatus(), 1);
    reachability.startNotification();
  });
  // The join puts the write to `entered` before the read below, so a plain bool is enough.
  starter.join();
  if (!entered) MORVO_SKIP_OR_FAIL_IN_CI() << "cannot enter the network namespace";

  // Link down: the kernel drops the default route with it. The observers hear of it within a
  // second of the command (which itself returns once the kernel has made the change).
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  };
  auto changed = Clock::now();
  ASSERT_TRUE(namespaces.InA("link set v0 down"));
  EXPECT_EQ(journal.WaitFor(4, std::chrono::seconds(5)),
            (std::vector<std::string>{"a:R1", "a:K0", "b:R1", "b:K0"}));
  const auto down_ms = ms_since(changed);
  // Without this the next WaitFor(4) would return at once with the four old entries.
  journal.Take();
  ASSERT_TRUE(namespaces.InA("link set v0 up"));
  // Bringing the link up does not bring back the default route, so the clock starts just before
  // the route is added.
  changed = Clock::now();
  ASSERT_TRUE(namespaces.InA("route add default via 10.201.0.2 dev v0"));
  EXPECT_EQ(journal.WaitFor(4, std::chrono::seconds(5)),
            (std::vector<std::string>{"a:R0", "a:K2", "b:R0", "b:K2"}));
  const auto up_ms = ms_since(changed);
  std::printf("link down heard after %lld ms, default route back heard after %lld ms\n",
              static_cast<long long>(down_ms), static_cast<long long>(up_ms));
  // The waits allow five seconds against a limit of one, so a late event fails here with its
  // measured time instead of as a missing entry.
  EXPECT_LT(down_ms, 1000);
  EXPECT_LT(up_ms, 1000);
  // Ends delivery while the observers and the journal, which are held by plain pointers, still
  // exist.
  reachability.stopNotification();
}

}  // namespace
