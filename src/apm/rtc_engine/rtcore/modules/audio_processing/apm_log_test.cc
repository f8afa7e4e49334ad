/*
 * Runs lines through ApmLog and checks what arrives, either in a capturing sink or in the kit's
 * log. The sink is process-wide, so the fixture restores the default after each test.
 * Single-threaded tests record into plain globals, while the concurrent test uses an atomic
 * counter because its sink runs on another thread.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/rtcore/rtc_base/log_capture_for_test.h"

namespace pelmor_apm {
namespace {

std::string g_line;
int g_length = 0;
int g_calls = 0;

void Capture(const char* line, int length) {
  g_line = line;
  g_length = length;
  ++g_calls;
}

// The kit log's lines, each ending in its newline.
std::string Joined(rtc::LogCaptureForTest* log) {
  std::string text;
  for (const std::string& line : log->lines()) text += line;
  return text;
}

class ApmLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_line.clear();
    g_calls = 0;
  }
  // Keeps a sink installed by one test from receiving the lines of the next.
  void TearDown() override { ApmLogSetSink(nullptr); }
};

TEST_F(ApmLogTest, DefaultSinkIsTheKitLoggerNotStandardOutput) {
  rtc::LogCaptureForTest log;
  testing::internal::CaptureStdout();
  ApmLog("apm.cc", 12, "value %d\n", 5);
  ApmLog("apm.cc", 13, "no newline");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Both lines end in exactly one newline, whether or not the format supplied it.
  EXPECT_EQ(Joined(&log),
            "[PelmorApm]: (apm.cc: 12) value 5\n[PelmorApm]: (apm.cc: 13) no newline\n");
}

TEST_F(ApmLogTest, CustomSinkGetsOneLineWithLength) {
  EXPECT_EQ(ApmLogSetSink(Capture), 0);
  ApmLog("pelmor_agc.cc", 345, ":%s level %d\n", "AgcSet", -3);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_line, "[PelmorApm]: (pelmor_agc.cc: 345) :AgcSet level -3\n");
  EXPECT_EQ(g_length, static_cast<int>(g_line.size()));
}

TEST_F(ApmLogTest, NullSinkRestoresTheKitLogger) {
  ApmLogSetSink(Capture);
  EXPECT_EQ(ApmLogSetSink(nullptr), 0);
  rtc::LogCaptureForTest log;
  ApmLog("a.cc", 1, "x");
  EXPECT_EQ(Joined(&log), "[PelmorApm]: (a.cc: 1) x\n");
  EXPECT_EQ(g_calls, 0);
}

TEST_F(ApmLogTest, LongBodyIsCutTo2047Characters) {
  ApmLogSetSink(Capture);
  const std::string body(5000, 'b');
  ApmLog("dir/f.cc", 7, "%s", body.c_str());
  EXPECT_EQ(g_length, 2047);
  EXPECT_EQ(g_line.size(), 2047u);
  // The prefix "[PelmorApm]: (f.cc: 7) " takes 23 characters, so 2024 of the 5000 body characters
  // fit. The directory is gone from the name.
  EXPECT_EQ(g_line.compare(0, 21, "[PelmorApm]: (f.cc: 7"), 0);
  EXPECT_EQ(g_line.back(), 'b');
}

constexpr char kApmLogSource[] = "pelmor_agc";

TEST_F(ApmLogTest, MacroLogsTheModuleSourceNameAndLine) {
  ApmLogSetSink(Capture);
  // APM_LOG takes __LINE__ where it is used, so the call must stay directly below this line.
  const int line = __LINE__ + 1;
  APM_LOG("[AEC] delay %d\n", 40);
  EXPECT_EQ(g_line, "[PelmorApm]: (pelmor_agc: " + std::to_string(line) + ") [AEC] delay 40\n");
}

std::atomic<int> g_counted{0};
void Count(const char*, int) { g_counted.fetch_add(1, std::memory_order_relaxed); }

// Every capture source sets the sink as it starts, while another push's audio thread logs.
TEST_F(ApmLogTest, TheSinkIsSetWhileAnotherThreadLogs) {
  rtc::LogCaptureForTest log;
  std::atomic<int> logged{0};
  std::atomic<bool> done{false};
  std::thread logger([&] {
    while (!done.load()) {
      ApmLog("apm_log_test.cc", __LINE__, "frame");
      logged.fetch_add(1);
    }
  });
  // The sink changes while the other thread goes on logging.
  for (int i = 0; i < 20000 || logged.load() < 100; ++i) {
    // Alternating with null sends the logging thread down both branches of ApmLog. The loop also
    // waits for 100 logged lines, so the two threads really overlap.
    ApmLogSetSink(i % 2 == 0 ? &Count : nullptr);
  }
  done.store(true);
  logger.join();
  ApmLogSetSink(&Count);
  // Read after the join, when no other thread can still raise the counter; the last line must then
  // add exactly one.
  const int before = g_counted.load();
  ApmLog("apm_log_test.cc", __LINE__, "last");
  EXPECT_EQ(g_counted.load(), before + 1);
}

}  // namespace
}  // namespace pelmor_apm
