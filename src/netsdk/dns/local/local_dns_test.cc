#include "netsdk/dns/local/local_dns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netsdk/common/netsdk_log_capture_for_test.h"

namespace qivnet {
namespace {

struct Answer {
  std::string url;
  std::string ip;
  int status;
};

class RecordingCallback : public DnsCallback {
 public:
  void OnDnsResult(const std::string& url, const std::string& ip, int status) override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      answers.push_back({url, ip, status});
    }
    cv.notify_all();
  }
  bool WaitForAnswer() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return !answers.empty(); });
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Answer> answers;
};

TEST(LocalDnsTest, ExtractsTheHostOfAUrl) {
  const struct {
    const char* url;
    const char* host;
  } kCases[] = {
      {"lumo://a.b", "a.b"},         {"abc://xy", "xy"},    {"lumo://host:8080/app", "host"},
      {"lumo://host/app:1", "host"}, {"host:1935", "host"}, {"lumo://:1/abc", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.host, ExtractDnsHost(c.url)) << c.url;
  EXPECT_EQ(1023u, ExtractDnsHost("lumo://" + std::string(2000, 'h')).size());
}

TEST(LocalDnsTest, RefusesShortUrlsAndAMissingCallback) {
  LocalDns dns;
  EXPECT_EQ(-1, dns.GetIp("lumo://localhost"));  // no callback yet
  RecordingCallback callback;
  dns.SetCallback(&callback);
  EXPECT_EQ(-1, dns.GetIp("lumo://"));  // 7 characters
}

TEST(LocalDnsTest, ResolvesLocalhostAndFailsAnEmptyHost) {
  const struct {
    const char* url;
    const char* ip;
    int status;
  } kCases[] = {
      {"lumo://localhost:1935/app/key", "127.0.0.1", kDnsStatusResolved},
      {"lumo://:1/abc", "", kDnsStatusFailed},
  };
  for (const auto& c : kCases) {
    RecordingCallback callback;
    LocalDns dns;
    dns.SetCallback(&callback);
    ASSERT_EQ(0, dns.GetIp(c.url));
    ASSERT_TRUE(callback.WaitForAnswer()) << c.url;
    std::lock_guard<std::mutex> lock(callback.mutex);
    EXPECT_EQ(c.url, callback.answers[0].url);
    EXPECT_EQ(c.ip, callback.answers[0].ip);
    EXPECT_EQ(c.status, callback.answers[0].status);
  }
}

// The callback dies with the resolver; a lookup still running must not reach it (AddressSanitizer
// reports it otherwise). Both holders release the context before the test ends.
TEST(LocalDnsTest, ALookupOutlivingTheResolverDoesNotCallBack) {
  NetsdkLogCaptureForTest log;
  {
    auto callback = std::make_unique<RecordingCallback>();
    auto dns = std::make_unique<LocalDns>();
    dns->SetCallback(callback.get());
    ASSERT_EQ(0, dns->GetIp("lumo://localhost/app"));
    dns.reset();
    callback.reset();
  }
  // Only releases of this lookup's context, after its creation, count: a lookup thread of an
  // earlier test may still release its own (even at the same address) while this one runs.
  auto releases = [&log] {
    const std::vector<std::string> lines = log.lines();
    std::string released;
    int count = 0;
    for (const std::string& line : lines) {
      const size_t at = line.find("ctor dns context=");
      if (at != std::string::npos) {
        released = "release dns context=" + line.substr(at + 17) + ",";
      } else if (!released.empty() && line.find(released) != std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  for (int i = 0; i < 5000 && releases() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(2, releases());
}

// A newer lookup detaches the older one: only the newer answers.
TEST(LocalDnsTest, ANewLookupSilencesThePreviousOne) {
  RecordingCallback callback;
  LocalDns dns;
  dns.SetCallback(&callback);
  ASSERT_EQ(0, dns.GetIp("lumo://:1/first"));
  ASSERT_EQ(0, dns.GetIp("lumo://localhost/second"));
  std::unique_lock<std::mutex> lock(callback.mutex);
  ASSERT_TRUE(callback.cv.wait_for(lock, std::chrono::seconds(5), [&] {
    for (const Answer& a : callback.answers) {
      if (a.url == "lumo://localhost/second") return true;
    }
    return false;
  }));
  // The first may have answered before it was replaced, never after the second.
  EXPECT_EQ("lumo://localhost/second", callback.answers.back().url);
}

}  // namespace
}  // namespace qivnet
