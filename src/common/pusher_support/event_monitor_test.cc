/*
 * Drives the report functions against real micro cores and inspects the extended events that
 * arrive. The report target is one process-wide raw pointer, so tests that set it also clear it
 * before their core is destroyed. The cases cover the message layout, a missing target, two
 * engines with overlapping lifetimes, and a core destroyed while another thread keeps reporting.
 */
#include "common/pusher_support/event_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/micro_core.h"
#include "core/ex_event_msg.h"

namespace avcore {
namespace {

// A micro core whose external handler keeps every extended event it receives.
class RecordingCore {
 public:
  RecordingCore() {
    core_.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      // Reports may arrive on another thread than the one that calls events().
      std::lock_guard<std::mutex> hold(lock_);
      // The type is checked first because static_pointer_cast does no check of its own.
      if (msg->type == kPluginMsgExEvent) {
        events_.push_back(std::static_pointer_cast<const ExEventMsg>(msg));
      }
      return 0;
    });
  }
  MicroCoreHandler* handler() { return &core_; }
  // Returns a copy made under the lock, so a test can walk it while further events arrive.
  std::vector<std::shared_ptr<const ExEventMsg>> events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }

 private:
  MicroCoreHandler core_;
  std::mutex lock_;
  std::vector<std::shared_ptr<const ExEventMsg>> events_;
};

TEST(EventMonitorTest, ReportReachesTheExternalHandlerAsOneExtendedEvent) {
  RecordingCore core;
  SetMicroCoreHandler(core.handler());
  ReportEventMonitor(2, "cloudConfig", {{"data", "d\"1"}, {"config_url", "http://x/"}});
  ReportEventMonitor(1, "empty", {});
  // The bytes c0 80 are an overlong form of NUL, which UTF-8 forbids.
  ReportEventMonitor(1, "badText", {{"a", "\xc0\x80"}, {"b", "ok"}});
  ClearMicroCoreHandler(core.handler());

  const auto events = core.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->type, 10);
  EXPECT_EQ(static_cast<uint32_t>(events[0]->id), 0xf003090du);
  EXPECT_EQ(events[0]->id, 0xf003090du);
  // The OR is 0 only when all five values are 0, so one check covers them.
  EXPECT_EQ(events[0]->value1 | events[0]->value2 | events[0]->value3 | events[0]->value4 |
                events[0]->value5,
            0);
  EXPECT_EQ(events[0]->value6, 2);
  EXPECT_EQ(events[0]->text1, "cloudConfig");
  // Keys come out sorted, so "config_url" precedes "data" although it was given second; slashes
  // are written as \/ and quotes as \".
  EXPECT_EQ(events[0]->text2, "{\"config_url\":\"http:\\/\\/x\\/\",\"data\":\"d\\\"1\"}");
  EXPECT_EQ(events[1]->text2, "{}");
  EXPECT_EQ(events[2]->text2, "{\"b\":\"ok\"}");  // a value that is not UTF-8 is left out
}

TEST(EventMonitorTest, NothingIsSentWithoutATarget) {
  RecordingCore core;
  ReportEventMonitor(1, "early", {});
  SetMicroCoreHandler(core.handler());
  SetMicroCoreHandler(nullptr);
  ReportEventMonitor(1, "late", {});
  EXPECT_TRUE(core.events().empty());
}

TEST(EventMonitorTest, OnlyTheEngineThatSetTheTargetClearsIt) {
  RecordingCore older;
  RecordingCore newer;
  SetMicroCoreHandler(older.handler());
  SetMicroCoreHandler(newer.handler());
  // The target is already the newer handler, so this clear finds no match and "still" must reach
  // the newer core.
  ClearMicroCoreHandler(older.handler());  // the older engine is released late
  ReportEventMonitor(1, "still", {});
  ClearMicroCoreHandler(newer.handler());
  ReportEventMonitor(1, "gone", {});
  EXPECT_TRUE(older.events().empty());
  ASSERT_EQ(newer.events().size(), 1u);
  EXPECT_EQ(newer.events()[0]->text1, "still");
}

TEST(EventMonitorTest, ReportsFromOtherThreadsNeverReachAReleasedCore) {
  std::atomic<bool> stop{false};
  // Reports without pause, so that some are likely to be in flight when a target is cleared.
  std::thread reporter([&] {
    while (!stop) ReportEventMonitor(1, "busy", {{"k", "v"}});
  });
  for (int i = 0; i < 20; ++i) {
    auto core = std::make_unique<RecordingCore>();
    SetMicroCoreHandler(core->handler());
    std::this_thread::yield();
    // Waits for the lock that a report holds while sending. Once this returns, no report is using
    // the handler and the core can be destroyed.
    ClearMicroCoreHandler(core->handler());
    core.reset();  // a report still using it would be a use after free
  }
  stop = true;
  // The thread reads `stop` by reference, so it must end before the test returns.
  reporter.join();
}

TEST(EventMonitorTest, BizUsedReportCarriesIdAndInfo) {
  RecordingCore core;
  // The handler is passed directly, so no target needs to be set; the null handler below sends
  // nothing, which leaves one event.
  ReportBizUsed(core.handler(), 1000, "");
  ReportBizUsed(nullptr, 1001, "");
  ASSERT_EQ(core.events().size(), 1u);
  EXPECT_EQ(core.events()[0]->text1, "bizUsed");
  EXPECT_EQ(core.events()[0]->value6, 1);
  EXPECT_EQ(core.events()[0]->text2, "{\"bizId\":\"1000\",\"bizInfo\":\"\"}");
}

}  // namespace
}  // namespace avcore
