/*
 * Runs the process-wide log switch with its real file chain and reads back what lands on disk or
 * on standard error. Tests that check line contents call Init, log through VYX_LOG or RTC_LOG, and
 * call Uninit before reading, so the files are closed by then. The adapter is a singleton whose
 * state would leak into the next test, hence the fixture's TearDown. File names come from the
 * local time, which the fixture sets to UTC, while the stamps inside the lines are always UTC+8.
 */
#include "logging/vyx_log_adapter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_clock.h"
#include "logging/log_printf.h"
#include "logging/logger_client.h"
#include "logging/scoped_temp_dir.h"
#include "platform/system/paths.h"

namespace {

using logtest::ListFiles;
using logtest::ReadFile;
using logtest::SplitLines;

int64_t LateEvening() { return 1709683199999000; }  // 2024-03-05 23:59:59.999 UTC

// Reads thread and line number from a whole line of the concurrency test:
// "HH:MM:SS.mmm [pid:tid] [I] (vyx_log_adapter_test.cc:N): [Writer]t<T> line <I> <pad> end".
bool ParseWriterLine(const std::string& line, const std::string& padding, int* t, int* i) {
  // consumed must start at 0: sscanf does not count %n in its result, so seven matches alone do
  // not prove that the "): " after the line number was there. If it was not, consumed is still 0
  // and the line is refused. The checks of fixed positions are needed as well, because %2d also
  // accepts a single digit.
  int hh, mm, ss, ms, pid, tid, at, consumed = 0;
  if (sscanf(line.c_str(), "%2d:%2d:%2d.%3d [%d:%d] [I] (vyx_log_adapter_test.cc:%d): %n", &hh, &mm,
             &ss, &ms, &pid, &tid, &at, &consumed) != 7 ||
      consumed == 0 || line[2] != ':' || line[5] != ':' || line[8] != '.' || line[12] != ' ') {
    return false;
  }
  if (sscanf(line.c_str() + consumed, "[Writer]t%d line %d", t, i) != 2) return false;
  // The expected text is rebuilt from the two numbers and compared up to the end of the line, so a
  // cut line, or one with another thread's bytes mixed in, fails even when its beginning parses.
  const std::string rest =
      "[Writer]t" + std::to_string(*t) + " line " + std::to_string(*i) + " " + padding + " end";
  return line.compare(consumed, std::string::npos, rest) == 0;
}

class VyxLogAdapterTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the chain is off before dir_ deletes the folder it
  // writes to. Uninit does nothing if a test has already called it.
  void TearDown() override {
    VyxLogAdapter::GetInstance().Uninit();
    VyxLogAdapter::GetInstance().SetConsoleLevel(false, 0);
    tarvel::SetLogClockForTesting(nullptr);
  }
  std::string LogDir() const { return dir_.path() + "/Qiv_VYX_Log"; }

  logtest::ScopedTimeZone utc_{"UTC"};
  logtest::ScopedTempDir dir_;
};

TEST_F(VyxLogAdapterTest, TaggedLineLandsInTheDatedFileStampedInUtcPlusEight) {
  // Set before Init so that the file name is made from the fixed time too.
  tarvel::SetLogClockForTesting(&LateEvening);
  ASSERT_TRUE(VyxLogAdapter::GetInstance().Init(dir_.path(), 3, 1024));
  // The VYX_LOG call must stay on the line directly below this one, or the expected line number is
  // wrong.
  const int line = __LINE__ + 1;
  VYX_LOG(rtc::kLogInfo, "VideoRender", "size %dx%d", 640, 360);
  VyxLogAdapter::GetInstance().Uninit();

  // One instant shown in two zones: 23:59:59.999 UTC in the name, with seconds and milliseconds
  // joined as 59999, and 07:59:59.999 of the next day in the stamp.
  const std::string path = LogDir() + "/2024-03-05-23-59-59999.log";
  EXPECT_EQ(ReadFile(path), "07:59:59.999 [" + std::to_string(getpid()) + ":" +
                                std::to_string(gettid()) + "] [I] (vyx_log_adapter_test.cc:" +
                                std::to_string(line) + "): [VideoRender]size 640x360\n");
}

TEST_F(VyxLogAdapterTest, StreamLinesReachTheFileToo) {
  ASSERT_TRUE(VyxLogAdapter::GetInstance().Init(dir_.path(), 3, 1024));
  RTC_LOG(kLogWarning) << "stream " << 1;
  RTC_LOG(kLogDebug) << "below the level";
  // Debug is severity 2, so it is dropped at level 3 and passes from here on, without a new Init.
  // Two of the three lines are expected.
  VyxLogAdapter::GetInstance().SetLogLevel(2);
  RTC_LOG(kLogDebug) << "now above";
  VyxLogAdapter::GetInstance().Uninit();
  const std::vector<std::string> files = ListFiles(LogDir());
  ASSERT_EQ(files.size(), 1u);
  const std::vector<std::string> lines = SplitLines(ReadFile(LogDir() + "/" + files[0]));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[W] (vyx_log_adapter_test.cc:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("stream 1"), std::string::npos);
  EXPECT_NE(lines[1].find("[D] "), std::string::npos) << lines[1];
}

TEST_F(VyxLogAdapterTest, SecondInitKeepsTheFirstDirectory) {
  // Written with and without the final "/": the same directory.
  ASSERT_TRUE(VyxLogAdapter::GetInstance().Init(dir_.path() + "/", 3, 1024));
  // The second folder is made for real, so that finding no logs in it shows the call was ignored
  // and not that the folder was unusable.
  ASSERT_TRUE(platform::MakeDirectories(dir_.path() + "/other", 0755));
  EXPECT_TRUE(VyxLogAdapter::GetInstance().Init(dir_.path() + "/other", 3, 1024));
  VYX_LOG(rtc::kLogWarning, "T", "x");
  VyxLogAdapter::GetInstance().Uninit();
  EXPECT_EQ(ListFiles(LogDir()).size(), 1u);
  EXPECT_TRUE(ListFiles(dir_.path() + "/other/Qiv_VYX_Log").empty());

  ASSERT_TRUE(VyxLogAdapter::GetInstance().Init(dir_.path(), 3, 1024));
  VYX_LOG(rtc::kLogWarning, "T", "y");
  VyxLogAdapter::GetInstance().Uninit();
  std::string text;
  // The second run names its file from the time anew, so the text of all files is joined before
  // counting.
  for (const std::string& f : ListFiles(LogDir())) text += ReadFile(LogDir() + "/" + f);
  const std::vector<std::string> lines = SplitLines(text);
  // "x", "y" and the info line that the repeated Init wrote into the log already open.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(text.find("[I] (vyx_log_adapter.cc:"), std::string::npos);
  EXPECT_NE(text.find("VyxLogAdapter has inited.\n"), std::string::npos);
}

// The logs hold user data: what the kit makes for them, in the host's directory as in the
// fallback, is its owner's only, the rotated parts too.
TEST_F(VyxLogAdapterTest, LogFoldersAndFilesAreOwnerOnly) {
  // The second case gives a directory that does not exist, which sends the logs to the caches
  // directory.
  const struct {
    const char* name;
    std::string given, made;  // the host's directory, and what the kit makes for the logs
  } kCases[] = {
      {"host's directory", dir_.path(), LogDir()},
      {"fallback", dir_.path() + "/missing", dir_.caches()},
  };
  auto octal = [](const std::filesystem::path& path) {
    char text[8];
    snprintf(text, sizeof(text), "%o",
             static_cast<unsigned>(std::filesystem::status(path).permissions()));
    return std::string(text);
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(VyxLogAdapter::GetInstance().Init(c.given, 3, 1));
    const std::string line(300, 'x');
    // Eight lines of more than 300 bytes are over 2400 bytes, well past the 1 KB part size, so at
    // least one rotation happens and a renamed part is checked too.
    for (int i = 0; i < 8; ++i) VYX_LOG(rtc::kLogWarning, "T", "%s", line.c_str());
    VyxLogAdapter::GetInstance().Uninit();
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(c.made)) {
      EXPECT_EQ(octal(entry.path()), entry.is_directory() ? "700" : "600") << entry.path();
      files += entry.is_regular_file();
    }
    // The iterator visits only what lies inside the folder, so the folder itself is checked here.
    EXPECT_EQ(octal(c.made), "700");
    EXPECT_GE(files, 2);  // the live file and a rotated part
  }
}

TEST_F(VyxLogAdapterTest, InitRemovesOnlyOldLogFiles) {
  ASSERT_TRUE(platform::MakeDirectories(LogDir(), 0755));
  // These files have just been written, so their age can only come from the date in the name. The
  // third name holds the same date but not the log file pattern, and must survive.
  std::ofstream(LogDir() + "/2020-01-01-00-00-00000.log") << "old";
  std::ofstream(LogDir() + "/2020-01-01-00-00-00000_2.log") << "old part";
  std::ofstream(LogDir() + "/host-notes-from-2020-01-01.txt") << "not ours";
  ASSERT_TRUE(VyxLogAdapter::GetInstance().Init(dir_.path(), 3, 1024));
  // No live file is in the list either: none is expected before the first line is logged.
  EXPECT_EQ(ListFiles(LogDir()), std::vector<std::string>{"host-notes-from-2020-01-01.txt"});
}

TEST_F(VyxLogAdapterTest, SetLogLevelBeforeInitChangesNothing) {
  // File logging is still off, so this level is forgotten and Init's 3 applies. The same call
  // after Init does take effect and stops even errors.
  VyxLogAdapter::GetInstance().SetLogLevel(7);
  ASSERT_TRUE(VyxLogAdapter::GetInstance().Init(dir_.path(), 3, 1024));
  VYX_LOG(rtc::kLogInfo, "T", "written");
  VyxLogAdapter::GetInstance().SetLogLevel(7);
  VYX_LOG(rtc::kLogError, "T", "not written");
  VyxLogAdapter::GetInstance().Uninit();
  const std::vector<std::string> files = ListFiles(LogDir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(SplitLines(ReadFile(LogDir() + "/" + files[0])).size(), 1u);
}

TEST_F(VyxLogAdapterTest, ConsoleLevelSetsTheStderrThreshold) {
  VyxLogAdapter& adapter = VyxLogAdapter::GetInstance();
  adapter.SetConsoleLevel(false, 1);
  EXPECT_EQ(rtc::LogLine::StderrThreshold(), rtc::kLogNone);
  testing::internal::CaptureStderr();
  // The loop goes up to 6, which equals the threshold kLogNone, and even that line must not show.
  // Init is not called here, so standard error is the only output under test.
  for (int sev = 1; sev <= 6; ++sev) {
    VYX_LOG(static_cast<rtc::Severity>(sev), "Quiet", "line %d", sev);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the console is off";

  adapter.SetConsoleLevel(true, 4);
  EXPECT_EQ(rtc::LogLine::StderrThreshold(), rtc::kLogWarning);
  testing::internal::CaptureStderr();
  VYX_LOG(rtc::kLogInfo, "Quiet", "below");
  VYX_LOG(rtc::kLogNone, "Loud", "through");  // the level above error that checks log at
  const std::string loud = testing::internal::GetCapturedStderr();
  EXPECT_EQ(loud.find("[Quiet]"), std::string::npos) << loud;
  EXPECT_NE(loud.find("[Loud]through"), std::string::npos) << loud;
  // 7 lies above kLogNone, the highest severity used here, so no line of this test reaches the
  // threshold.
  adapter.SetConsoleLevel(true, 7);  // silences standard error
  testing::internal::CaptureStderr();
  VYX_LOG(rtc::kLogNone, "Loud", "silenced");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Many threads logging at once through the tagged logger, across rotations: every line
// arrives whole, once, and each thread's lines in the order it wrote them.
TEST_F(VyxLogAdapterTest, ConcurrentWritersLoseAndInterleaveNoLine) {
  constexpr int kThreads = 6, kLines = 400;
  // 2400 lines of roughly 140 to 150 bytes make about 350 KB, so parts of 128 KB give two
  // rotations. Changes to the line count, the padding or the part size must keep the number of
  // rotations under four: a fifth would reuse part 1 and lose lines.
  ASSERT_TRUE(VyxLogAdapter::GetInstance().Init(dir_.path(), 3, 128));
  const std::string padding(60, 'p');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; padding outlives the threads,
    // which are joined below.
    writers.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) {
        VYX_LOG(rtc::kLogInfo, "Writer", "t%d line %d %s end", t, i, padding.c_str());
      }
    });
  }
  // All writers have to finish first, or lines logged after Uninit would be missing from the
  // files.
  for (auto& w : writers) w.join();
  VyxLogAdapter::GetInstance().Uninit();

  // Parts in the order they were cut (fewer than four rotations), then the live file.
  const std::vector<std::string> files = ListFiles(LogDir());
  ASSERT_GE(files.size(), 3u) << "expected rotations";
  ASSERT_LE(files.size(), 4u);
  std::vector<std::string> ordered;
  // '.' sorts before '_', so the live file is files[0] although it holds the newest lines; the
  // parts follow by number, which is their age as long as the names have not cycled.
  for (size_t i = 1; i < files.size(); ++i) ordered.push_back(files[i]);
  ordered.push_back(files[0]);

  std::map<int, int> next;  // thread -> next expected line
  int total = 0;
  for (const std::string& f : ordered) {
    for (const std::string& line : SplitLines(ReadFile(LogDir() + "/" + f))) {
      int t = -1, i = -1;
      ASSERT_TRUE(ParseWriterLine(line, padding, &t, &i)) << f << ": " << line;
      // A new map entry starts at 0, which is each thread's first line number. Order is checked
      // per thread only, since the threads may interleave freely. A lost, repeated or swapped line
      // breaks the count.
      EXPECT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLines);
}

}  // namespace
