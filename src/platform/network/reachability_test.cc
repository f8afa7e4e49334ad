#include "platform/network/reachability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "platform/system/platform_log.h"

namespace platform {
namespace {

const char kV4Header[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string V4Route(const char* iface, const char* destination, const char* flags,
                    const char* mask) {
  return std::string(iface) + "\t" + destination + "\t0101A8C0\t" + flags + "\t0\t0\t100\t" + mask +
         "\t0\t0\t0\n";
}

TEST(ReachabilityTest, StatusFollowsTheDefaultRoutes) {
  const std::string v6_default_wlan =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 wlp2s0\n";
  const std::string v6_unreachable =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200 lo\n";
  struct Case {
    std::string v4;
    std::string v6;
    NetworkStatus expected;
  };
  const Case cases[] = {
      {kV4Header, "", NetworkStatus::kNotReachable},
      // A route to a subnet only is no way to the internet.
      {kV4Header + V4Route("eth0", "0001A8C0", "0001", "00FFFFFF"), "",
       NetworkStatus::kNotReachable},
      // A default route that is down does not count.
      {kV4Header + V4Route("eth0", "00000000", "0002", "00000000"), "",
       NetworkStatus::kNotReachable},
      {kV4Header + V4Route("eth0", "00000000", "0003", "00000000"), "",
       NetworkStatus::kReachableViaWiFi},
      {kV4Header + V4Route("wwan0", "00000000", "0003", "00000000"), "",
       NetworkStatus::kReachableViaWWAN},
      // Wi-Fi wins over cellular, as the mobile OS routes through Wi-Fi when both are up.
      {kV4Header + V4Route("wwan0", "00000000", "0003", "00000000") +
           V4Route("wlan0", "00000000", "0003", "00000000"),
       "", NetworkStatus::kReachableViaWiFi},
      {kV4Header, v6_default_wlan, NetworkStatus::kReachableViaWiFi},
      {kV4Header, v6_unreachable, NetworkStatus::kNotReachable},
      {"garbage", "garbage", NetworkStatus::kNotReachable},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(StatusFromRoutes(cases[i].v4, cases[i].v6), cases[i].expected) << "case " << i;
  }
}

TEST(ReachabilityTest, NotifierReportsChangesUntilStopped) {
  auto monitor = Reachability::ReachabilityForInternetConnection();
  SetReachabilityForTesting(NetworkStatus::kReachableViaWiFi);
  EXPECT_EQ(monitor->CurrentReachabilityStatus(), NetworkStatus::kReachableViaWiFi);
  std::atomic<int> calls{0};
  std::atomic<int> last{-1};
  ASSERT_TRUE(monitor->StartNotifier([&](NetworkStatus status) {
    last = static_cast<int>(status);
    ++calls;
  }));
  // The notifier takes its first reading when its thread starts: alternate until it has seen
  // a change.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; calls == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
    SetReachabilityForTesting(i % 2 ? NetworkStatus::kReachableViaWiFi
                                    : NetworkStatus::kNotReachable);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(calls, 0);
  EXPECT_NE(last, static_cast<int>(NetworkStatus::kReachableViaWWAN));
  monitor->StopNotifier();
  const int after_stop = calls;
  SetReachabilityForTesting(NetworkStatus::kReachableViaWWAN);
  EXPECT_EQ(monitor->CurrentReachabilityStatus(), NetworkStatus::kReachableViaWWAN);
  EXPECT_EQ(calls, after_stop);  // stopped and joined: nothing more is delivered
  ClearReachabilityForTesting();
}

#if !defined(NDEBUG)
// Stopping joins the notifier thread; from the status callback, which runs on it, that join
// would wait for itself. The check ends the process with the reason instead.
TEST(ReachabilityDeathTest, AStopFromTheStatusCallbackFires) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check reports through the log hook; the test shows that line on stderr.
  const LogHook previous = SetLogHook([](LogLevel, const char*, int, const char*,
                                         const char* text) { std::fprintf(stderr, "%s\n", text); });
  EXPECT_DEATH(
      {
        auto monitor = Reachability::ReachabilityForInternetConnection();
        // The first reading is taken by the start, so the next override is a change.
        SetReachabilityForTesting(NetworkStatus::kNotReachable);
        Reachability* raw = monitor.get();
        monitor->StartNotifier([raw](NetworkStatus) { raw->StopNotifier(); });
        SetReachabilityForTesting(NetworkStatus::kReachableViaWiFi);
        // Bounded, so a check that does not fire fails the test instead of hanging it.
        std::promise<void> never;
        never.get_future().wait_for(std::chrono::seconds(10));
      },
      "stops and joins its own thread from that thread");
  SetLogHook(previous);
  ClearReachabilityForTesting();
}
#endif

}  // namespace
}  // namespace platform
