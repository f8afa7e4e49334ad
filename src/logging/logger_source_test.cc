/*
 * Checks the level mapping, the stamp and the delivery of lines from the stream logger to
 * recording writers. The fixture fixes the log clock, so a stamped line has a known beginning, and
 * restores it afterwards. Lines are made from temporary LogLine objects with an explicit sink id
 * as last argument; the sources use id 2, so a line for id 3 must not arrive. Writers are held by
 * the tests as well and can be inspected after their source is gone.
 */
#include "logging/logger_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/log_clock.h"

namespace tarvel {
namespace {

class RecordingWriter : public LoggerSinkInterface {
 public:
  void Write(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// 2024-03-05 23:59:59.999 UTC.
int64_t LateEvening() { return 1709683199999000; }

// The clock is process-wide, so TearDown has to put the real one back for the tests that follow.
class LoggerSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLogClockForTesting(&LateEvening); }
  void TearDown() override { SetLogClockForTesting(nullptr); }
};

TEST(LoggerSourceLevelTest, MapsFileLevelsToSeverities) {
  const std::pair<int32_t, rtc::Severity> cases[] = {
      {0, rtc::kLogSensitive}, {1, rtc::kLogVerbose},  {2, rtc::kLogDebug}, {3, rtc::kLogInfo},
      {4, rtc::kLogWarning},   {5, rtc::kLogError},    {6, rtc::kLogError}, {7, rtc::kLogNone},
      {8, rtc::kLogWarning},   {-1, rtc::kLogWarning},
  };
  for (const auto& c : cases) EXPECT_EQ(LevelToSeverity(c.first), c.second) << c.first;
}

TEST(LoggerSourceStampTest, StampsInUtcPlusEightWithMilliseconds) {
  EXPECT_EQ(FormatLogStamp(LateEvening()), "07:59:59.999 ");
  EXPECT_EQ(FormatLogStamp(0), "08:00:00.000 ");
  // 16:00 UTC plus eight hours is midnight, so the hour wraps to 00; 5000 microseconds are 5
  // milliseconds.
  EXPECT_EQ(FormatLogStamp(16 * 3600 * 1000000LL + 5000), "00:00:00.005 ");
  // One millisecond before the epoch must borrow from the second and not print a negative part.
  EXPECT_EQ(FormatLogStamp(-1000), "07:59:59.999 ");
}

TEST_F(LoggerSourceTest, StampsEachLineAndHandsItToEveryWriter) {
  auto a = std::make_shared<RecordingWriter>();
  auto b = std::make_shared<RecordingWriter>();
  auto source = LoggerSourceFactory::GetInstance().Create(2, 3);
  source->AddSink(a);
  source->AddSink(b);
  { rtc::LogLine(nullptr, 0, rtc::kLogInfo, rtc::kErrorNone, 0, 2).stream() << "hello"; }
  { rtc::LogLine(nullptr, 0, rtc::kLogInfo, rtc::kErrorNone, 0, 3).stream() << "elsewhere"; }
  { rtc::LogLine(nullptr, 0, rtc::kLogDebug, rtc::kErrorNone, 0, 2).stream() << "too low"; }
  // source is the only owner, so this destroys and unregisters it. The error line logged next
  // would pass level 3 but has nowhere to go.
  LoggerSourceFactory::GetInstance().Destroy(&source);
  EXPECT_EQ(source, nullptr);
  { rtc::LogLine(nullptr, 0, rtc::kLogError).stream() << "after destroy"; }

  // Of the three lines logged before, "hello" alone matches both the sink id and the level.
  ASSERT_EQ(a->lines.size(), 1u);
  EXPECT_EQ(b->lines, a->lines);
  // The source switched thread ids on: "[pid:tid] " follows the stamp.
  const std::string& line = a->lines[0];
  EXPECT_EQ(line.rfind("07:59:59.999 [", 0), 0u) << line;
  EXPECT_NE(line.find("] [I] hello\n"), std::string::npos) << line;
}

TEST_F(LoggerSourceTest, LevelsFiveAndSixPassOnlyErrors) {
  for (int32_t level : {5, 6}) {
    auto writer = std::make_shared<RecordingWriter>();
    auto source = LoggerSourceFactory::GetInstance().Create(2, level);
    source->AddSink(writer);
    // Info and warning fall below the error severity; kLogError and kLogNone pass, which makes the
    // two lines expected for either level.
    for (rtc::Severity sev : {rtc::kLogInfo, rtc::kLogWarning, rtc::kLogError, rtc::kLogNone}) {
      rtc::LogLine(nullptr, 0, sev, rtc::kErrorNone, 0, 2).stream() << "x";
    }
    LoggerSourceFactory::GetInstance().Destroy(&source);
    EXPECT_EQ(writer->lines.size(), 2u) << "level " << level;
  }
}

TEST_F(LoggerSourceTest, LevelSevenWritesNothingButStaysRegistered) {
  auto writer = std::make_shared<RecordingWriter>();
  LoggerSource source(2, 3);
  source.AddSink(writer);
  // kLogNone ranks above error and still gets past the registered severity, so the line below
  // tests the source's own check for level 7. Log has to obey that check too.
  source.SetLevel(7);
  { rtc::LogLine(nullptr, 0, rtc::kLogNone, rtc::kErrorNone, 0, 2).stream() << "dropped"; }
  source.Log("dropped too");
  EXPECT_TRUE(writer->lines.empty());

  // Back on: the same source is still registered and delivers again.
  source.SetLevel(4);
  { rtc::LogLine(nullptr, 0, rtc::kLogInfo, rtc::kErrorNone, 0, 2).stream() << "info"; }
  { rtc::LogLine(nullptr, 0, rtc::kLogWarning, rtc::kErrorNone, 0, 2).stream() << "warn"; }
  source.Log("raw");
  // At level 4 the info line is filtered out, leaving "warn" and the direct text.
  ASSERT_EQ(writer->lines.size(), 2u);
  EXPECT_NE(writer->lines[0].find("[W] warn"), std::string::npos);
  EXPECT_EQ(writer->lines[1], "raw");  // Log hands the text on unstamped
}

TEST_F(LoggerSourceTest, RemoveSinkDropsEveryEntryOfThatSink) {
  auto twice = std::make_shared<RecordingWriter>();
  auto other = std::make_shared<RecordingWriter>();
  LoggerSource source(2, 3);
  source.AddSink(twice);
  source.AddSink(other);
  source.AddSink(twice);
  source.Log("both");
  source.RemoveSink(twice);
  source.Log("other only");
  // Registered twice, the writer got "both" two times and nothing after one RemoveSink. The other
  // writer also has two lines, but one from each Log call.
  EXPECT_EQ(twice->lines.size(), 2u);
  EXPECT_EQ(other->lines.size(), 2u);
}

}  // namespace
}  // namespace tarvel
