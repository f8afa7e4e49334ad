/*
 * Checks the audio unit wrapper against the simulated platform in VirtualAudioIo, which can inject
 * failures and report what the last unit was given. The fixture replaces the retry pause with a
 * recorder, so the retry tests run without waiting. The cases cover the kind of unit created,
 * rebuilds from different states, refused rates, the retry count, and gain control with bypass.
 */
#include "common/audio/audio_device/ios/voice_processing_audio_unit.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/audio/audio_session.h"
#include "testing/scoped_process_state.h"

namespace rtcore {
namespace {

using platform::VirtualAudioIo;

// The sleep hook is a plain function pointer and cannot carry a fixture, so the list is reached
// through this global. SetUp points it at the running test's list.
std::vector<int32_t>* g_pauses = nullptr;
void RecordPause(int32_t ms) { g_pauses->push_back(ms); }

struct NullObserver : VoiceProcessingAudioUnitObserver {
  platform::OSStatus OnDeliverRecordedData(platform::AudioUnitRenderActionFlags*,
                                           const platform::AudioTimeStamp*, uint32_t, uint32_t,
                                           platform::AudioBufferList*) override {
    return 0;
  }
  platform::OSStatus OnGetPlayoutData(platform::AudioUnitRenderActionFlags*,
                                      const platform::AudioTimeStamp*, uint32_t, uint32_t,
                                      platform::AudioBufferList*) override {
    ++playout_calls;
    return 0;
  }
  int playout_calls = 0;
};

class VoiceProcessingAudioUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Audio callbacks then come only from an explicit Tick, which makes the count of playout calls
    // exact.
    VirtualAudioIo::SetManualTick(true);
    g_pauses = &pauses_;
  }
  void TearDown() override {
    // Disposed while the observer and the pause list still exist.
    unit_.DisposeAudioUnit();
    g_pauses = nullptr;
  }
  VirtualAudioIo::UnitInfo Info() {
    VirtualAudioIo::UnitInfo info{};
    EXPECT_TRUE(VirtualAudioIo::LastUnitInfo(&info));
    return info;
  }

  // Members are destroyed in reverse order, so unit_ goes first, then the observer it points to,
  // and the process state last.
  morvo_testing::ScopedProcessStateForTest process_state_;
  std::vector<int32_t> pauses_;
  NullObserver observer_;
  VoiceProcessingAudioUnit unit_{&observer_, &RecordPause};
};

TEST_F(VoiceProcessingAudioUnitTest, InputSwitchDecidesTheKindOfANewUnit) {
  EXPECT_EQ(0, unit_.EnableInput(false, true, true));  // unchanged switch: nothing stored
  ASSERT_TRUE(unit_.Init());
  EXPECT_EQ(platform::kAudioUnitSubTypeRemoteIO, Info().description.componentSubType);
  EXPECT_FALSE(Info().input_enabled);
  unit_.DisposeAudioUnit();

  VoiceProcessingAudioUnit second(&observer_, &RecordPause);
  // Before Init the choices are only stored, so the state stays kInitRequired and the later Init
  // picks them up.
  EXPECT_EQ(0, second.EnableInput(true, true, true));
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitRequired, second.GetState());
  ASSERT_TRUE(second.Init());
  EXPECT_EQ(platform::kAudioUnitSubTypeVoiceProcessingIO, Info().description.componentSubType);
  EXPECT_TRUE(Info().input_enabled);
}

TEST_F(VoiceProcessingAudioUnitTest, RebuildOfAStartedUnitComesBackStarted) {
  ASSERT_TRUE(unit_.Init());
  ASSERT_TRUE(unit_.Initialize(48000, 1, 48000, 2));
  ASSERT_EQ(0, unit_.Start());
  // Compared as a difference, so the check does not depend on how many units were made before.
  const int created = VirtualAudioIo::InstancesCreated();
  EXPECT_EQ(0, unit_.EnableInput(true, true, true));
  EXPECT_EQ(created + 1, VirtualAudioIo::InstancesCreated());
  EXPECT_EQ(1, VirtualAudioIo::LiveInstances());
  EXPECT_EQ(VoiceProcessingAudioUnit::kStarted, unit_.GetState());
  const auto info = Info();
  EXPECT_TRUE(info.started && info.input_enabled);
  EXPECT_EQ(2u, info.playout_format.mChannelsPerFrame);
  EXPECT_EQ(48000.0, info.record_format.mSampleRate);
  // One tick shows that the callbacks were installed on the rebuilt unit too, not just on the
  // first.
  VirtualAudioIo::Tick();
  EXPECT_EQ(1, observer_.playout_calls);
  // The start status of the rebuild is the result.
  VirtualAudioIo::FailStart(-9);
  // The switch has to flip back to false here; repeating true would return 0 without a rebuild.
  EXPECT_EQ(-9, unit_.EnableInput(false, false, true));
  EXPECT_EQ(VoiceProcessingAudioUnit::kInitialized, unit_.GetState());
}

TEST_F(VoiceProcessingAudioUnitTest, RebuildThatCannotInitializeReportsTheFailure) {
  for (auto state : {VoiceProcessingAudioUnit::kInitialized, VoiceProcessingAudioUnit::kStarted}) {
    ASSERT_TRUE(unit_.Init());
    ASSERT_TRUE(unit_.Initialize(48000, 1, 48000, 1));
    if (state == VoiceProcessingAudioUnit::kStarted) {
      ASSERT_EQ(0, unit_.Start());
    }
    // Five failures use up every attempt of the rebuild's Initialize.
    VirtualAudioIo::FailInitialize(VoiceProcessingAudioUnit::kMaxInitializeAttempts, -1);
    // Negating the current value forces a rebuild in both rounds: the first turns input on, the
    // second turns it off.
    EXPECT_EQ(VoiceProcessingAudioUnit::kRebuildFailed,
              unit_.EnableInput(!unit_.input_enabled(), true, true))
        << state;
    // Init had already succeeded on the new unit, so the state is kUninitialized rather than
    // kInitRequired.
    EXPECT_EQ(VoiceProcessingAudioUnit::kUninitialized, unit_.GetState());
    EXPECT_EQ(0, VirtualAudioIo::StartedUnits());
    unit_.DisposeAudioUnit();
  }
}

TEST_F(VoiceProcessingAudioUnitTest, InitializeRefusesAZeroRate) {
  ASSERT_TRUE(unit_.Init());
  EXPECT_FALSE(unit_.Initialize(0.0, 1, 48000, 1));
  EXPECT_EQ(VoiceProcessingAudioUnit::kUninitialized, unit_.GetState());
}

TEST_F(VoiceProcessingAudioUnitTest, InitializeRetriesFiveTimesWithFourPauses) {
  ASSERT_TRUE(unit_.Init());
  // Four failures, each followed by a pause, leave the fifth attempt to succeed.
  VirtualAudioIo::FailInitialize(4, -1);
  EXPECT_TRUE(unit_.Initialize(48000, 1, 48000, 1));
  EXPECT_EQ((std::vector<int32_t>{100, 100, 100, 100}), pauses_);
  EXPECT_EQ(5, VirtualAudioIo::InitializeCalls());

  pauses_.clear();
  ASSERT_TRUE(unit_.Uninitialize());
  VirtualAudioIo::FailInitialize(5, -1);
  EXPECT_FALSE(unit_.Initialize(48000, 1, 48000, 1));
  // The fifth failure returns without a pause, hence four again. The call counter runs on from the
  // first half: 5 + 5 = 10.
  EXPECT_EQ(4u, pauses_.size());
  EXPECT_EQ(10, VirtualAudioIo::InitializeCalls());
  EXPECT_EQ(VoiceProcessingAudioUnit::kUninitialized, unit_.GetState());
}

TEST_F(VoiceProcessingAudioUnitTest, GainControlIsSwitchedOnAndBypassFollowsTheChoice) {
  // Starting with gain control off makes Initialize take the branch that switches it on.
  VirtualAudioIo::SetInitialAgc(0);
  // Voice processing is used but not kept, the one combination that sets the bypass.
  EXPECT_EQ(0, unit_.EnableInput(true, true, false));
  ASSERT_TRUE(unit_.Init());
  ASSERT_TRUE(unit_.Initialize(16000, 1, 16000, 1));
  EXPECT_EQ(1u, Info().agc);
  EXPECT_EQ(1u, Info().bypass);
}

}  // namespace
}  // namespace rtcore
