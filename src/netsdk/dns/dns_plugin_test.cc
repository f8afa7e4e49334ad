#include "netsdk/dns/dns_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/common/msg.h"
#include "netsdk/common/netsdk_log_capture_for_test.h"
#include "netsdk/common/netsdk_msgs.h"
#include "netsdk/common/thread/dispatcher.h"
#include "platform/system/monotonic_clock.h"

namespace qivnet {
namespace {

struct Result {
  std::string tag;
  std::string url;
  int status;
  std::string ip;
};

// The engine's side: a synchronous plugin that records every DNS result.
class ResultSink : public Plugin {
 public:
  ResultSink() { SetPluginName(mutable_addr(), "DnsResultSink"); }
  ~ResultSink() override { Dispatcher::Instance().UnregPlugin(this); }

  void OnProcessMsg(Msg* msg) override {
    if (msg->id != kMsgIdDnsResult) return;
    auto* result = static_cast<DnsResultMsg*>(msg);
    {
      std::lock_guard<std::mutex> lock(mutex);
      results.push_back({result->tag, result->url, result->status, result->ip});
    }
    cv.notify_all();
  }
  bool WaitForResults(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return results.size() >= count; });
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Result> results;
};

// A resolver that answers only when the test says so.
class ManualDns : public DnsInterface {
 public:
  int GetIp(const std::string& url) override {
    if (DnsInterface::GetIp(url) != 0) return -1;
    ++lookups;
    // A resolver thread may answer before GetIp returns.
    if (!inline_ip.empty()) Answer(url, inline_ip, kDnsStatusResolved);
    return 0;
  }
  void Answer(const std::string& url, const std::string& ip, int status) {
    callback_->OnDnsResult(url, ip, status);
  }
  int lookups = 0;
  std::string inline_ip;
};

Msg* Request(const std::string& url, const std::string& tag, int32_t timeout = 2000) {
  auto* msg = new DnsGetIpMsg(url, timeout);
  msg->tag = tag;
  return msg;
}

class DnsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dispatcher::Instance().RegPlugin(&sink_, "", kPluginTypeSync, 0);
    Wire(std::make_unique<DnsPlugin>(MakeManual()));
  }
  void TearDown() override {
    if (plugin_) Dispatcher::Instance().UnregPlugin(plugin_.get());
  }

  void UseLocalResolver() {
    Dispatcher::Instance().UnregPlugin(plugin_.get());
    Wire(std::make_unique<DnsPlugin>());
  }
  void WaitForContextReleases(int count) {
    for (int i = 0; i < 5000 && log_.Count("release dns context=") < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::unique_ptr<DnsInterface> MakeManual() {
    auto dns = std::make_unique<ManualDns>();
    manual_ = dns.get();
    return dns;
  }
  void Wire(std::unique_ptr<DnsPlugin> plugin) {
    plugin_ = std::move(plugin);
    Dispatcher::Instance().RegPlugin(plugin_.get(), "", kPluginTypeSync, 0);
    plugin_->SetEventAddr(sink_.GetAddr());
  }

  NetsdkLogCaptureForTest log_;
  ResultSink sink_;
  std::unique_ptr<DnsPlugin> plugin_;
  ManualDns* manual_ = nullptr;
};

TEST_F(DnsPluginTest, RefusesAShortUrlAtOnce) {
  plugin_->PostMsg(Request("lumo://", "t1"));
  ASSERT_EQ(1u, sink_.results.size());
  EXPECT_EQ(kDnsStatusInvalid, sink_.results[0].status);
  EXPECT_EQ("lumo://", sink_.results[0].url);
  EXPECT_EQ("", sink_.results[0].ip);
  EXPECT_TRUE(log_.Contains("GetIp error input"));
}

// While a lookup is pending, a request is answered "busy" without a lookup, and its tag is
// the one the pending lookup's answer carries.
TEST_F(DnsPluginTest, ARequestWhilePendingIsBusy) {
  plugin_->PostMsg(Request("lumo://a.b/app", "first"));
  plugin_->PostMsg(Request("lumo://c.d/app", "second"));
  EXPECT_EQ(1, manual_->lookups);
  manual_->Answer("lumo://a.b/app", "10.0.0.1", kDnsStatusResolved);
  ASSERT_EQ(2u, sink_.results.size());
  EXPECT_EQ(kDnsStatusBusy, sink_.results[0].status);
  EXPECT_EQ("", sink_.results[0].url);
  EXPECT_EQ(kDnsStatusResolved, sink_.results[1].status);
  EXPECT_EQ("10.0.0.1", sink_.results[1].ip);
  EXPECT_EQ("second", sink_.results[1].tag);
  EXPECT_TRUE(log_.Contains("dns stat=1, url=lumo://c.d/app"));
}

TEST_F(DnsPluginTest, TimesOutPastTheDeadlineAndDropsTheLateAnswer) {
  platform::ScopedFakeMonotonicClock clock;
  plugin_->PostMsg(Request("lumo://a.b/app", "t", 2000));
  clock.AdvanceMillis(2000);
  plugin_->OnTime();
  EXPECT_TRUE(sink_.results.empty());  // not earlier than now yet
  clock.AdvanceMillis(1);
  plugin_->PostMsg(new Msg(kMsgIdDnsTimeoutCheck));
  ASSERT_EQ(1u, sink_.results.size());
  EXPECT_EQ(kDnsStatusTimeout, sink_.results[0].status);
  EXPECT_EQ("", sink_.results[0].url);

  manual_->Answer("lumo://a.b/app", "10.0.0.1", kDnsStatusResolved);
  EXPECT_EQ(1u, sink_.results.size());
  EXPECT_TRUE(log_.Contains("callback on Dns result skip"));
  // Idle again: the next request starts a lookup.
  plugin_->PostMsg(Request("lumo://a.b/app", "t"));
  EXPECT_EQ(2, manual_->lookups);
}

TEST_F(DnsPluginTest, AnAnswerBeforeTheLookupCallReturnsIsDelivered) {
  manual_->inline_ip = "10.0.0.2";
  plugin_->PostMsg(Request("lumo://a.b/app", "t"));
  ASSERT_EQ(1u, sink_.results.size());
  EXPECT_EQ(kDnsStatusResolved, sink_.results[0].status);
  EXPECT_EQ("10.0.0.2", sink_.results[0].ip);
  // Nothing stays pending: the next request starts a lookup instead of being busy.
  plugin_->PostMsg(Request("lumo://a.b/app", "t"));
  EXPECT_EQ(2, manual_->lookups);
  EXPECT_EQ(kDnsStatusResolved, sink_.results.back().status);
}

TEST_F(DnsPluginTest, ResolvesThroughTheLocalResolver) {
  UseLocalResolver();
  plugin_->PostMsg(Request("lumo://localhost:1935/live/secretkey", "t"));
  ASSERT_TRUE(sink_.WaitForResults(1));
  std::lock_guard<std::mutex> lock(sink_.mutex);
  EXPECT_EQ(kDnsStatusResolved, sink_.results[0].status);
  EXPECT_EQ("127.0.0.1", sink_.results[0].ip);
  EXPECT_EQ("lumo://localhost:1935/live/secretkey", sink_.results[0].url);
  EXPECT_FALSE(log_.Contains("secretkey"));
  // The lookup thread lets go of its context after answering (the plugin's own release comes
  // at teardown): wait for it, so its release line does not land in the next test's log.
  WaitForContextReleases(1);
}

// Deleting the plugin while its lookup runs ends the lookup without a callback into the
// deleted plugin (AddressSanitizer would report one).
TEST_F(DnsPluginTest, DeletingThePluginMidLookupCallsNothingBack) {
  UseLocalResolver();
  plugin_->PostMsg(Request("lumo://localhost/app", "t"));
  Dispatcher::Instance().UnregPlugin(plugin_.get());
  plugin_.reset();
  WaitForContextReleases(2);
  EXPECT_EQ(2, log_.Count("release dns context="));
}

}  // namespace
}  // namespace qivnet
