/*
 * Drives a whole file-logging chain against real files in a temporary directory: lines go in
 * through rtc::LogLine under the chain's id, and the results are read back from disk and through
 * the owner's calls. The cases cover where the file lands, recovery after it vanishes or the
 * logger closes, level gating, moving to another directory and owner calls racing with writers.
 * Directory and time-made name are settled on the first line, so the file's path is asked for only
 * after one was logged.
 */
#include "logging/log_adapter_impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/scoped_temp_dir.h"
#include "platform/system/paths.h"

namespace LogAdapter {
namespace {

using logtest::ReadFile;
using logtest::SplitLines;

constexpr int32_t kId = 2;

// Logs at info severity, addressed to sink id 2, so the chain set up with kId takes it.
void LogToFiles(const std::string& text) {
  rtc::LogLine(nullptr, 0, rtc::kLogInfo, rtc::kErrorNone, 0, kId).stream() << text;
}

class LogAdapterImplTest : public ::testing::Test {
 protected:
  // Also runs after a test that never called Init on adapter_.
  void TearDown() override { adapter_.Uninit(); }

  // Call it after a line was logged: until then the directory is empty and an unnamed file gives
  // just ".log".
  std::string LogPath() { return adapter_.GetDirectory() + adapter_.GetFileName(); }

  // Declared before adapter_, so it is destroyed after it and outlives the open log file.
  logtest::ScopedTempDir dir_;
  LogAdapterImpl adapter_;
};

TEST_F(LogAdapterImplTest, LogsIntoTheTypeDirectoryOfAWritableDirectory) {
  ASSERT_EQ(adapter_.Init(kId, dir_.path(), "", 3, 1024), kAdapterOk);
  LogToFiles("hello");
  EXPECT_EQ(adapter_.GetDirectory(), dir_.path() + "/Qiv_VYX_Log/");
  EXPECT_TRUE(adapter_.IsOk());
  const std::vector<std::string> lines = SplitLines(ReadFile(LogPath()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[I] hello"), std::string::npos) << lines[0];

  int32_t code = -9;
  std::string text;
  adapter_.TakeLastError(&code, &text);
  EXPECT_EQ(code, kLogErrNone);
  // After a successful start the error text is the file's path. Taking it clears it, so the second
  // call returns an empty text.
  EXPECT_EQ(text, LogPath());
  adapter_.TakeLastError(&code, &text);
  EXPECT_EQ(code, kLogErrNone);
  EXPECT_EQ(text, "");
}

TEST_F(LogAdapterImplTest, UnusableDirectoryFallsBackToTheCachePath) {
  struct Case {
    int32_t type;
    std::string directory;
    std::string expected;
  };
  // An absent directory is not made for the owner, so case 0 falls back just like the empty one in
  // case 1. Type 1 has no morvo_log level in its path.
  const Case cases[] = {
      {2, dir_.path() + "/absent", dir_.caches() + "/morvo_log/Qiv_VYX_Log/"},
      {2, "", dir_.caches() + "/morvo_log/Qiv_VYX_Log/"},
      {3, "", dir_.caches() + "/morvo_log/Brevio/"},
      {1, "", dir_.caches() + "/Qiv_RTC_Log/"},
  };
  for (const Case& c : cases) {
    LogAdapterImpl adapter;
    // Cases 0 and 1 share a directory; the names named0 and named1 keep each file at one line.
    const std::string name = "named" + std::to_string(&c - cases);
    ASSERT_EQ(adapter.Init(c.type, c.directory, name, 3, 1024), kAdapterOk);
    EXPECT_EQ(adapter.GetCachePath(), c.expected);
    rtc::LogLine(nullptr, 0, rtc::kLogInfo, rtc::kErrorNone, 0, c.type).stream() << "x";
    EXPECT_EQ(adapter.GetDirectory(), c.expected) << c.type << " " << c.directory;
    EXPECT_EQ(adapter.GetFileName(), name + ".log");
    EXPECT_EQ(SplitLines(ReadFile(c.expected + name + ".log")).size(), 1u);
    adapter.Uninit();
  }
}

TEST_F(LogAdapterImplTest, VanishedFileIsMadeAgainWithARetryNotice) {
  ASSERT_EQ(adapter_.Init(kId, dir_.path(), "", 3, 1024), kAdapterOk);
  LogToFiles("first");
  const std::string path = LogPath();
  // The logger still holds the unlinked file open, so the next write succeeds into a file that has
  // no name any more. The check after that write notices, makes the file again and leaves the
  // notice; the third line then appends to it.
  ASSERT_EQ(unlink(path.c_str()), 0);
  LogToFiles("lost with the old file");
  LogToFiles("third");

  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Log message error, retry with path: " + path + ", retry time: 1");
  EXPECT_NE(lines[1].find("[I] third"), std::string::npos) << lines[1];
  EXPECT_TRUE(adapter_.IsOk());
}

TEST_F(LogAdapterImplTest, ClosedLoggerIsMadeAgainWithARetryNotice) {
  // A directory in the way of the first part makes the rotation fail and close the logger.
  ASSERT_TRUE(platform::MakeDirectories(dir_.path() + "/Qiv_VYX_Log/fixed_1.log/blocker", 0755));
  // A part size of 1 KB: lines of more than 200 characters pass 1024 bytes by the sixth at the
  // latest, so eight of them are sure to cause a rotation.
  ASSERT_EQ(adapter_.Init(kId, dir_.path(), "fixed", 3, 1), kAdapterOk);
  const std::string text(200, 'a');
  for (int i = 0; i < 8; ++i) LogToFiles(std::to_string(i) + text);

  const std::string path = dir_.path() + "/Qiv_VYX_Log/fixed.log";
  const std::string written = ReadFile(path);
  const std::string notice = "Log message error, retry with path: " + path + ", retry time: 1\n";
  // The live file could not be renamed, so it is reopened for appending and the notice follows the
  // lines written earlier.
  const size_t at = written.find(notice);
  ASSERT_NE(at, std::string::npos) << written;
  // Logging goes on in the reopened file.
  EXPECT_NE(written.find("] 7" + text, at), std::string::npos) << written;
}

TEST_F(LogAdapterImplTest, LevelGatesTheFileLines) {
  ASSERT_EQ(adapter_.Init(kId, dir_.path(), "", 3, 1024), kAdapterOk);
  adapter_.SetLevel(9);  // clamped to 7: off
  EXPECT_EQ(adapter_.level(), 7);
  LogToFiles("off");
  // Level 4 drops info lines and lets warnings through, so one line of the three reaches the file.
  adapter_.SetLevel(4);
  LogToFiles("info is below warning");
  rtc::LogLine(nullptr, 0, rtc::kLogWarning, rtc::kErrorNone, 0, kId).stream() << "warn";
  const std::vector<std::string> lines = SplitLines(ReadFile(LogPath()));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[W] warn"), std::string::npos);
}

TEST_F(LogAdapterImplTest, ChangeDirectoryMovesTheSameFileName) {
  // Init may come before the directory exists because nothing is opened until the first line, and
  // by then it has been made.
  ASSERT_EQ(adapter_.Init(kId, dir_.path() + "/one", "", 3, 1024), kAdapterOk);
  ASSERT_TRUE(platform::MakeDirectories(dir_.path() + "/one", 0755));
  ASSERT_TRUE(platform::MakeDirectories(dir_.path() + "/two", 0755));
  LogToFiles("in one");
  const std::string name = adapter_.GetFileName();
  // A name made from the time is kept across the move, so each directory ends up with a file of
  // that name holding one line.
  EXPECT_EQ(adapter_.ChangeDirectory(dir_.path() + "/two"), kLogErrNone);
  LogToFiles("in two");
  EXPECT_EQ(adapter_.GetDirectory(), dir_.path() + "/two/Qiv_VYX_Log/");
  EXPECT_EQ(adapter_.GetFileName(), name);
  EXPECT_EQ(SplitLines(ReadFile(dir_.path() + "/one/Qiv_VYX_Log/" + name)).size(), 1u);
  EXPECT_EQ(SplitLines(ReadFile(dir_.path() + "/two/Qiv_VYX_Log/" + name)).size(), 1u);
}

TEST_F(LogAdapterImplTest, ChangeDirectoryReportsADirectoryThatCannotBeMade) {
  // A regular file where a directory is needed makes every path below it fail, the owner's and the
  // caches one alike.
  std::ofstream(dir_.path() + "/file") << "x";
  setenv("MORVO_CACHE_DIR", (dir_.path() + "/file/caches").c_str(), 1);  // no fallback
  ASSERT_EQ(adapter_.Init(kId, dir_.path(), "", 3, 1024), kAdapterOk);
  EXPECT_EQ(adapter_.ChangeDirectory(dir_.path() + "/file/sub"), kLogErrDirectory);
  EXPECT_FALSE(adapter_.IsOk());
  int32_t code = 0;
  std::string text;
  adapter_.TakeLastError(&code, &text);
  EXPECT_EQ(code, kLogErrDirectory);
  EXPECT_EQ(text, "Create log dir failed with path: " + dir_.path() + "/file/sub");
  // The error was taken and cleared; this line tries the start again, which fails with the "init
  // path" wording.
  LogToFiles("dropped: no directory");
  adapter_.TakeLastError(&code, &text);
  EXPECT_EQ(code, kLogErrDirectory);
  EXPECT_EQ(text, "Create log dir failed with init path: " + dir_.path() + "/file/sub");
}

// No line may be lost or doubled while the directory flips. Write and ChangeDirectory take the
// same lock, and files are opened for appending, so returning to a directory keeps its earlier
// lines.
TEST_F(LogAdapterImplTest, OwnerCallsDoNotRaceWritingThreads) {
  const std::string one = dir_.path() + "/one", two = dir_.path() + "/two";
  ASSERT_TRUE(platform::MakeDirectories(one, 0755));
  ASSERT_TRUE(platform::MakeDirectories(two, 0755));
  // 1024 KB is far more than 1200 short lines need, so no rotation moves lines into part files,
  // which are not read here.
  ASSERT_EQ(adapter_.Init(kId, one, "", 3, 1024), kAdapterOk);
  constexpr int kThreads = 4, kLines = 300;
  std::atomic<bool> done{false};
  std::thread owner([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) {
      EXPECT_EQ(adapter_.ChangeDirectory(i % 2 ? one : two), kLogErrNone);
      int32_t code;
      std::string text;
      adapter_.TakeLastError(&code, &text);
      adapter_.GetDirectory();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        LogToFiles("w" + std::to_string(t) + "-" + std::to_string(i));
    });
  }
  for (auto& w : writers) w.join();
  done.store(true);
  owner.join();

  std::set<std::string> seen;
  for (const std::string& d : {one, two}) {
    const std::string path = d + "/Qiv_VYX_Log/" + adapter_.GetFileName();
    for (const std::string& line : SplitLines(ReadFile(path))) {
      const size_t at = line.find("[I] w");
      ASSERT_NE(at, std::string::npos) << line;
      // Skips the four characters of "[I] ", leaving for example w2-17; a failed insert means the
      // line was written twice.
      EXPECT_TRUE(seen.insert(line.substr(at + 4)).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace LogAdapter
