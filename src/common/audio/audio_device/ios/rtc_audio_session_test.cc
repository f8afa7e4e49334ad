/*
 * Checks the shared audio session against a platform session whose failures, devices and events
 * are set by hand. Most cases act on session_ and then read both its own bookkeeping and the state
 * of platform_, because the two can differ. The base fixture starts from a known category and
 * gives back the lock at the end, and the configuration fixture adds a held lock. The adapter
 * cases need no session: they call the adapter directly and compare what a recording observer
 * collected.
 */
#include "common/audio/audio_device/ios/rtc_audio_session.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/audio/audio_device/ios/audio_session_observer.h"
#include "common/audio/audio_device/ios/rtc_audio_session_configuration.h"
#include "common/audio/audio_device/ios/rtc_audio_session_delegate_adapter.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "testing/scoped_process_state.h"

namespace {

using platform::AudioSession;

// Writes each callback as a short "name:event" string, so one vector shared by several delegates
// shows both what arrived and in which order they were called.
struct Delegate : RTCAudioSessionDelegate {
  explicit Delegate(std::vector<std::string>* log, std::string name) : log(log), name(name) {}
  void audioSessionDidBeginInterruption(RTCAudioSession*) override {
    log->push_back(name + ":begin");
  }
  void audioSessionDidEndInterruption(RTCAudioSession*, bool resume) override {
    // The resume flag becomes the last digit, so "end0" and "end1" tell the two kinds of
    // interruption end apart.
    log->push_back(name + ":end" + (resume ? "1" : "0"));
  }
  void audioSessionDidChangeRoute(RTCAudioSession*, uint32_t reason,
                                  const platform::AudioRouteDescription&) override {
    log->push_back(name + ":route" + std::to_string(reason));
  }
  // Not owned: the vector must outlive the delegate. Tests declare it before their delegates so
  // that it is destroyed after them.
  std::vector<std::string>* log;
  std::string name;
};

class RTCAudioSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = RTCAudioSession::sharedInstance();
    // Options 5 are the same bits as kDefaultCategoryOptions. Several tests below expect to find
    // this category and these options untouched, so changing the values here changes their
    // results.
    AudioSession::Shared()->setCategory(platform::kAudioSessionCategoryPlayAndRecord, 5, nullptr);
  }
  // Gives back a lock that a test still holds, as the tests built on ConfigurationTest do. The
  // loop ends only if this thread is the holder, because an unlock from another thread has no
  // effect.
  void TearDown() override {
    while (session_->isLocked()) session_->unlockForConfiguration();
    session_.reset();
  }

  // Declared first so that it is constructed before the session and platform pointers are fetched
  // and destroyed after them.
  morvo_testing::ScopedProcessStateForTest process_state_;
  std::shared_ptr<RTCAudioSession> session_;
  AudioSession* platform_ = AudioSession::Shared();
};

TEST_F(RTCAudioSessionTest, CountedActivationTouchesThePlatformOnlyAtTheEnds) {
  session_->lockForConfiguration();
  const bool calls[] = {true, true, false, false};
  const int counts[] = {1, 2, 1, 0};
  // The platform stays active in the third step, where the count drops from 2 to 1. It goes
  // inactive only when the last matching call takes the count to 0.
  const bool platform_active[] = {true, true, true, false};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(session_->setActive(calls[i], nullptr));
    EXPECT_EQ(counts[i], session_->activationCount());
    EXPECT_EQ(platform_active[i], platform_->isActive()) << i;
  }
}

// Three different ways of lowering the count are tried while it is already 0: setActive(false),
// the platform's deactivation callback and a direct decrement. If any of them went below zero, the
// next activation would not bring the count to 1.
TEST_F(RTCAudioSessionTest, UnmatchedDeactivationsNeverStrandTheSession) {
  session_->lockForConfiguration();
  EXPECT_TRUE(session_->setActive(false, nullptr));
  session_->audioSessionDidDeactivate(platform_);
  EXPECT_EQ(0, session_->decrementActivationCount());
  EXPECT_EQ(0, session_->activationCount());
  // The next activation and its deactivation still reach the platform session.
  ASSERT_TRUE(session_->setActive(true, nullptr));
  EXPECT_EQ(1, session_->activationCount());
  ASSERT_TRUE(session_->setActive(false, nullptr));
  EXPECT_FALSE(platform_->isActive());
  EXPECT_EQ(0, session_->activationCount());
}

TEST_F(RTCAudioSessionTest, UnlockWithoutTheLockIsRefused) {
  session_->unlockForConfiguration();
  EXPECT_FALSE(session_->isLocked());
  // The lock still works, from this thread and from another one.
  session_->lockForConfiguration();
  session_->unlockForConfiguration();
  // The second unlock is one too many. It must leave the lock usable, which the other thread then
  // proves by taking and releasing it.
  session_->unlockForConfiguration();
  std::thread([&] {
    session_->lockForConfiguration();
    EXPECT_TRUE(session_->isLocked());
    session_->unlockForConfiguration();
  }).join();
  EXPECT_FALSE(session_->isLocked());
}

// Either bit alone is enough to hold the last activation. The restricted setActive(false) still
// returns true, so a caller can't learn from the result that the count stayed at 1 and the
// platform stayed active. Clearing the restriction lets the same call finish the job, which also
// returns the count to 0 for the next bit.
TEST_F(RTCAudioSessionTest, NoDeactivationRestrictionKeepsTheLastActivation) {
  for (int32_t bit : {0x04, 0x80}) {
    session_->lockForConfiguration();
    session_->setAudioSessionOperationRestriction(bit);
    ASSERT_TRUE(session_->setActive(true, nullptr));
    EXPECT_TRUE(session_->setActive(false, nullptr));
    EXPECT_EQ(1, session_->activationCount());
    EXPECT_TRUE(platform_->isActive());
    session_->setAudioSessionOperationRestriction(0);
    EXPECT_TRUE(session_->setActive(false, nullptr));
    EXPECT_FALSE(platform_->isActive());
    session_->unlockForConfiguration();
  }
}

TEST_F(RTCAudioSessionTest, RefusalsAndTheLock) {
  RTCAudioError error;
  EXPECT_FALSE(session_->setActive(true, &error));
  EXPECT_EQ(-1, error.code);
  EXPECT_EQ("Must call lockForConfiguration before calling this method.", error.description);
  EXPECT_EQ(0, session_->activationCount());

  session_->lockForConfiguration();
  ASSERT_TRUE(session_->setActive(true, nullptr));
  // Makes the platform refuse with this code until it is set back to 0. The session passes the
  // code on unchanged.
  platform_->FailSetActive(-12);
  EXPECT_FALSE(session_->setActive(false, &error));
  EXPECT_EQ(-12, error.code);
  EXPECT_EQ(0, session_->activationCount());  // lowered all the same
  platform_->FailSetActive(0);

  // An activation refused because another app holds the microphone marks the interruption.
  session_->setIsActive(false);
  // Together with setIsActive(false) this puts both sides back to inactive, as the refused
  // deactivation lowered the count without reporting success. The next activation then starts from
  // a count of 0.
  platform_->setActive(false, 0, nullptr);
  platform_->SetMicrophoneHeldByOtherApp(true);
  EXPECT_FALSE(session_->setActive(true, &error));
  EXPECT_EQ(platform::kAudioSessionErrorInsufficientPriority, error.code);
  EXPECT_TRUE(rtc::PropertyDatabase::Instance().GetBool(true, rtc::kPropMicInterrupt, false));
  // Failure is counted differently in the two directions: a refused activation adds nothing, while
  // the refused deactivation above still took the count from 1 to 0.
  EXPECT_EQ(0, session_->activationCount());
}

TEST_F(RTCAudioSessionTest, UnlockFromAnotherThreadDoesNothing) {
  session_->lockForConfiguration();
  // Joining before the check matters, since isLocked() must be read after the other thread's
  // unlock attempt is over.
  std::thread([&] { session_->unlockForConfiguration(); }).join();
  EXPECT_TRUE(session_->isLocked());
  session_->unlockForConfiguration();
  EXPECT_FALSE(session_->isLocked());
}

// The list goes from a, b, b to b, a: pushing removes both earlier entries of b before placing it
// in front. Each later event therefore reaches b once, and before a.
TEST_F(RTCAudioSessionTest, DelegateOrderAndEvents) {
  std::vector<std::string> log;
  auto a = std::make_shared<Delegate>(&log, "a");
  auto b = std::make_shared<Delegate>(&log, "b");
  session_->addDelegate(a);
  session_->addDelegate(b);
  session_->addDelegate(b);   // held twice
  session_->pushDelegate(b);  // moved to the front, once
  platform_->PostRouteChange(5);
  EXPECT_EQ((std::vector<std::string>{"b:route5", "a:route5"}), log);
  log.clear();
  {
    // The session does not keep its delegates alive, so this one expires at the closing brace
    // while its entry stays in the list.
    auto gone = std::make_shared<Delegate>(&log, "gone");
    session_->addDelegate(gone);
  }
  platform_->EndInterruption(false);
  platform_->EndInterruption(true);
  platform_->PostApplicationDidBecomeActive();  // not interrupted: still an end with resume
  EXPECT_EQ((std::vector<std::string>{"b:end0", "a:end0", "b:end1", "a:end1", "b:end1", "a:end1"}),
            log);
  EXPECT_EQ(3u, session_->delegates().size());  // skipped, not yet pruned
  // Pruning is a separate step: the three entries are b, a and the expired one, and only this call
  // brings them down to two.
  session_->removeZeroedDelegates();
  EXPECT_EQ(2u, session_->delegates().size());
  log.clear();
  platform_->BeginInterruption();
  EXPECT_TRUE(session_->isInterrupted());
  EXPECT_TRUE(rtc::PropertyDatabase::Instance().GetBool(true, rtc::kPropMicInterrupt, false));
  // The comparison that follows holds just the two "begin" entries, so an unknown type must
  // produce neither a begin nor an end.
  platform_->PostInterruptionOfType(7, 0);  // unknown type: ignored
  EXPECT_EQ((std::vector<std::string>{"b:begin", "a:begin"}), log);
}

TEST_F(RTCAudioSessionTest, FreeInstanceGivesAFreshInstance) {
  session_->lockForConfiguration();
  session_->setActive(true, nullptr);
  session_->unlockForConfiguration();
  // session_ still owns the old instance here. That keeps its address in use, so a differing
  // pointer really proves a new object. The old one was left with a count of 1, which makes the
  // zero count of the fresh one meaningful.
  RTCAudioSession* old = session_.get();
  RTCAudioSession::freeInstance();
  auto fresh = RTCAudioSession::sharedInstance();
  EXPECT_NE(old, fresh.get());
  EXPECT_EQ(0, fresh->activationCount());
  EXPECT_FALSE(fresh->isActive());
  EXPECT_FALSE(fresh->isLocked());
}

// Configuration.

class ConfigurationTest : public RTCAudioSessionTest {
 protected:
  // The base must run first because it fetches session_. The lock taken here is what the
  // configuration calls require, and the base TearDown releases it.
  void SetUp() override {
    RTCAudioSessionTest::SetUp();
    session_->lockForConfiguration();
  }
};

TEST_F(ConfigurationTest, KeepAllRestrictionTouchesNothingButDifferingPreferences) {
  platform_->setMode(platform::kAudioSessionModeVideoChat, nullptr);
  session_->setAudioSessionOperationRestriction(0x80);
  RTCAudioSessionConfiguration config;
  config.category = platform::kAudioSessionCategoryPlayback;
  config.mode = platform::kAudioSessionModeVoiceChat;
  // Returns true although neither the requested category nor the mode is applied, so success under
  // this restriction doesn't mean that the live session matches the record.
  EXPECT_TRUE(session_->setConfiguration(config, nullptr));
  EXPECT_EQ(platform::kAudioSessionCategoryPlayAndRecord, platform_->category());
  EXPECT_EQ(platform::kAudioSessionModeVideoChat, platform_->mode());
  // The live preferred rate (unset) differs from the live rate, so it is written.
  EXPECT_EQ(48000.0, platform_->preferredSampleRate());
}

// With bit 0x01 the category is held back on its own: options go from 5 to 1 and the mode changes,
// while the Playback request is ignored without an error.
TEST_F(ConfigurationTest, KeepCategoryChangesOnlyTheRest) {
  session_->setAudioSessionOperationRestriction(0x01);
  RTCAudioSessionConfiguration config;
  config.category = platform::kAudioSessionCategoryPlayback;
  config.categoryOptions = 1;
  config.mode = platform::kAudioSessionModeVoiceChat;
  EXPECT_TRUE(session_->setConfiguration(config, true, nullptr));
  EXPECT_EQ(platform::kAudioSessionCategoryPlayAndRecord, platform_->category());
  EXPECT_EQ(1u, platform_->categoryOptions());
  EXPECT_EQ(platform::kAudioSessionModeVoiceChat, platform_->mode());
}

// A failing step does not stop or undo the others. The mode error -7 becomes the result, yet the
// options, sample rate, channel counts and activation are all in place afterwards, so false must
// not be read as "nothing changed".
TEST_F(ConfigurationTest, InputChannelsAreLimitedAndARefusedModeIsTheResult) {
  RTCAudioSessionConfiguration config;
  config.inputNumberOfChannels = 2;
  config.outputNumberOfChannels = 2;
  config.mode = platform::kAudioSessionModeVoiceChat;
  platform_->FailSetMode(-7);
  RTCAudioError error;
  EXPECT_FALSE(session_->setConfiguration(config, true, &error));
  EXPECT_EQ(-7, error.code);
  EXPECT_EQ(1, platform_->inputNumberOfChannels());  // limited to the route's one channel
  EXPECT_EQ(2, platform_->outputNumberOfChannels());
  EXPECT_EQ(5u, platform_->categoryOptions());
  EXPECT_EQ(config.sampleRate, platform_->preferredSampleRate());
  EXPECT_TRUE(platform_->isActive());
}

// The category alone decides whether anything is written. The record keeps its default category,
// which matches the live one, so its options value 1 never replaces the live 5.
TEST_F(ConfigurationTest, CategoryResetLeavesOptionsWhenTheCategoryMatches) {
  RTCAudioSessionConfiguration config;
  config.categoryOptions = 1;
  EXPECT_TRUE(session_->resetConfigurationCategory(config, false, nullptr));
  EXPECT_EQ(5u, platform_->categoryOptions());
}

TEST_F(ConfigurationTest, NoInputPathUndoesTheActivation) {
  platform_->SetBuiltInMicrophonePresent(false);
  RTCAudioError error;
  EXPECT_FALSE(session_->configureRtCoreSession(&error));
  EXPECT_EQ(-2, error.code);
  EXPECT_EQ("No input path.", error.description);
  // Both the count and the platform are checked, since an undo that handled just one of them would
  // leave the two out of step.
  EXPECT_EQ(0, session_->activationCount());
  EXPECT_FALSE(platform_->isActive());
}

TEST_F(ConfigurationTest, LockIsRequired) {
  // Gives up the lock that SetUp took. The speaker calls have no error argument here, so a plain
  // false is all they report.
  session_->unlockForConfiguration();
  RTCAudioError error;
  EXPECT_FALSE(session_->configureRtCoreSession(&error));
  EXPECT_EQ(-1, error.code);
  EXPECT_FALSE(session_->resetSpeaker(true));
  EXPECT_FALSE(session_->enableSpeaker(true));
}

// One processor is enough whatever the model, and a listed model is enough whatever the processor
// count, as the cases with 2 and 6 show.
TEST(ConfigurationRecordTest, LowPerformanceRuleAndSharedSlots) {
  EXPECT_TRUE(RTCAudioSessionConfiguration::IsLowPerformanceDevice(1, "x86_64"));
  EXPECT_TRUE(RTCAudioSessionConfiguration::IsLowPerformanceDevice(2, "iPhone4,1"));
  EXPECT_TRUE(RTCAudioSessionConfiguration::IsLowPerformanceDevice(6, "iPhone8,2"));
  EXPECT_FALSE(RTCAudioSessionConfiguration::IsLowPerformanceDevice(2, "iPhone12,1"));
  auto config = RTCAudioSessionConfiguration::rtCoreConfiguration();
  // The getter returns the shared record itself, so this write changes what later readers see.
  // Setting null afterwards discards the 13 and keeps it from reaching other tests.
  config->categoryOptions = 13;
  RTCAudioSessionConfiguration::setRtCoreConfiguration(nullptr);
  EXPECT_EQ(5u, RTCAudioSessionConfiguration::rtCoreConfiguration()->categoryOptions);
}

// Speaker routing.

TEST_F(ConfigurationTest, EnableSpeakerOverridesAndKeepsTheVoiceOptions) {
  EXPECT_TRUE(session_->enableSpeaker(true));
  EXPECT_EQ(platform::kAudioSessionPortBuiltInSpeaker,
            platform_->currentRoute().outputs[0].port_type);
  EXPECT_EQ(5u, platform_->categoryOptions());
  EXPECT_EQ(5u, RTCAudioSessionConfiguration::rtCoreConfiguration()->categoryOptions);
  EXPECT_TRUE(session_->isSpeakerEnabled());
  // 13 is 5 with bit 0x8 added. Switching the speaker off has to take that bit away again,
  // bringing the live options back to those of the voice record.
  platform_->setCategory(platform::kAudioSessionCategoryPlayAndRecord, 13, nullptr);
  EXPECT_TRUE(session_->enableSpeaker(false));
  EXPECT_EQ(5u, platform_->categoryOptions());
  EXPECT_FALSE(session_->isSpeakerEnabled());
}

// Unlike the case above, the options stay at 13 because bit 0x02 forbids rewriting them.
// enableSpeaker still succeeds through the override alone, whereas resetSpeaker works by changing
// options and is refused.
TEST_F(ConfigurationTest, EnableSpeakerUnderKeepCategoryAndModeOnlyOverrides) {
  platform_->setCategory(platform::kAudioSessionCategoryPlayAndRecord, 13, nullptr);
  session_->setAudioSessionOperationRestriction(0x02);
  EXPECT_TRUE(session_->enableSpeaker(false));
  EXPECT_EQ(13u, platform_->categoryOptions());
  EXPECT_FALSE(session_->resetSpeaker(true));
}

TEST_F(ConfigurationTest, ResetSpeakerMakesTheSpeakerTheDefaultRoute) {
  // Reaches the speaker through the category options, 5 becoming 13, where enableSpeaker leaves
  // them at 5.
  EXPECT_TRUE(session_->resetSpeaker(true));
  EXPECT_EQ(13u, platform_->categoryOptions());
  EXPECT_TRUE(session_->resetSpeaker(true));  // nothing to change
  EXPECT_EQ(platform::kAudioSessionPortBuiltInSpeaker,
            platform_->currentRoute().outputs[0].port_type);
  // Keep-category with a playback session: the category stays, the voice options apply.
  platform_->setCategory(platform::kAudioSessionCategoryPlayback, 0, nullptr);
  session_->setAudioSessionOperationRestriction(0x01);
  // Options go from 0 to 5 even though the category is held at playback, so the restriction covers
  // the category and not its options.
  EXPECT_TRUE(session_->resetSpeaker(false));
  EXPECT_EQ(platform::kAudioSessionCategoryPlayback, platform_->category());
  EXPECT_EQ(5u, platform_->categoryOptions());
}

// True here means "not the receiver". With headphones attached the result is still true, so it
// doesn't tell that sound comes from the built-in speaker.
TEST_F(ConfigurationTest, SpeakerIsEnabledUnlessTheReceiverPlays) {
  platform_->AttachDevice(platform::AudioDevice::kWiredHeadphones);
  EXPECT_TRUE(session_->isSpeakerEnabled());
}

// Delegate adapter.

struct ObserverLog : rtcore::AudioSessionObserver {
  std::vector<std::string> calls;
  void OnInterruptionBegin() override { calls.push_back("begin"); }
  void OnInterruptionEnd() override { calls.push_back("end"); }
  void OnValidRouteChange(int t) override { calls.push_back("valid" + std::to_string(t)); }
  void OnDeviceChange(int t) override { calls.push_back("device" + std::to_string(t)); }
  // std::to_string has no bool overload, so the value is promoted to int and gives "can0" or
  // "can1".
  void OnCanPlayOrRecordChange(bool b) override { calls.push_back("can" + std::to_string(b)); }
  void OnChangedOutputVolume() override { calls.push_back("volume"); }
  void OnRouteConfigurationChange(int t) override { calls.push_back("config" + std::to_string(t)); }
  void OnMediaServerReset() override { calls.push_back("reset"); }
};

TEST(DelegateAdapterTest, RouteTypes) {
  using platform::AudioPortDescription;
  auto port = [](const char* type) { return AudioPortDescription{type, ""}; };
  // Rows pair up to show that the input matters for some outputs: headphones give 3 with a headset
  // microphone but 6 with the built-in one or with no input. Line out is not recognised and gives
  // 0. The last row has two inputs and still yields 5, as the speaker decides.
  struct Case {
    std::vector<AudioPortDescription> in, out;
    int type;
  } cases[] = {
      {{port(platform::kAudioSessionPortBuiltInMic)},
       {port(platform::kAudioSessionPortBuiltInSpeaker)},
       5},
      {{port(platform::kAudioSessionPortBuiltInMic)},
       {port(platform::kAudioSessionPortBuiltInReceiver)},
       4},
      {{port(platform::kAudioSessionPortHeadsetMic)},
       {port(platform::kAudioSessionPortHeadphones)},
       3},
      {{port(platform::kAudioSessionPortBuiltInMic)},
       {port(platform::kAudioSessionPortHeadphones)},
       6},
      {{port(platform::kAudioSessionPortBluetoothHFP)},
       {port(platform::kAudioSessionPortBluetoothHFP)},
       1},
      {{port(platform::kAudioSessionPortBuiltInMic)},
       {port(platform::kAudioSessionPortBluetoothA2DP)},
       7},
      {{}, {port(platform::kAudioSessionPortLineOut)}, 0},
      {{}, {port(platform::kAudioSessionPortHeadphones)}, 6},
      {{port(platform::kAudioSessionPortHeadsetMic), port(platform::kAudioSessionPortBuiltInMic)},
       {port(platform::kAudioSessionPortBuiltInSpeaker)},
       5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.type,
              RTCAudioSessionDelegateAdapter::GetRouteTypeFromRouteDescription({c.in, c.out}));
  }
}

TEST(DelegateAdapterTest, ForwardsBySelectedReasons) {
  ObserverLog observer;
  RTCAudioSessionDelegateAdapter adapter(&observer);
  platform::AudioRouteDescription speaker{{}, {{platform::kAudioSessionPortBuiltInSpeaker, ""}}};
  // Ten reasons give eight entries, because 5 and 9 are dropped. The type is 5 throughout, since
  // the route has no input and the speaker as its output.
  for (uint32_t reason : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u})
    adapter.audioSessionDidChangeRoute(nullptr, reason, speaker);
  adapter.audioSessionDidChangeCanPlayOrRecord(nullptr, false);
  adapter.audioSessionDidChangeOutputVolume(nullptr, 0.3f);
  adapter.audioSessionMediaServerReset(nullptr);
  // Leaves no entry in the expected list: the adapter does not override this callback, so nothing
  // is forwarded.
  adapter.audioSessionMediaServerTerminated(nullptr);
  EXPECT_EQ((std::vector<std::string>{"valid5", "device5", "device5", "valid5", "valid5", "valid5",
                                      "valid5", "config5", "can0", "volume", "reset"}),
            observer.calls);
}

}  // namespace
