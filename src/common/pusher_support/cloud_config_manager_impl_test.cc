/*
 * Exercises the cloud configuration client against a test HTTP server and a throw-away cache
 * directory. Most tests follow one path: prepare the cache file and the server's reply, create an
 * instance that reads the cache on set-up, run its single fetch, then check look-ups, log lines
 * and the cache file. The preparation has to come first, because set-up reads both the endpoint
 * variable and the cache just once. Where a case is hard to produce over HTTP, the text is handed
 * straight to ApplyFetchedText. The last test goes through the public facade and its process-wide
 * instance.
 */
#include "common/pusher_support/cloud_config_manager_impl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/pusher_support/cloud_config_manager.h"
#include "common/pusher_support/event_monitor.h"
#include "common/rtcore/rtc_base/json_value.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "logging/log_printf.h"
#include "testing/test_http_server.h"

namespace avcore {
namespace {

// The values are picked for the typed look-ups: 2.9 and -2.9 show truncation toward zero (2 and
// -2), and the text in streamType forces a type mismatch. The "other" object is one that
// ParseConfig does not enter in its module table.
constexpr char kGoodConfig[] =
    "{\"code\":0,\"msg\":\"ok\",\"config\":{"
    "\"device_config\":{\"audioMode\":2.9,\"audioSource\":-2.9,\"streamType\":\"x\","
    "\"useHardwareAEC\":true,\"manualConfigAEC\":false},"
    "\"sdk_config\":{\"crash_sdk_enabled\":true},\"other\":{\"a\":1}}}";
// Its audioMode of 5 differs from the 2 read out of kGoodConfig, so a look-up tells which document
// is in force.
constexpr char kOtherConfig[] =
    "{\"code\":0,\"msg\":\"\",\"config\":{\"device_config\":{\"audioMode\":5}}}";

// A file that cannot be opened reads as an empty string, so comparing with a non-empty document
// also proves that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The temporary stream is flushed and closed at the end of the statement, so the text is on file
// before the next Manager() reads it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Gives each test its own server, cache directory and, through Manager(), its own client, so that
// the once-only set-up and fetch start afresh.
class CloudConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cloud_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // mkdtemp has replaced the X's in place. The slash is required because CachePath() appends the
    // file name to the directory as it stands.
    dir_ = std::string(pattern) + "/";
    cache_ = dir_ + kCloudConfigCacheFile;
    setenv(kCloudConfigUrlVariable, server_.Url().c_str(), 1);
  }
  void TearDown() override {
    if (manager_) {
      // A fetch started with wait set runs on a detached thread, which may still talk to server_
      // or write the cache. It has to end before the files are removed and the server is
      // destroyed.
      EXPECT_TRUE(manager_->WaitForFetchForTesting(10000));
    }
    unsetenv(kCloudConfigUrlVariable);
    unlink(cache_.c_str());
    // rmdir removes only an empty directory, hence the cache file goes first.
    rmdir(dir_.c_str());
  }

  // Replaces the current client with a new one and sets it up, which reads the endpoint and loads
  // the cache. Write the cache file and change the environment variable before calling this.
  // Pointers from an earlier call should not be used afterwards.
  CloudConfigManagerImpl* Manager() {
    manager_ = std::make_shared<CloudConfigManagerImpl>();
    manager_->Init(0, dir_);
    return manager_.get();
  }

  // Starts the fetch and blocks until it ended.
  void FetchJoined() {
    CloudConfigDeviceInfo info;
    // With wait false and join true, RunFetch joins the thread, and the 300 ms is not used. On an
    // instance that has already started, Start returns at once.
    manager_->Start(info, true, 300, false);
  }

  TestHttpServer server_;
  rtc::LogCaptureForTest sink_{kLogFileSinkId};
  std::string dir_;
  std::string cache_;
  // Has to be a shared_ptr: RunFetch calls shared_from_this() to keep the object alive for its
  // thread.
  std::shared_ptr<CloudConfigManagerImpl> manager_;
};

TEST_F(CloudConfigTest, RequestSessionAndMemberOrder) {
  CloudConfigDeviceInfo first;
  CloudConfigDeviceInfo second;
  EXPECT_EQ(first.session.size(), 40u);
  EXPECT_EQ(first.session.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Each record seeds its session from a fresh random number, so two sessions agree only if both
  // draws reduce to the same seed, about one chance in two billion.
  EXPECT_NE(first.session, second.session);
  EXPECT_EQ(first.brand_name, "linux");
  EXPECT_EQ(first.os_name, "linux");
  EXPECT_FALSE(first.device_name.empty());

  server_.SetReply(200, kGoodConfig);
  CloudConfigManagerImpl* manager = Manager();
  first.client_appid = "app";
  first.sdk_version = "4.4.8";
  // Started directly rather than through FetchJoined(), which would send a record of its own with
  // another session.
  manager->Start(first, true, 300, false);
  ASSERT_EQ(server_.requests().size(), 1u);
  // The members come in the order of the table in BuildRequest, not that of the struct, and unset
  // fields are sent as empty strings rather than left out.
  EXPECT_EQ(server_.requests()[0].body,
            "{\"host\":\"\",\"client_appid\":\"app\",\"device_id\":\"\",\"session\":\"" +
                first.session +
                "\",\"sdk_version\":\"4.4.8\",\"os_name\":\"linux\",\"url\":\"\","
                "\"os_version\":\"" +
                first.os_version + "\",\"device_name\":\"" + first.device_name +
                "\",\"brand_name\":\"linux\"}");
  EXPECT_TRUE(sink_.Contains("[CloudConfig]cloud config request: session=" + first.session +
                             ", sdk_version=4.4.8"));
  EXPECT_TRUE(sink_.Contains("(cloud_config_manager_impl.cpp:"));
  EXPECT_TRUE(sink_.Contains("fetch config return"));
  EXPECT_TRUE(sink_.Contains("fetch config takes "));
}

TEST_F(CloudConfigTest, FetchedDocumentIsCachedVerbatimAndAnswersTypedLookups) {
  server_.SetReply(200, kGoodConfig);
  CloudConfigManagerImpl* manager = Manager();
  EXPECT_FALSE(manager->cache_valid());
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 3);  // nothing yet, no log
  EXPECT_FALSE(sink_.Contains("invalid data type"));
  FetchJoined();

  // The cache receives the fetched text itself, not a tree written out again, so the bytes must
  // match exactly.
  EXPECT_EQ(ReadFile(cache_), kGoodConfig);
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 2);
  EXPECT_EQ(manager->GetInt("device_config", "audioSource", 7), -2);
  EXPECT_EQ(manager->GetInt("device_config", "streamType", 9), 9);
  EXPECT_TRUE(sink_.Contains("invalid data type for module[device_config] key[streamType]"));
  EXPECT_TRUE(manager->GetBool("device_config", "useHardwareAEC", false));
  // The default is the opposite of the stored value, so a fallback to the default would show.
  EXPECT_FALSE(manager->GetBool("device_config", "manualConfigAEC", true));
  EXPECT_TRUE(manager->GetBool("device_config", "missing", true));
  EXPECT_TRUE(manager->GetBool("sdk_config", "crash_sdk_enabled", false));
  EXPECT_EQ(manager->GetInt("network_config", "x", 4), 4);  // absent module: silent default
  EXPECT_EQ(manager->GetInt("other", "a", 4), 4);           // not a module of the table
  EXPECT_FALSE(sink_.Contains("module[network_config]"));
}

TEST_F(CloudConfigTest, FetchIsReportedToTheEngine) {
  MicroCoreHandler core;
  std::vector<std::shared_ptr<const ExEventMsg>> events;
  core.RegisterExternMsgHandler([&events](const std::shared_ptr<const PluginMsg>& msg) {
    events.push_back(std::static_pointer_cast<const ExEventMsg>(msg));  // on the fetch thread
    return 0;
  });
  SetMicroCoreHandler(&core);
  server_.SetReply(200, kOtherConfig);
  Manager();
  FetchJoined();  // the joined fetch thread has ended: no race on `events`
  // The handler is a local object, so it is unregistered before it goes out of scope.
  ClearMicroCoreHandler(&core);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->id, 0xf003090du);
  // This value and the name below are the first two arguments FetchBody passes to
  // ReportEventMonitor.
  EXPECT_EQ(events[0]->value6, 1);
  EXPECT_EQ(events[0]->text1, "cloudConfig");
  {
    JsonValue* params = JsonParseText(events[0]->text2.c_str());
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(JsonObjectGetText(JsonValueAsObject(params), "config_url"), server_.Url());
    EXPECT_STREQ(JsonObjectGetText(JsonValueAsObject(params), "data"), kOtherConfig);
    JsonValueFree(params);
  }
}

// The report goes to another service: the address shows no user part, password or query key,
// and a document of megabytes is carried only in part; the document itself is applied whole.
TEST_F(CloudConfigTest, ReportShowsNoSecretOfTheAddressAndOnlyTheStartOfTheDocument) {
  MicroCoreHandler core;
  std::vector<std::shared_ptr<const ExEventMsg>> events;
  core.RegisterExternMsgHandler([&events](const std::shared_ptr<const PluginMsg>& msg) {
    events.push_back(std::static_pointer_cast<const ExEventMsg>(msg));
    return 0;
  });
  SetMicroCoreHandler(&core);
  const std::string plain = server_.Url();
  const std::string address = "http://alice:SECRET@" + plain.substr(7) + "?key=KEY";
  setenv(kCloudConfigUrlVariable, address.c_str(), 1);
  // The brace after 4 closes device_config, so "pad" is a member of config. The two megabytes of
  // padding stay below kCloudConfigMaxBytes, so the document is still applied.
  const std::string document = "{\"code\":0,\"msg\":\"ok\",\"config\":{\"device_config\":{" +
                               std::string("\"audioMode\":4},\"pad\":\"") +
                               std::string(2 * 1024 * 1024, 'p') + "\"}}";
  server_.SetReply(200, document);
  CloudConfigManagerImpl* manager = Manager();
  FetchJoined();
  ClearMicroCoreHandler(&core);
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 4);
  ASSERT_EQ(events.size(), 1u);
  // The 1024 bytes leave room for the address, the cut marker and the JSON around the shortened
  // document.
  EXPECT_LT(events[0]->text2.size(), kMaxReportTextBytes + 1024);
  for (const char* secret : {"alice", "SECRET", "KEY"}) {
    EXPECT_EQ(events[0]->text2.find(secret), std::string::npos) << secret;
  }
  JsonValue* params = JsonParseText(events[0]->text2.c_str());
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(JsonObjectGetText(JsonValueAsObject(params), "config_url"), plain + "/***");
  EXPECT_EQ(JsonObjectGetText(JsonValueAsObject(params), "data"),
            document.substr(0, kMaxReportTextBytes) + "...(cut, " +
                std::to_string(document.size()) + " bytes)");
  JsonValueFree(params);
}

TEST_F(CloudConfigTest, ValidCacheAnswersAtOnceAndStartDoesNotWait) {
  WriteFile(cache_, kGoodConfig);
  server_.Hold();
  CloudConfigManagerImpl* manager = Manager();
  EXPECT_TRUE(manager->cache_valid());
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 2);
  CloudConfigDeviceInfo info;
  // Although wait is true, RunFetch skips the timed wait when the cache was valid and just
  // detaches the thread.
  manager->Start(info, true, 60000, true);  // would block a minute if it waited
  EXPECT_FALSE(sink_.Contains("wait for fetch config result"));
  // The new reply is put in place before the release, so the pending request is answered with it.
  server_.SetReply(200, kOtherConfig);
  server_.Release();
  // The thread is detached. Without this wait the look-up below could still see the cached 2
  // instead of the fetched 5.
  ASSERT_TRUE(manager->WaitForFetchForTesting(10000));
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 5);
  EXPECT_EQ(ReadFile(cache_), kOtherConfig);
}

TEST_F(CloudConfigTest, WaitTimesOutWhenNeitherCacheNorNetworkAnswers) {
  server_.Hold();
  CloudConfigManagerImpl* manager = Manager();
  CloudConfigDeviceInfo info;
  // No cache was loaded, so Start waits the full 20 ms and logs 1, meaning that the result did not
  // arrive.
  manager->Start(info, true, 20, true);
  EXPECT_TRUE(sink_.Contains("[CloudConfig]wait for fetch config result: 1"));
  EXPECT_TRUE(manager->GetBool("sdk_config", "crash_sdk_enabled", false) == false);
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 3);
  // Lets the pending request end; otherwise TearDown would be waiting for a fetch that is still
  // held.
  server_.Release();
}

TEST_F(CloudConfigTest, WaitEndsWithTheResult) {
  // Must precede Manager(), as Init copies the variable into the instance.
  unsetenv(kCloudConfigUrlVariable);  // no endpoint: the fetch fails at once
  CloudConfigManagerImpl* manager = Manager();
  EXPECT_EQ(manager->endpoint_url(), "");
  CloudConfigDeviceInfo info;
  manager->Start(info, true, 60000, true);
  // 0 says only that the fetch ended in time, not that it succeeded: FetchBody fulfils its promise
  // after a failed request too.
  EXPECT_TRUE(sink_.Contains("wait for fetch config result: 0"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CloudConfigTest, FailedFetchKeepsTheCachedConfiguration) {
  // The 500 reply carries a valid document on purpose: if its status were ignored, audioMode would
  // become 5.
  const struct {
    int status;
    const char* body;
  } kReplies[] = {{500, kOtherConfig}, {200, ""}, {200, "\xc0\x80"}};
  for (const auto& reply : kReplies) {
    WriteFile(cache_, kGoodConfig);
    server_.SetReply(reply.status, reply.body);
    // An instance fetches only once, so each reply needs a new one.
    CloudConfigManagerImpl* manager = Manager();
    FetchJoined();
    EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 2) << reply.status;
    EXPECT_EQ(ReadFile(cache_), kGoodConfig);
  }
  EXPECT_FALSE(sink_.Contains("parse json failed"));
}

TEST_F(CloudConfigTest, InvalidRepliesAreLoggedAndLeaveConfigurationAndCache) {
  // Each row stops ParseConfig at a different point or with a different message. -7.8 is truncated
  // to -7, and a numeric msg yields no text, hence "even no msg item". In the last row the part
  // before the NUL is a valid document, so only the NUL check refuses it; the log prints a C
  // string and therefore ends at the NUL.
  const struct {
    std::string body;
    std::string log;
  } kCases[] = {
      {"{\"code\":7,\"msg\":\"denied\"}", "invalid config, code=7, error=denied"},
      {"{\"code\":-7.8,\"msg\":1}", "invalid config, code=-7, error=even no msg item"},
      {"{\"code\":0}", "invalid config, not found 'code' or 'msg' item, root data:{\"code\":0}"},
      {"{\"code\":0,\"msg\":\"\",\"config\":[]}", "invalid config, can't find 'config' item"},
      {"{\"code\":0,\"msg\":", "parse json failed, data={\"code\":0,\"msg\":"},
      {kOtherConfig + std::string(1, '\0') + "trailing",
       "parse json failed, data=" + std::string(kOtherConfig)},
  };
  for (const auto& c : kCases) {
    WriteFile(cache_, kGoodConfig);
    server_.SetReply(200, c.body);
    CloudConfigManagerImpl* manager = Manager();
    FetchJoined();
    EXPECT_TRUE(sink_.Contains(c.log)) << c.log;
    EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 2) << c.body;
    EXPECT_EQ(ReadFile(cache_), kGoodConfig);
  }
}

TEST_F(CloudConfigTest, BadCacheCountsAsNone) {
  // An empty regular file passes the size check and reaches the parser, which refuses it. An empty
  // fetched text, by contrast, is never parsed.
  WriteFile(cache_, "");
  CloudConfigManagerImpl* manager = Manager();
  EXPECT_FALSE(manager->cache_valid());
  EXPECT_TRUE(sink_.Contains("[CloudConfig]parse json failed, data="));
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 3);
}

TEST_F(CloudConfigTest, CacheThatIsNoRegularFileOrTooLargeCountsAsNone) {
  // A pipe would block start-up, a device would be read without end, and a document larger
  // than any fetch keeps would pass as valid.
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } kCaches[] = {
      {"pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
      {"device", [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }},
      {"oversized",
       [](const std::string& path) {
         // A valid document followed by blanks, so that its size is the reason for refusing it.
         WriteFile(path, kGoodConfig + std::string(kCloudConfigMaxBytes, ' '));
       }},
  };
  for (const auto& cache : kCaches) {
    // mkfifo and symlink fail on an existing path, and writing the oversized file without this
    // would follow the link left by the device case.
    unlink(cache_.c_str());
    cache.make(cache_);
    CloudConfigManagerImpl* manager = Manager();
    EXPECT_FALSE(manager->cache_valid()) << cache.name;
    EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 3) << cache.name;
  }
}

TEST_F(CloudConfigTest, CacheWriteCutShortKeepsTheLastGoodCache) {
  WriteFile(cache_, kOtherConfig);
  CloudConfigManagerImpl* manager = Manager();
  // Files may not grow past a few bytes, as on a full disk; the write fails instead of
  // raising SIGXFSZ.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process; when it is ignored, write returns an error
  // that SaveCache can handle.
  void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // Runs on this thread, between lowering and restoring the limit. The temporary file gets at most
  // 16 bytes, the next write fails, and SaveCache removes it without renaming it over the cache.
  manager->ApplyFetchedText(kGoodConfig, kOtherConfig);
  // The limit is restored before the signal handler, so the default action is never in force
  // together with the small limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);

  // ParseConfig installs the new tree whether or not SaveCache succeeds.
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 2);  // the fetched document
  EXPECT_EQ(ReadFile(cache_), kOtherConfig);
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);  // nothing half-written left beside it
}

TEST_F(CloudConfigTest, ConcurrentSetUpsAndStartsFetchOnce) {
  server_.SetReply(200, kGoodConfig);
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    // Manager() is avoided here because it would already run Init; both threads must compete for
    // it.
    manager_ = std::make_shared<CloudConfigManagerImpl>();
    // Each thread calls Init before Start, so whichever one launches the fetch finds the set-up
    // complete. The other returns from Start without a request.
    auto start = [this] {
      manager_->Init(0, dir_);
      CloudConfigDeviceInfo info;
      manager_->Start(info, true, 300, false);
    };
    std::thread first(start);
    std::thread second(start);
    first.join();
    second.join();
    ASSERT_TRUE(manager_->WaitForFetchForTesting(10000));
    EXPECT_EQ(manager_->endpoint_url(), server_.Url());
  }
  // One request per round gives 20; a second fetch in some round would raise the count.
  EXPECT_EQ(server_.requests().size(), static_cast<size_t>(kRounds));
}

TEST_F(CloudConfigTest, DocumentEqualToTheCacheIsNeitherParsedNorWritten) {
  WriteFile(cache_, kGoodConfig);
  server_.SetReply(200, kGoodConfig);
  CloudConfigManagerImpl* manager = Manager();
  // The fetched text is compared with the text held in memory, not with the file, so this marker
  // survives unless the cache is written again.
  WriteFile(cache_, "changed behind its back");
  FetchJoined();
  EXPECT_EQ(ReadFile(cache_), "changed behind its back");
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 2);
}

TEST_F(CloudConfigTest, OversizedDocumentIsIgnored) {
  // Handed over directly: ten megabytes through HTTP could outlast the request's time-out on
  // a loaded machine, and the test would then see a failed fetch instead.
  const std::string huge(kCloudConfigMaxBytes, ' ');
  WriteFile(cache_, kGoodConfig);
  CloudConfigManagerImpl* manager = Manager();
  // The text is exactly kCloudConfigMaxBytes long, the smallest size that is refused, and the size
  // is checked before the text is compared or parsed.
  manager->ApplyFetchedText(huge, kGoodConfig);
  EXPECT_TRUE(sink_.Contains("config file size is so big, ignore this data, size=" +
                             std::to_string(huge.size())));
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 2);
  EXPECT_EQ(ReadFile(cache_), kGoodConfig);
}

TEST_F(CloudConfigTest, OnlyTheFirstSetUpAndStartCount) {
  WriteFile(cache_, kGoodConfig);
  server_.SetReply(200, kGoodConfig);
  CloudConfigManagerImpl* manager = Manager();
  // Returns early because the instance is already set up; the first directory and its cached
  // document stay in use.
  manager->Init(0, "/nonexistent/");
  FetchJoined();
  FetchJoined();
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(manager->GetInt("device_config", "audioMode", 3), 2);
}

// The facade drives the process-wide instance, so one test covers it.
TEST_F(CloudConfigTest, FacadeReadsModulesThroughTheProcessWideInstance) {
  // The process-wide instance accepts one set-up for its whole life, so a repeated run in the same
  // process would keep the endpoint and directory of the first.
  if (!CloudConfigManagerImpl::Instance()->endpoint_url().empty()) {
    GTEST_SKIP() << "the process-wide instance was used by an earlier run in this process";
  }
  CloudConfigManager* facade = CloudConfigManager::GetInstance();
  EXPECT_EQ(facade->GetDeviceConfigInt("audioMode", 3), 3);  // before set-up
  WriteFile(cache_, kGoodConfig);
  server_.SetReply(200, kGoodConfig);
  EXPECT_TRUE(facade->SetUp(0, dir_));
  CloudConfigDeviceInfo info;
  EXPECT_TRUE(facade->StartFetch(info, 300));
  // The second call also reports true, but it starts nothing, as the request count below confirms.
  EXPECT_TRUE(facade->StartFetch(info, 300));
  // The valid cache lets StartFetch return while the fetch is still running. TearDown waits only
  // for manager_, which is unset here, so this test has to wait itself.
  EXPECT_TRUE(CloudConfigManagerImpl::Instance()->WaitForFetchForTesting(10000));
  EXPECT_EQ(server_.requests().size(), 1u);
  // The prefix and key are joined to "crash_sdk_enabled" and looked up in sdk_config.
  EXPECT_TRUE(facade->GetSdkConfigBool("crash", "sdk_enabled", false));
  EXPECT_EQ(MakeSdkConfigKey("crash", "sdk_enabled"), "crash_sdk_enabled");
  EXPECT_EQ(facade->GetDeviceConfigInt("audioMode", 3), 2);
  EXPECT_TRUE(facade->GetDeviceConfigBool("useHardwareAEC", false));
}

}  // namespace
}  // namespace avcore
