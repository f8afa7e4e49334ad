/*
 * Exercises the parameter store on a fresh instance per test, with a log capture beside it to
 * check what each call writes. The cases cover replacing the whole map, refusing empty input,
 * filtering paths by existence, and concurrent writers and readers. The last test checks the
 * singleton accessors and the empty SDK configuration.
 */
#include "common/pusher_support/common_params.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/logging.h"

namespace avcore {
namespace {

// Keys stand in sorted order because the JSON is built from a std::map.
constexpr char kBuildInfo[] =
    "{\"build_git_hash\":\"5af9b0e\",\"build_id\":\"27322521\",\"build_sdk_type\":\"none\","
    "\"build_timestamp\":\"221202105848\",\"build_version_code\":\"none\","
    "\"build_version_name\":\"1.6.0-RELEASE-SNAPSHOT\"}";

class CommonParamsTest : public ::testing::Test {
 protected:
  // Its destructor runs after each test and lowers the shared flag, so a test that expects the
  // flag must store parameters itself.
  CommonParams params_;  // a fresh store; the process-wide flag is shared
  rtc::LogCaptureForTest sink_;
};

TEST_F(CommonParamsTest, AddsTheBuildIdentityAndReplacesAHostValue) {
  params_.SetCommonParams({{"app_id", "42"}, {"build_info", "host's"}});
  EXPECT_TRUE(CommonParams::IsInitialized());
  EXPECT_EQ(params_.GetAppId(), "42");
  EXPECT_EQ(params_.GetAppVersion(), "");
  EXPECT_EQ(params_.GetDeviceId(), "");
  // Two entries, "app_id" and "build_info": the host's "build_info" was replaced, not kept beside
  // the kit's.
  ASSERT_EQ(params_.params().size(), 2u);
  EXPECT_EQ(params_.params().at("build_info"), kBuildInfo);
  const std::string escaped_info = std::string(kBuildInfo);
  std::string quoted;
  // In the logged map the build identity is a string value, so each quote inside it appears as \"
  // and the expected text needs the same escaping.
  for (char c : escaped_info) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_TRUE(sink_.Contains("(common_params.cpp:"));
  EXPECT_TRUE(
      sink_.Contains("common params: {\"app_id\":\"42\",\"build_info\":\"" + quoted + "\"}"));

  params_.SetCommonParams({{"app_v", "1.0"}, {"device_id", "d"}});
  EXPECT_EQ(params_.GetAppId(), "");  // the whole map is replaced
  EXPECT_EQ(params_.GetAppVersion(), "1.0");
  EXPECT_EQ(params_.GetDeviceId(), "d");
}

TEST_F(CommonParamsTest, AnEmptyMapIsLoggedAndChangesNothing) {
  params_.SetCommonParams({{"app_id", "7"}});
  // Neither the stored map nor the flag may change here: "app_id" is still "7" afterwards.
  params_.SetCommonParams({});
  EXPECT_TRUE(sink_.Contains("params null!!!"));
  EXPECT_EQ(params_.GetAppId(), "7");
  EXPECT_TRUE(CommonParams::IsInitialized());
}

TEST_F(CommonParamsTest, CacheLogPathKeepsOnlyExistingPaths) {
  const std::string dir = ::testing::TempDir();
  params_.SetCacheLogPath(dir);
  EXPECT_EQ(params_.cache_log_path(), dir);
  EXPECT_TRUE(sink_.Contains("set cache log path: " + dir));
  // A missing path and an empty one are both refused, so the directory stored first must survive
  // both calls.
  params_.SetCacheLogPath(dir + "/does/not/exist");
  params_.SetCacheLogPath("");
  EXPECT_EQ(params_.cache_log_path(), dir);
}

// Each pusher sets the parameters again when it is made, on the host's threads, while the
// crash manager may read them: every read sees one whole set.
TEST_F(CommonParamsTest, WritersAndReadersOnSeveralThreadsSeeWholeSets) {
  const std::string dir = ::testing::TempDir();
  std::vector<std::thread> threads;
  // Each writer stores its own id under both keys. A reader that saw half of one set and half of
  // the other would find "first" beside "second".
  for (const char* id : {"first", "second"}) {
    threads.emplace_back([this, id, &dir] {
      for (int i = 0; i < 500; ++i) {
        params_.SetCommonParams({{"app_id", id}, {"app_v", id}});
        params_.SetCacheLogPath(dir);
      }
    });
  }
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([this] {
      for (int i = 0; i < 500; ++i) {
        const std::map<std::string, std::string> all = params_.params();
        const auto id = all.find("app_id");
        const auto version = all.find("app_v");
        // A reader may run before the first write, when the map is still empty, so a missing
        // "app_id" is no failure.
        if (id != all.end()) {
          // ASSERT_NE returns from the thread's lambda only; the other threads run on and are
          // still joined.
          ASSERT_NE(version, all.end());
          EXPECT_EQ(id->second, version->second);
        }
        (void)params_.GetDeviceId();
        (void)params_.cache_log_path();
      }
    });
  }
  // The threads use `dir` and the fixture by reference, so they must end before the test body
  // returns.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(params_.cache_log_path(), dir);
}

TEST(SDKCommonConfigTest, HoldsNothing) {
  SDKCommonConfig* config = SDKCommonConfig::GetInstance();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config, SDKCommonConfig::GetInstance());
  EXPECT_EQ(config->GetSdcardFilePath(), "");
  EXPECT_EQ(config->GetPackageName(), "");
  EXPECT_NE(CommonParams::GetInstance(), nullptr);
}

}  // namespace
}  // namespace avcore
