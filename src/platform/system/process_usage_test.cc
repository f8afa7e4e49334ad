/*
 * Checks the /proc parsers on fixed texts and the live readings of the test process itself,
 * including the injected memory value and its removal.
 */
#include "platform/system/process_usage.h"

#include <gtest/gtest.h>

#include <chrono>

namespace platform {
namespace {

// After the last ')' the "S" is field 3, which puts 250 and 50 in fields 14 and 15 and 777 in
// field 22; the ticks add up to 300. The rejected texts are too short, lack a ')' or hold "x" as
// field 14.
TEST(ProcessUsageTest, ParsesTheStatFieldsAfterTheCommandName) {
  // A command name with a space and a ')' must not shift the fields.
  const std::string stat =
      "42 (a b) c) S 1 42 42 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 3 0 777 1000 200";
  int64_t cpu = 0, start = 0;
  ASSERT_TRUE(ParseProcessStat(stat, &cpu, &start));
  EXPECT_EQ(cpu, 300);
  EXPECT_EQ(start, 777);
  EXPECT_FALSE(ParseProcessStat("42 (x) S 1 2", &cpu, &start));
  EXPECT_FALSE(ParseProcessStat("no name at all", &cpu, &start));
  EXPECT_FALSE(ParseProcessStat("1 (x) S 1 1 1 0 -1 0 0 0 0 0 x 50 0 0 20 0 3 0 7", &cpu, &start));
}

TEST(ProcessUsageTest, BusyProcessShowsCpuAndResidentMemory) {
  ProcessCpuPercent();  // starts a new measuring interval
  // CPU time is counted in whole ticks, so the loop must stay busy long enough for the count to
  // move.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  // Volatile keeps the compiler from dropping the busy work.
  volatile uint64_t sink = 0;
  while (std::chrono::steady_clock::now() < until) sink = sink + 1;
  const float percent = ProcessCpuPercent();
  EXPECT_GT(percent, 0.0f);
  EXPECT_GT(ResidentMemoryBytes(), 1 << 20);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(ProcessUsageTest, AnonymousResidentSizeFromStatusAndItsTestControl) {
  EXPECT_EQ(ParseAnonymousResidentBytes("Name:\tx\nRssAnon:\t    2048 kB\nRssFile:\t 10 kB\n"),
            2048 * 1024);
  EXPECT_EQ(ParseAnonymousResidentBytes("Name:\tx\n"), -1);
  EXPECT_GT(AnonymousResidentBytes(), 0);
  SetAnonymousResidentBytesForTesting(41 << 20);
  EXPECT_EQ(AnonymousResidentBytes(), 41 << 20);
  SetAnonymousResidentBytesForTesting(-5);
  EXPECT_EQ(AnonymousResidentBytes(), -1);
  // The injected value is process-wide and would otherwise reach later tests.
  ClearAnonymousResidentBytesForTesting();
  EXPECT_GT(AnonymousResidentBytes(), 0);
}

}  // namespace
}  // namespace platform
