/*
 * Checks the log-file name parser on its own, then the deletion on real files in a temporary
 * directory. The parser tests build their expected time with the same local-time conversion, so
 * they hold in any time zone. The deletion tests run in UTC and compare the names left in the
 * directory with the ones expected. The age-limit test passes a fixed time, while the others use
 * the real clock with dates far in the past.
 */
#include "logging/clean_old_log_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "logging/scoped_temp_dir.h"

namespace {

using logtest::ListFiles;

// Local time of a date, in seconds since the epoch.
int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // Same daylight-saving choice as the parser, so both convert a date alike.
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

TEST(ParseLogFileTimeTest, ReadsTheTimeOfLogFileNames) {
  // All cases expect this one value, since milliseconds and part number do not affect the result.
  const int64_t at = LocalSeconds(2024, 3, 5, 14, 7, 9);
  struct Case {
    const char* name;
    const char* prefix;
  };
  // Milliseconds are read apart: "-09031" is 9 seconds and 31 ms, not 9031 seconds.
  const Case cases[] = {
      {"2024-03-05-14-07-09031.log", ""},
      {"2024-03-05-14-07-09031_3.log", ""},
      {"2024-03-05-14-07-09.log", ""},
      {"rtc_2024-03-05-14-07-09999_12.log", "rtc_"},
  };
  for (const Case& c : cases) {
    int64_t seconds = 0;
    EXPECT_TRUE(ParseLogFileTime(c.name, c.prefix, &seconds)) << c.name;
    EXPECT_EQ(seconds, at) << c.name;
  }
}

TEST(ParseLogFileTimeTest, RefusesNamesNotOfTheLogFileForm) {
  const char* const names[] = {
      "",
      ".log",
      "2024-03-05-14-07-09031.txt",
      "2024-03-05-14-07-09031.log.bak",
      "2024-03-05-14-07-0903.log",    // two digits of milliseconds
      "2024-03-05-14-07-090311.log",  // four
      "2024-03-05-14-07-09031_.log",
      "2024-03-05-14-07-09031_a.log",
      "2024-3-05-14-07-09031.log",
      "2024-13-05-14-07-09031.log",
      "2024-03-05-24-07-09031.log",
      "1969-12-31-23-59-59000.log",
      "notes-about-2024-03-05-14-07-09.log",
      "abcdefghijklmnopqrstuvwxyz.log",
  };
  // With an empty prefix the date must start at the first character, which is what refuses the
  // "notes-about-" name.
  for (const char* name : names) {
    int64_t seconds = 0;
    EXPECT_FALSE(ParseLogFileTime(name, "", &seconds)) << name;
  }
  int64_t seconds = 0;
  // The same name parses with an empty prefix, so only the missing "rtc_" refuses it here.
  EXPECT_FALSE(ParseLogFileTime("2024-03-05-14-07-09031.log", "rtc_", &seconds));
  // The prefix matches, but no room is left for the extension.
  EXPECT_FALSE(ParseLogFileTime("rtc_", "rtc_", &seconds));
}

class CleanOldLogFilesTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed when Touch returns.
  void Touch(const std::string& name) { std::ofstream(dir_.path() + "/" + name) << "x"; }

  logtest::ScopedTimeZone utc_{"UTC"};  // no daylight-saving step inside the 14 days
  logtest::ScopedTempDir dir_;
};

TEST_F(CleanOldLogFilesTest, DeletesOnlyLogFilesPastTheLimit) {
  // The limit falls on 2024-03-06 12:00:00. A file of that second is 1209600 seconds old and goes;
  // one made a second later is 1209599 seconds old and stays.
  const int64_t now = LocalSeconds(2024, 3, 20, 12, 0, 0);
  const std::vector<std::string> kept = {
      "2024-03-06-12-00-01000.log",      // 13 days, 23:59:59 old
      "2024-03-19-08-00-00000_2.log",    // a day old
      "2024-03-01-00-00-00000.keep",     // old but kept by its suffix
      "short-name.log",                  // 14 characters
      "2024-03-01-00-00-00000_x.log",    // 28 characters, not of the form
      "abcdefghijklmnopqrstuvwxyz0123",  // unparsable 30 characters: may be the host's
      "notes.txt",
  };
  const std::vector<std::string> deleted = {
      "2024-03-06-12-00-00000.log",  // exactly 14 days old
      "2024-03-01-00-00-00000.log",
      "2024-03-01-00-00-00000_4.log",
      "2023-12-31-23-59-59999.log",
  };
  for (const auto& name : kept) Touch(name);
  for (const auto& name : deleted) Touch(name);
  // This directory has a valid, old log name, so only the regular-file check keeps it out of the
  // deletion.
  ASSERT_EQ(mkdir((dir_.path() + "/2020-01-01-00-00-00000.log").c_str(), 0755), 0);

  EXPECT_EQ(CleanOldLogFilesAt(dir_.path(), 14, "", ".keep", now),
            static_cast<int>(deleted.size()));
  // Sorted so the comparison does not depend on the order in which the names were listed above.
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListFiles(dir_.path()), expected);
  struct stat st;
  EXPECT_EQ(stat((dir_.path() + "/2020-01-01-00-00-00000.log").c_str(), &st), 0);  // a directory
}

TEST_F(CleanOldLogFilesTest, WithAPrefixOnlyItsFilesCount) {
  Touch("vyx_2020-01-01-00-00-00000.log");
  Touch("2020-01-01-00-00-00000.log");
  Touch("rtc_2020-01-01-00-00-00000.log");
  // The trailing slash covers the case where no separator is added to the path. The unprefixed
  // name and the "rtc_" name are just as old, so the prefix alone decides.
  EXPECT_EQ(CleanOldLogFiles(dir_.path() + "/", 14, "vyx_", ""), 1);
  EXPECT_EQ(ListFiles(dir_.path()), (std::vector<std::string>{"2020-01-01-00-00-00000.log",
                                                              "rtc_2020-01-01-00-00-00000.log"}));
}

TEST_F(CleanOldLogFilesTest, MissingDirectoryDeletesNothing) {
  // The directory cannot be opened, which gives a count of 0 and no other sign of failure.
  EXPECT_EQ(CleanOldLogFiles(dir_.path() + "/absent", 14, "", ""), 0);
}

}  // namespace
