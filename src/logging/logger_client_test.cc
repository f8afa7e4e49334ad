/*
 * Checks the file logger against real files in a temporary directory. Tests get a logger from the
 * fixture's Open or from CreateLoggerClient, write through it and read the files back, often while
 * it is still open, so a finished Write or Log must already be visible to a second reader. Loggers
 * are locals of the test bodies and so close before the fixture's dir_ removes the directory. A
 * part size of 1 KB forces rotation, 10240 KB keeps it away.
 */
#include "logging/logger_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/log_clock.h"
#include "logging/scoped_temp_dir.h"

namespace Logger {
namespace {

using logtest::ListFiles;
using logtest::ReadFile;

class RecordingRotation : public RotationCallback {
 public:
  void OnRotated(const std::string& part_path) override { parts.push_back(part_path); }
  std::vector<std::string> parts;
};

class LoggerClientTest : public ::testing::Test {
 protected:
  // Nothing makes "logs" beforehand, so opening has to create it. The check is EXPECT_EQ because
  // gtest's ASSERT macros need a function that returns void; after a failed open the caller gets
  // an empty pointer.
  std::unique_ptr<LoggerClient> Open(uint64_t part_size_kb, const std::string& name = "name") {
    LoggerConfig config;
    config.directory = dir_.path() + "/logs/";
    config.name = name;
    config.part_size_kb = part_size_kb;
    std::unique_ptr<LoggerClient> logger;
    EXPECT_EQ(CreateLoggerClient(config, &logger), kLoggerOpen);
    return logger;
  }
  std::string Path(const std::string& file) const { return dir_.path() + "/logs/" + file; }

  logtest::ScopedTempDir dir_;
};

TEST_F(LoggerClientTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  auto logger = Open(1);
  RecordingRotation rotation;
  logger->SetRotationCallback(&rotation);
  // 1 KB is 1024 bytes: the first 600 fit, but 600 + 600 = 1200 would not, so the live file is
  // renamed before the second text is stored and neither text is split.
  const std::string first(600, 'a'), second(600, 'b');
  logger->Write(first.c_str(), first.size());
  EXPECT_TRUE(rotation.parts.empty());
  logger->Write(second.c_str(), second.size());
  EXPECT_EQ(ReadFile(Path("name_1.log")), first);
  EXPECT_EQ(ReadFile(Path("name.log")), second);
  EXPECT_EQ(rotation.parts, std::vector<std::string>{Path("name_1.log")});
  EXPECT_EQ(logger->part_index(), 2);
}

TEST_F(LoggerClientTest, PartNamesCycleAndKeepAtMostFiveFiles) {
  auto logger = Open(1);
  RecordingRotation rotation;
  logger->SetRotationCallback(&rotation);
  // Seven writes of 600 bytes: six rotations use parts 1, 2, 3, 4, 1, 2.
  for (char c = 'a'; c < 'a' + 7; ++c) {
    const std::string text(600, c);
    logger->Write(text.c_str(), text.size());
    // The first write rotates nothing; the five after it move the index 1, 2, 3, 4, 1, 2, so part
    // 2 is the next name to be used.
    if (c == 'a' + 5) {
      EXPECT_EQ(logger->part_index(), 2) << "after five rotations";
    }
  }
  const std::vector<std::string> expected_parts = {Path("name_1.log"), Path("name_2.log"),
                                                   Path("name_3.log"), Path("name_4.log"),
                                                   Path("name_1.log"), Path("name_2.log")};
  EXPECT_EQ(rotation.parts, expected_parts);
  EXPECT_EQ(ListFiles(dir_.path() + "/logs"),
            (std::vector<std::string>{"name.log", "name_1.log", "name_2.log", "name_3.log",
                                      "name_4.log"}));
  // Part 1 held 'a' until the fifth rotation put 'e' there, and part 2 went from 'b' to 'f'. Part
  // 3 was used once and keeps 'c'.
  EXPECT_EQ(ReadFile(Path("name_1.log")), std::string(600, 'e'));  // replaced once
  EXPECT_EQ(ReadFile(Path("name_2.log")), std::string(600, 'f'));
  EXPECT_EQ(ReadFile(Path("name_3.log")), std::string(600, 'c'));
  EXPECT_EQ(ReadFile(Path("name.log")), std::string(600, 'g'));
}

TEST_F(LoggerClientTest, AnOversizedFirstWriteDoesNotRotateAnEmptyFile) {
  auto logger = Open(1);
  // 2000 bytes pass the 1024 limit on their own. Rotating first would only yield an empty part, so
  // the text stays whole and the live file may exceed the limit.
  const std::string big(2000, 'x');
  logger->Write(big.c_str(), big.size());
  EXPECT_EQ(ListFiles(dir_.path() + "/logs"), std::vector<std::string>{"name.log"});
  EXPECT_EQ(ReadFile(Path("name.log")), big);
}

TEST_F(LoggerClientTest, LogFormatsThePrefixTagAndText) {
  auto logger = Open(10240);
  // Both '/' and '\' separate folders here, so c.cc is what remains of the path.
  logger->Log("/src/a/b\\c.cc", 12, 4, "Tag", "n=%d", 7);
  logger->Log("d.cc", 3, 5, "", "%s", "");  // empty text: prefix without newline
  logger->Log("e.cc", 4, 2, "Tag", "below the level");
  logger->SetLevel(1);
  EXPECT_EQ(logger->GetLevel(), 1);
  logger->Log("f.cc", 5, 1, nullptr, "now %s", "passes");

  const std::string text = ReadFile(Path("name.log"));
  const std::string ids = "[" + std::to_string(gettid()) + ":" + std::to_string(getpid()) + "]";
  EXPECT_NE(text.find(ids + " [WARNING] (c.cc:12) [Tag] n=7\n"), std::string::npos) << text;
  // With no tag and no text the line stops after its prefix, so the "[" of the next accepted line
  // follows at once. That is the f.cc line, since e.cc came with level 2 under the default level
  // 3.
  EXPECT_NE(text.find(ids + " [ERROR] (d.cc:3)["), std::string::npos) << text;
  EXPECT_EQ(text.find("below the level"), std::string::npos);
  EXPECT_NE(text.find(ids + " [VERBOSE] (f.cc:5)now passes\n"), std::string::npos) << text;
  EXPECT_EQ(text[0], '[');
}

TEST_F(LoggerClientTest, LogCutsTheLineAt4095Characters) {
  auto logger = Open(10240);
  const std::string longer(5000, 'z');
  logger->Log("a.cc", 1, 3, "T", "%s", longer.c_str());
  const std::string text = ReadFile(Path("name.log"));
  // The limit counts prefix and text together, so fewer than 4095 of the 5000 'z' are kept.
  EXPECT_EQ(text.size(), 4095u);
  EXPECT_EQ(text.back(), 'z');  // no room for the newline
}

TEST_F(LoggerClientTest, MakesTheDirectoryWithoutWorldWrite) {
  auto logger = Open(10240);
  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/logs").c_str(), &st), 0);
  // 0022 covers the write bits of both the group and all other users.
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST_F(LoggerClientTest, EmptyDirectoryFallsBackToTheCachesDirectory) {
  LoggerConfig config;
  config.name = "fallback";
  std::unique_ptr<LoggerClient> logger;
  testing::internal::CaptureStdout();
  EXPECT_EQ(CreateLoggerClient(config, &logger), kLoggerOpen);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(logger->TakeProblems(), std::vector<std::string>{"log_dir was empty!"});
  // The first call handed the list over and emptied it.
  EXPECT_TRUE(logger->TakeProblems().empty());
  EXPECT_EQ(logger->LivePath(), dir_.caches() + "/fallback.log");
  logger->Write("x", 1);
  EXPECT_EQ(ReadFile(dir_.caches() + "/fallback.log"), "x");
}

int64_t FixedClock() { return 1709647629031000; }  // 2024-03-05 14:07:09.031 UTC

TEST_F(LoggerClientTest, EmptyNameIsMadeFromTheTime) {
  logtest::ScopedTimeZone utc("UTC");
  // The name is fixed during opening, so the clock is replaced before Open and can be given back
  // right after. 9 seconds and 31 milliseconds become "09031", with no separator.
  tarvel::SetLogClockForTesting(&FixedClock);
  auto logger = Open(10240, "");
  tarvel::SetLogClockForTesting(nullptr);
  EXPECT_EQ(logger->LivePath(), Path(MakeTimeName(FixedClock())) + ".log");
  EXPECT_EQ(MakeTimeName(FixedClock()), "2024-03-05-14-07-09031");
}

TEST_F(LoggerClientTest, FileListNamesTheLiveFileAndTheParts) {
  auto logger = Open(10240);
  std::vector<std::string> list;
  testing::internal::CaptureStdout();
  EXPECT_EQ(logger->GetFileList(&list, logger->GetFileCount()), 0);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], Path("name.log"));
  EXPECT_EQ(list[4], Path("name_4.log"));
  // A null list is accepted and still returns 0.
  EXPECT_EQ(logger->GetFileList(nullptr, 5), 0);
}

TEST_F(LoggerClientTest, ClosingKeepsWhatWasWritten) {
  auto logger = Open(10240);
  logger->Write("kept", 4);
  DeleteLoggerClient(&logger);
  EXPECT_EQ(logger, nullptr);
  EXPECT_EQ(ReadFile(Path("name.log")), "kept");
}

}  // namespace
}  // namespace Logger
