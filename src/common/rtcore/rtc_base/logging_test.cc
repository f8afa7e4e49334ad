/*
 * Exercises the line logger through sinks that store what they receive and through captured
 * standard error. Logger state is process-wide, so a test that registers sinks or changes a
 * setting has to undo it. The sinks live on the test's stack and are taken out before any ASSERT,
 * which would return early and leave a dangling pointer registered. A LogLine built as a temporary
 * is delivered at the end of its statement, so the line is there for the checks that follow.
 */
#include "common/rtcore/rtc_base/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/platform_thread_types.h"

namespace rtc {
namespace {

class RecordingSink : public LogSink {
 public:
  explicit RecordingSink(int32_t id = 0) : LogSink(id) {}
  void OnLogLine(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

TEST(LoggingTest, SinkIdSelectsTheSinks) {
  // A sink id of 0 is no wildcard: the line addressed to id 2 skips this sink, while the line
  // without an address reaches all three.
  RecordingSink any(0), files(2), other(3);
  LogLine::RegisterSink(&any, kLogVerbose);
  LogLine::RegisterSink(&files, kLogVerbose);
  LogLine::RegisterSink(&other, kLogVerbose);
  { LogLine(nullptr, 0, kLogInfo, kErrorNone, 0, 2).stream() << "to files"; }
  { LogLine(nullptr, 0, kLogInfo).stream() << "to all"; }
  LogLine::UnregisterSink(&any);
  LogLine::UnregisterSink(&files);
  LogLine::UnregisterSink(&other);
  EXPECT_EQ(any.lines.size(), 1u);
  EXPECT_EQ(files.lines.size(), 2u);
  ASSERT_EQ(other.lines.size(), 1u);
  EXPECT_EQ(other.lines[0], "[I] to all\n");
}

TEST(LoggingTest, GlobalMinimumFollowsSinksAndThreshold) {
  RecordingSink low, high;
  LogLine::RegisterSink(&low, kLogVerbose);
  LogLine::RegisterSink(&high, kLogWarning);
  // The lower sink's level 1 sets the gate, so the verbose line below is built; the other sink, at
  // 4, still does not get it.
  EXPECT_EQ(LogLine::GlobalMinimum(), kLogVerbose);
  RTC_LOG(kLogVerbose) << "v";
  EXPECT_EQ(low.lines.size(), 1u);
  EXPECT_TRUE(high.lines.empty());
  LogLine::UnregisterSink(&low);
  EXPECT_EQ(LogLine::GlobalMinimum(), kLogWarning);
  LogLine::UnregisterSink(&high);
  // With these sinks gone, the stderr threshold alone decides the minimum.
  EXPECT_EQ(LogLine::GlobalMinimum(), LogLine::StderrThreshold());
}

TEST(LoggingTest, UnregisterRemovesOnlyTheFirstEntry) {
  RecordingSink sink;
  LogLine::RegisterSink(&sink, kLogVerbose);
  LogLine::RegisterSink(&sink, kLogVerbose);
  // One of the two entries remains, so the line below arrives once, not twice.
  LogLine::UnregisterSink(&sink);
  { LogLine(nullptr, 0, kLogInfo).stream() << "x"; }
  LogLine::UnregisterSink(&sink);
  LogLine::UnregisterSink(&sink);  // not registered: nothing happens
  EXPECT_EQ(sink.lines.size(), 1u);
}

TEST(LoggingTest, PrefixUsesTheBaseNameAfterEitherSeparator) {
  RecordingSink sink;
  LogLine::RegisterSink(&sink, kLogVerbose);
  { LogLine("a/b\\c/d\\file.cc", 7, kLogWarning).stream() << "w"; }
  { LogLine("a\\b/c.cc", 8, kLogError, "Tag", "sub").stream() << "t"; }
  { LogLine("x.cc", 9, kLogError, "Tag", "").stream() << "t"; }
  LogLine::UnregisterSink(&sink);
  ASSERT_EQ(sink.lines.size(), 3u);
  // Whichever separator comes last counts, and the empty sub-tag leaves no stray underscore in the
  // third line.
  EXPECT_EQ(sink.lines[0], "[W] (file.cc:7): w\n");
  EXPECT_EQ(sink.lines[1], "[E] (c.cc:8): Tag_sub: t\n");
  EXPECT_EQ(sink.lines[2], "[E] (x.cc:9): Tag: t\n");
}

TEST(LoggingTest, ErrorSuffixes) {
  RecordingSink sink;
  LogLine::RegisterSink(&sink, kLogVerbose);
  { LogLine(nullptr, 0, kLogError, kErrorErrno, 2).stream() << "open"; }
  { LogLine(nullptr, 0, kLogError, static_cast<LogErrorContext>(3), 3).stream() << "code"; }
  LogLine::UnregisterSink(&sink);
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], "[E] open : [0x00000002] No such file or directory\n");
  // The context value 3 is outside the enum; anything other than none and errno prints the number
  // without a text.
  EXPECT_EQ(sink.lines[1], "[E] code : [0x00000003]\n");
}

TEST(LoggingTest, ConcurrentWritersLoseAndInterleaveNoLine) {
  RecordingSink sink;  // called under the sink lock: needs no lock of its own
  LogLine::RegisterSink(&sink, kLogVerbose);
  constexpr int kWriters = 8;
  constexpr int kLines = 400;
  const std::string padding(200, 'x');
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &padding] {
      for (int n = 0; n < kLines; ++n) {
        RTC_LOG(kLogInfo) << "writer " << w << " line " << n << " " << padding;
      }
    });
  }
  // Joined before the sink is taken out, so all 8 * 400 = 3200 lines have been delivered by then.
  for (std::thread& t : writers) t.join();
  LogLine::UnregisterSink(&sink);

  ASSERT_EQ(sink.lines.size(), size_t{kWriters} * kLines);
  // The line number expected next from each writer; a lost, repeated or reordered line breaks its
  // count.
  std::vector<int> next(kWriters, 0);
  for (const std::string& line : sink.lines) {
    int w = -1, n = -1;
    // Searching for the end of the prefix keeps the check independent of the source line number
    // printed in it.
    const size_t text = line.find("): writer ");
    ASSERT_NE(text, std::string::npos) << line;
    ASSERT_EQ(sscanf(line.c_str() + text, "): writer %d line %d ", &w, &n), 2) << line;
    ASSERT_TRUE(w >= 0 && w < kWriters) << line;
    EXPECT_EQ(n, next[w]++) << "lines of one writer arrive in order";
    // The last 201 characters must be the padding and the newline, which a line mixed with another
    // writer's text would not have.
    EXPECT_EQ(line.substr(line.size() - padding.size() - 1), padding + "\n") << line;
  }
}

TEST(LoggingTest, ThreadIdsPrefixTheLine) {
  RecordingSink sink;
  LogLine::RegisterSink(&sink, kLogVerbose);
  LogLine::SetThreadIds(true);
  { LogLine(nullptr, 0, kLogInfo).stream() << "x"; }
  { LogLine(kLogInfo).stream() << "raw"; }
  LogLine::SetThreadIds(false);
  LogLine::UnregisterSink(&sink);
  ASSERT_EQ(sink.lines.size(), 2u);
  const std::string tid = std::to_string(CurrentThreadId());
  // The prefixed form shows process and thread, the raw form the thread alone.
  EXPECT_EQ(sink.lines[0], "[" + std::to_string(getpid()) + ":" + tid + "] [I] x\n");
  EXPECT_EQ(sink.lines[1], "[" + tid + "] raw\n");
}

TEST(LoggingTest, SeverityNames) {
  const char* const names[] = {"SENSITIVE", "V", "D", "I", "W", "E", "NONE"};
  for (int s = kLogSensitive; s <= kLogNone; ++s) {
    EXPECT_STREQ(SeverityName(static_cast<Severity>(s)), names[s]);
  }
}

TEST(LoggingTest, StderrGetsStampedLinesAtOrAboveTheThreshold) {
  const Severity old_threshold = LogLine::StderrThreshold();
  LogLine::SetStderrThreshold(kLogWarning);
  testing::internal::CaptureStderr();
  RTC_LOG(kLogInfo) << "quiet";
  // The "%s" must come out as typed, which would fail if the line were used as a format string.
  RTC_LOG(kLogWarning) << "loud 100%s";
  const std::string err = testing::internal::GetCapturedStderr();
  LogLine::SetStderrThreshold(old_threshold);
  // "[%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d] " then the line; '9' stands for any digit.
  const std::string stamp = "[9999-99-99 99:99:99.999] ";
  ASSERT_GT(err.size(), stamp.size()) << err;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if (stamp[i] == '9') {
      EXPECT_TRUE(isdigit(static_cast<unsigned char>(err[i]))) << err;
    } else {
      EXPECT_EQ(err[i], stamp[i]) << err;
    }
  }
  const std::string line = err.substr(stamp.size());
  // rfind with position 0 can match at the start only, so this is a prefix test.
  EXPECT_EQ(line.rfind("[W] (logging_test.cc:", 0), 0u) << line;
  const std::string tail = "): loud 100%s\n";
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

// Standard error stays silent until a threshold below kLogNone is set: kLogNone, the initial
// one, lets no line through at any severity, whatever the line's form.
TEST(LoggingTest, StderrGetsNothingAtTheNoneThreshold) {
  const Severity old_threshold = LogLine::StderrThreshold();
  // Holds only while tests that ran earlier put the threshold back.
  EXPECT_EQ(old_threshold, kLogNone) << "the process starts with standard error silent";
  // A line of severity kLogNone (6) passes any threshold below 6, so it reaches standard error at
  // kLogError too; only the kLogNone threshold stops it.
  const struct {
    Severity threshold;
    const char* expected;  // the severity names that reach standard error, in order
  } kCases[] = {
      {kLogNone, ""},
      {kLogError, "E NONE "},
      {kLogSensitive, "SENSITIVE V D I W E NONE "},
  };
  for (const auto& c : kCases) {
    LogLine::SetStderrThreshold(c.threshold);
    testing::internal::CaptureStderr();
    for (int s = kLogSensitive; s <= kLogNone; ++s) {
      const Severity severity = static_cast<Severity>(s);
      { LogLine(__FILE__, __LINE__, severity).stream() << "plain"; }
      { LogLine(__FILE__, __LINE__, severity, "Tag", 2).stream() << "tagged"; }
      { LogLine(severity).stream() << "raw"; }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    LogLine::SetStderrThreshold(old_threshold);
    std::string reached;
    for (int s = kLogSensitive; s <= kLogNone; ++s) {
      const std::string name = SeverityName(static_cast<Severity>(s));
      if (err.find("[" + name + "] (logging_test.cc:") != std::string::npos) reached += name + " ";
    }
    EXPECT_EQ(reached, c.expected) << err;
    // Each severity that passes brings its three lines, none that does not.
    const size_t lines = static_cast<size_t>(std::count(err.begin(), err.end(), '\n'));
    // Each name in reached ends with a space, so the spaces count the severities: "E NONE " has 2,
    // hence 6 lines.
    EXPECT_EQ(lines, 3 * static_cast<size_t>(std::count(reached.begin(), reached.end(), ' ')))
        << err;
  }
}

TEST(LoggingTest, LocationToString) {
  EXPECT_EQ(Location().ToString(), "Unknown@Unknown");
  EXPECT_EQ(Location("Run", "thread.cc:12").ToString(), "Run@thread.cc:12");
  // The macro's text is a literal made of path and line, and PathBaseName points into it, so the
  // pointer stays valid after the statement.
  Location here = RTC_FROM_HERE;
  EXPECT_EQ(std::string(here.file_and_line()).rfind("logging_test.cc:", 0), 0u);
}

TEST(LoggingTest, FormatIntoCutsAtTheBuffer) {
  char buf[8];
  // Ten characters do not fit: 7 are kept and the last byte holds the terminator.
  EXPECT_EQ(FormatInto(buf, sizeof(buf), "%s", "0123456789"), 7);
  EXPECT_STREQ(buf, "0123456");
  EXPECT_EQ(FormatInto(buf, sizeof(buf), "%d", 42), 2);
}

}  // namespace
}  // namespace rtc
