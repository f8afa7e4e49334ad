/*
 * Pins down, state by state, which calls the pusher's guard lets through and the exact text it
 * logs when it refuses. Most tests are tables: a row holds a guard or a configuration change, what
 * passes and the expected text, and a loop sets the state, makes the call and reads the log back.
 * A sink registered for the length of each test collects the lines, and reading them empties it,
 * so a line left unread by one step would be counted against the next. Refusal texts are compared
 * in full, so changing a word in the guard breaks a row here.
 */
#include "api/morvo_pusher_status_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "logging/log_printf.h"
#include "morvo/morvo_live_push_config.h"

namespace {

// Keeps the status check's own lines: a camera of an earlier test may still be stopping on its
// own thread and log through the same sink.
class RecordingSink : public rtc::LogSink {
 public:
  RecordingSink() : rtc::LogSink(kLogFileSinkId) {}
  void OnLogLine(const std::string& line) override {
    if (line.find("MorvoPusherStatusCheck") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> Take() {
    // Swapping hands over the collected lines and leaves the member empty under one lock, so a
    // line logged meanwhile lands either in this batch or in the next.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    lines.swap(lines_);
    return lines;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class StatusCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Thread ids would vary from run to run, and TakeLine compares the very start of the line.
    rtc::LogLine::SetThreadIds(false);
    rtc::LogLine::RegisterSink(&sink_, rtc::kLogVerbose);
  }
  // The logger was given the address of a fixture member, so it has to let go of it before the
  // fixture is destroyed.
  void TearDown() override { rtc::LogLine::UnregisterSink(&sink_); }

  // The text after the tag of the only line logged since the last call; "" when none.
  std::string TakeLine() {
    const std::vector<std::string> lines = sink_.Take();
    if (lines.empty()) return "";
    EXPECT_EQ(lines.size(), 1u);
    const std::string tag = "[MorvoPusherStatusCheck]";
    const size_t at = lines[0].find(tag);
    EXPECT_NE(at, std::string::npos) << lines[0];
    // rfind with position 0 matches only at the start, which makes this a prefix test: error
    // severity, logged from the status check.
    EXPECT_EQ(lines[0].rfind("[E] (MorvoPusherStatusCheck:", 0), 0u) << lines[0];
    // Without this return, npos + 24 would wrap round to 23 and the text would be cut at an
    // unrelated place.
    if (at == std::string::npos) return lines[0];
    std::string text = lines[0].substr(at + tag.size());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  MorvoPusherStatusCheck check_;
  RecordingSink sink_;
};

using Guard = std::function<bool(const MorvoPusherStatusCheck&)>;

// One row of the push-guard table. Guards without arguments are stored as member pointers, which
// std::function calls on the object passed in; checkPusherCanStartPush takes a flag, so each
// setting gets a lambda and a row.
struct GuardCase {
  const char* name;
  Guard guard;
  std::set<int64_t> passing;  // push states in which the guard passes
  const char* text;           // logged on failure; null: nothing logged
  bool withStatus;            // ",Current Status:<text>" appended
};

TEST_F(StatusCheckTest, PushGuardsPassInTheirStatesAndLogWhyOtherwise) {
  // The numbers are the raw push states, 0 for Idle up to 11 for Error. Take the restart row in
  // state 8: it is not in {5, 11}, so the guard must answer false and log "MorvoLivePusher Current
  // Status Is Not Push Or Error,Current Status:Pause".
  const GuardCase cases[] = {
      {"init",
       &MorvoPusherStatusCheck::checkPusherCanInit,
       {0, 1},
       "MorvoLivePusher Has Already Initialized",
       false},
      {"startPreview",
       &MorvoPusherStatusCheck::checkPusherCanStartPreview,
       {1, 3},
       "MorvoLivePusher Current Status Is Push Or Pause Or Error",
       true},
      {"stopPreview",
       &MorvoPusherStatusCheck::checkPusherCanStopPreview,
       {1, 3},
       "MorvoLivePusher Current Status Is Push Or Pause Or Error",
       true},
      {"startPush(YES)",
       [](const MorvoPusherStatusCheck& c) { return c.checkPusherCanStartPush(true); },
       {1, 2, 3},
       nullptr,
       false},
      {"startPush(NO)",
       [](const MorvoPusherStatusCheck& c) { return c.checkPusherCanStartPush(false); },
       {3, 5},
       "MorvoLivePusher Current Status Is Not Previewed",
       true},
      {"stopPush",
       &MorvoPusherStatusCheck::checkPusherCanStopPush,
       {5, 8, 11},
       "MorvoLivePusher Current Status Is Not Pushing",
       true},
      {"reconnect",
       &MorvoPusherStatusCheck::checkPusherCanReconnect,
       {5, 8, 11},
       "MorvoLivePusher Current Status Is Not Push Or Error Or Pause",
       true},
      {"restart",
       &MorvoPusherStatusCheck::checkPusherCanRestart,
       {5, 11},
       "MorvoLivePusher Current Status Is Not Push Or Error",
       true},
      {"pause",
       &MorvoPusherStatusCheck::checkPusherCanPause,
       {3, 5, 8},
       "MorvoLivePusher Current Status Is Not Push Or Preview",
       true},
      {"resume",
       &MorvoPusherStatusCheck::checkPusherCanResume,
       {8},
       "MorvoLivePusher Current Status Is Not Pause",
       true},
      {"sendSEI",
       &MorvoPusherStatusCheck::checkPusherCanSendSEI,
       {5},
       "MorvoLivePusher Current Status Is Not Push Or Preview",
       true},
      {"changeParam",
       &MorvoPusherStatusCheck::checkPusherCanChangeParam,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       "MorvoLivePusher Not Init Or Previewd",
       true},
      {"changeCamera",
       &MorvoPusherStatusCheck::checkPusherCanChangeCamera,
       {3, 4, 5, 6, 7, 8, 9, 10, 11},
       "MorvoLivePusher Not Init Or Previewd",
       true},
  };
  // Indexed by the state number, so neighbours such as 2 and 3 share a text. The loop below runs
  // to MorvoLivePushStatusError; a state added before it needs an entry at its place here, or
  // later states read the wrong text and the last one runs past the array.
  const char* status_text[] = {"None", "Initlized", "Preview", "Preview", "Push",    "Push",
                               "Stop", "Pause",     "Pause",   "Resume",  "Restart", "Error"};
  for (const GuardCase& c : cases) {
    for (int64_t state = 0; state <= MorvoLivePushStatusError; ++state) {
      SCOPED_TRACE(std::string(c.name) + " in state " + std::to_string(state));
      check_.setPushStatus(state);
      const bool passes = c.passing.count(state) > 0;
      EXPECT_EQ(c.guard(check_), passes);
      std::string expected;
      if (!passes && c.text) {
        expected = c.text;
        if (c.withStatus) expected += std::string(",Current Status:") + status_text[state];
      }
      // Read after passing calls too: the expected text is then empty, which proves the guard
      // stayed silent, and the sink is drained for the next state.
      EXPECT_EQ(TakeLine(), expected);
    }
  }
}

TEST_F(StatusCheckTest, StatusTextOfUnknownStatesIsNone) {
  // One below the range, one just above it, and a value that would become -1 if it were cut to 32
  // bits.
  for (int64_t state : {int64_t{-1}, int64_t{12}, std::numeric_limits<int64_t>::max()}) {
    check_.setPushStatus(state);
    EXPECT_STREQ(check_.getCurrentStatusString(), "None");
  }
}

TEST_F(StatusCheckTest, StateQueriesNeverLog) {
  for (int64_t state = 0; state <= MorvoLivePushStatusError; ++state) {
    check_.setPushStatus(state);
    const bool pausing = state == MorvoLivePushStatusPausing;
    const bool paused_or_pausing = pausing || state == MorvoLivePushStatusPaused;
    EXPECT_EQ(check_.checkPusherNeedPauseInBackground(), !paused_or_pausing);
    EXPECT_EQ(check_.checkPusherNeedResumeInBackground(), !paused_or_pausing);
    EXPECT_EQ(check_.getPusherIsPausing(), pausing);
    EXPECT_EQ(check_.getPusherIsResuming(), state == MorvoLivePushStatusResuming);
  }
  for (int64_t bgm = 0; bgm <= MorvoLiveBGMStatusStopped; ++bgm) {
    check_.setBgmStatus(bgm);
    EXPECT_EQ(check_.getBGMIsPausing(), bgm == MorvoLiveBGMStatusPaused);
    EXPECT_EQ(check_.getBGMIsStoped(),
              bgm == MorvoLiveBGMStatusIdle || bgm == MorvoLiveBGMStatusStopped);
  }
  // The sink was not drained since the test began, so a line from a query in either loop would
  // show up here.
  EXPECT_TRUE(sink_.Take().empty());
}

TEST_F(StatusCheckTest, MusicGuardsNeedAPreviewThenTheirMusicState) {
  using Method = bool (MorvoPusherStatusCheck::*)() const;
  struct MusicCase {
    Method guard;
    std::set<int64_t> passing;  // music states, once previewing
    const char* text;
  };
  // The first and last rows pass in every music state from 0 to 3, so their empty text is never
  // expected from a refusal. The pause row passes in music state 1 alone: with music 2 and push
  // state 3 it must log "MorvoLivePusher BGM Not Start".
  const MusicCase cases[] = {
      {&MorvoPusherStatusCheck::checkBGMCanStart, {0, 1, 2, 3}, ""},
      {&MorvoPusherStatusCheck::checkBGMCanStop, {1, 2, 3}, "MorvoLivePusher BGM Not Start"},
      {&MorvoPusherStatusCheck::checkBGMCanPause, {1}, "MorvoLivePusher BGM Not Start"},
      {&MorvoPusherStatusCheck::checkBGMCanResume, {2}, "MorvoLivePusher BGM Not Pause"},
      {&MorvoPusherStatusCheck::checkBGMCanChangeParam, {0, 1, 2, 3}, ""},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const MusicCase& c = cases[i];
    for (int64_t bgm = 0; bgm <= MorvoLiveBGMStatusStopped; ++bgm) {
      SCOPED_TRACE("case " + std::to_string(i) + " music " + std::to_string(bgm));
      check_.setBgmStatus(bgm);
      // Below Previewing the push state decides first: even a music state that would pass is
      // refused, and with this text rather than the row's own.
      for (int64_t state : {0, 1, 2}) {
        check_.setPushStatus(state);
        EXPECT_FALSE((check_.*c.guard)());
        EXPECT_EQ(TakeLine(), "MorvoLivePusher Not Init");
      }
      for (int64_t state : {3, 5, 11}) {
        check_.setPushStatus(state);
        const bool passes = c.passing.count(bgm) > 0;
        // The member-pointer operator binds more weakly than a call, so the inner parentheses are
        // required.
        EXPECT_EQ((check_.*c.guard)(), passes);
        EXPECT_EQ(TakeLine(), passes ? "" : c.text);
      }
    }
  }
}

// One row of the validation table. `change` edits a freshly made configuration, so a row shows
// only what differs from the defaults and nothing carries over to the next.
struct ConfigCase {
  const char* name;
  std::function<void(MorvoLivePushConfig&)> change;
  const char* text;  // null: passes
};

TEST_F(StatusCheckTest, ConfigValidationNamesTheFirstValueOutOfRange) {
  // The order of the checks is part of what is tested. A target of 99 lies below every minimum the
  // range allows, yet the range text is expected, so the range check must come before the
  // comparison with the minimum.
  const ConfigCase cases[] = {
      {"defaults", [](MorvoLivePushConfig&) {}, nullptr},
      {"all bitrates 100",
       [](MorvoLivePushConfig& c) {
         // All three equal at the lowest permitted value: the bounds are inclusive, and the
         // comparisons with the minimum refuse only smaller values.
         c.setTargetVideoBitrate(100);
         c.setMinVideoBitrate(100);
         c.setInitialVideoBitrate(100);
       },
       nullptr},
      {"upper bounds",
       [](MorvoLivePushConfig& c) {
         c.setTargetVideoBitrate(5000);
         c.audioBitrate = 1000;
         c.connectRetryCount = 100;
         c.connectRetryInterval = 10000;
         c.minFps = c.fps;
       },
       nullptr},
      {"lower bounds",
       [](MorvoLivePushConfig& c) {
         c.audioBitrate = 10;
         c.connectRetryCount = 0;
         // The lower bound of the interval is open: 0 is refused further down, while a fraction
         // above it passes.
         c.connectRetryInterval = 0.5f;
         c.minFps = 1;
       },
       nullptr},
      {"target 99", [](MorvoLivePushConfig& c) { c.setTargetVideoBitrate(99); },
       "PushConfig TargetBitrate Value Illegality, Permissible Range:[100 5000]"},
      {"target 5001", [](MorvoLivePushConfig& c) { c.setTargetVideoBitrate(5001); },
       "PushConfig TargetBitrate Value Illegality, Permissible Range:[100 5000]"},
      {"min 99", [](MorvoLivePushConfig& c) { c.setMinVideoBitrate(99); },
       "PushConfig MinBitrate Value Illegality, Permissible Range:[100 5000]"},
      {"initial 5001", [](MorvoLivePushConfig& c) { c.setInitialVideoBitrate(5001); },
       "PushConfig InitialVideoBitrate Value Illegality, Permissible Range:[100 5000]"},
      {"target below min",
       [](MorvoLivePushConfig& c) {
         // Both lie within [100, 5000], so only the comparison between them can refuse this pair.
         c.setTargetVideoBitrate(300);
         c.setMinVideoBitrate(400);
       },
       "PushConfig TargetBiterate:300 < MinBitrate:400"},
      {"initial below min",
       [](MorvoLivePushConfig& c) {
         c.setMinVideoBitrate(500);
         c.setInitialVideoBitrate(400);
       },
       "PushConfig InitialVideoBitrate:400 < Minbitrate:500"},
      {"audio 9", [](MorvoLivePushConfig& c) { c.audioBitrate = 9; },
       "PushConfig AudioVideoBitrate Value Illegality, Permissible Range:[10 1000]"},
      {"audio formats the engine takes",
       [](MorvoLivePushConfig& c) {
         c.audioSampleRate = 8000;
         c.audioChannel = 2;
       },
       nullptr},
      {"48 kHz stereo",
       [](MorvoLivePushConfig& c) {
         c.audioSampleRate = 48000;
         c.audioChannel = 2;
       },
       nullptr},
      {"sample rate 0", [](MorvoLivePushConfig& c) { c.audioSampleRate = 0; },
       "PushConfig AudioSampleRate Value Illegality, Permissible Range:[8000 48000]"},
      {"sample rate -48000", [](MorvoLivePushConfig& c) { c.audioSampleRate = -48000; },
       "PushConfig AudioSampleRate Value Illegality, Permissible Range:[8000 48000]"},
      {"sample rate 96000", [](MorvoLivePushConfig& c) { c.audioSampleRate = 96000; },
       "PushConfig AudioSampleRate Value Illegality, Permissible Range:[8000 48000]"},
      {"no channel", [](MorvoLivePushConfig& c) { c.audioChannel = 0; },
       "PushConfig AudioChannel Value Illegality, Permissible Range:[1 2]"},
      {"eight channels", [](MorvoLivePushConfig& c) { c.audioChannel = 8; },
       "PushConfig AudioChannel Value Illegality, Permissible Range:[1 2]"},
      {"video only ignores the audio format",
       [](MorvoLivePushConfig& c) {
         // A rate of 0 and a channel count of 0 are each refused in the rows above; with videoOnly
         // set, neither may cause a refusal.
         c.videoOnly = true;
         c.audioSampleRate = 0;
         c.audioChannel = 0;
       },
       nullptr},
      {"retries -1", [](MorvoLivePushConfig& c) { c.connectRetryCount = -1; },
       "PushConfig ConnectRetryCount Value Illegality, Permissible Range:[0 100]"},
      {"retries 101", [](MorvoLivePushConfig& c) { c.connectRetryCount = 101; },
       "PushConfig ConnectRetryCount Value Illegality, Permissible Range:[0 100]"},
      {"interval 0", [](MorvoLivePushConfig& c) { c.connectRetryInterval = 0; },
       "PushConfig ConnectRetryInterval Value Illegality, Permissible Range:(0 10000]"},
      {"interval 10000.5", [](MorvoLivePushConfig& c) { c.connectRetryInterval = 10000.5f; },
       "PushConfig ConnectRetryInterval Value Illegality, Permissible Range:(0 10000]"},
      {"interval NaN",
       [](MorvoLivePushConfig& c) {
         // Ordered comparisons with NaN are false, so a check that only looked for values too
         // small or too large would let it pass; the check has to ask whether the value is inside
         // the range.
         c.connectRetryInterval = std::numeric_limits<float>::quiet_NaN();
       },
       "PushConfig ConnectRetryInterval Value Illegality, Permissible Range:(0 10000]"},
      {"minFps 0", [](MorvoLivePushConfig& c) { c.minFps = 0; },
       "PushConfig MinFPS Value Illegality"},
      {"minFps above fps", [](MorvoLivePushConfig& c) { c.minFps = c.fps + 1; },
       "PushConfig MinFPS > FPS"},
      {"audio and video only",
       [](MorvoLivePushConfig& c) {
         c.audioOnly = true;
         c.videoOnly = true;
       },
       "PushConfig AudioOnly And ViedeoOnly Just Allow One"},
      {"watermark at the bounds",
       [](MorvoLivePushConfig& c) { c.addWatermarkWithPath("/w.png", 0, 1, 1); }, nullptr},
      {"second watermark x",
       [](MorvoLivePushConfig& c) {
         // The first watermark is valid, so the refusal proves that the check goes on through the
         // array.
         c.addWatermarkWithPath("/w.png", 0.5, 0.5, 0.5);
         c.addWatermarkWithPath("/v.png", 1.5, -1, 0);  // only x is reported
       },
       "PushConfig Watermark Setting X Value Illegality, Permissible Range:[0 1]"},
      {"watermark y", [](MorvoLivePushConfig& c) { c.addWatermarkWithPath("/w.png", 0, -0.1, 0); },
       "PushConfig Watermark Setting Y Value Illegality, Permissible Range:[0 1]"},
      {"watermark without width",
       [](MorvoLivePushConfig& c) {
         // Added straight to the array with three values, leaving the width at whatever the entry
         // type starts it with, which must be refused as well.
         c.watermarkArray.push_back({"/w.png", 0.5, 0.5});
       },
       "PushConfig Watermark Setting Width Value Illegality, Permissible Range:(0 1]"},
      {"watermark width above 1",
       [](MorvoLivePushConfig& c) { c.addWatermarkWithPath("/w.png", 0, 0, 1.01); },
       "PushConfig Watermark Setting Width Value Illegality, Permissible Range:(0 1]"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    MorvoLivePushConfig config;
    c.change(config);
    EXPECT_EQ(check_.checkConfigValueLegitimate(&config), c.text == nullptr);
    EXPECT_EQ(TakeLine(), c.text ? c.text : "");
  }
  // A target of 0 is below 100 and the target is checked first, hence this text out of all those
  // that zeros would break.
  EXPECT_FALSE(check_.checkConfigValueLegitimate(nullptr));
  EXPECT_EQ(TakeLine(), "PushConfig TargetBitrate Value Illegality, Permissible Range:[100 5000]");
}

}  // namespace
