// The crash manager end to end. The crash SDK initialises once per process, so every case runs
// in forked children; the loopback server stays in the parent.
#include "crash/crash_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/pusher_support/cloud_config_manager.h"
#include "common/pusher_support/common_params.h"
#include "common/pusher_support/event_monitor.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"
#include "crash/crash_sdk.h"
#include "crash/crash_test_support.h"
#include "logging/scoped_temp_dir.h"
#include "testing/test_http_server.h"

namespace avcore {
namespace {

using crashtest::RunInChild;

constexpr char kEnabledConfig[] =
    "{\"code\":0,\"msg\":\"ok\",\"config\":{\"sdk_config\":{\"crash_sdk_enabled\":true}}}";

// Makes its own core the process's handler and keeps the name and parameters of the extern events
// that reach it until it goes out of scope. A reader must hold `lock`, because the handler appends
// under it.
struct Events {
  MicroCoreHandler core;
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> list;  // name, params JSON
  Events() {
    core.RegisterExternMsgHandler([this](const std::shared_ptr<const PluginMsg>& msg) {
      // Other message types are answered with 0 and dropped, since the cast below is right for
      // this type only.
      if (msg->type != kPluginMsgExEvent) return 0;
      auto event = std::static_pointer_cast<const ExEventMsg>(msg);
      std::lock_guard<std::mutex> hold(lock);
      list.emplace_back(event->text1, event->text2);
      return 0;
    });
    SetMicroCoreHandler(&core);
  }
  ~Events() { ClearMicroCoreHandler(&core); }
};

// The preconditions: the cloud cache holding `config` (none when empty), common parameters set.
void SetUpProcess(const std::string& base, const std::string& config = kEnabledConfig) {
  // An empty config skips SetUp as well as the file, so no cloud configuration is loaded at all.
  if (!config.empty()) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // SetUp runs.
    std::ofstream(base + "/cloud_config_cache_v2.dat") << config;
    CloudConfigManager::GetInstance()->SetUp(0, base + "/");
  }
  CommonParams::GetInstance()->SetCommonParams(
      {{"app_id", "com.example.host"}, {"app_v", "2.0"}, {"device_id", "dev-1"}});
  CommonParams::GetInstance()->SetCacheLogPath(base);
}

// The page is mapped without access rights, so the write raises SIGSEGV. `volatile` keeps the
// store from being optimised away, and `noinline` keeps a stack frame for this function.
__attribute__((noinline)) void CrashHere() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// `%02d` keeps the time field at fourteen digits: day 1 gives 20200101120000 and day 11 gives
// 20200111120000, so name order is also time order. `dir` must end in a slash, because the name is
// appended directly.
void WriteOldReport(const std::string& dir, int day) {
  char name[128];
  snprintf(name, sizeof(name), "app_1.6.0_221202105848_dev-1_202001%02d120000_0_x.crash", day);
  std::ofstream(dir + name) << "old report " << day;
}

TEST(CrashManagerTest, NothingIsInstalledWhileTheSwitchIsOffOrTheDirectoryCannotBeMade) {
  struct Case {
    const char* config;
    bool remove_cache_path;
    const char* log;
  } cases[] = {
      {"", false, "cloud config set crash sdk disabled!!!"},
      {"{\"code\":0,\"config\":{\"sdk_config\":{\"crash_sdk_enabled\":false}}}", false,
       "cloud config set crash sdk disabled!!!"},
      {kEnabledConfig, true, "create crash log directory failed!!! "},
  };
  for (const Case& c : cases) {
    logtest::ScopedTempDir base;
    const std::string cache_path = base.path() + "/logs";
    mkdir(cache_path.c_str(), 0700);
    const int status = RunInChild([&] {
      SetUpProcess(base.path(), c.config);
      CommonParams::GetInstance()->SetCacheLogPath(cache_path);
      // The directory is still empty, so rmdir succeeds; with the parent gone, the crash directory
      // cannot be created inside it.
      if (c.remove_cache_path) rmdir(cache_path.c_str());
      rtc::LogCaptureForTest log;
      CrashManager manager;
      manager.Init();
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
      EXPECT_FALSE(manager.proxy());
      EXPECT_TRUE(manager.crash_params().empty());
    });
    EXPECT_EQ(status, 0) << c.config;
    struct stat info {};
    // A refused Init must leave no crash directory behind, whichever of the three reasons stopped
    // it.
    EXPECT_NE(stat((cache_path + "/crash").c_str(), &info), 0);
  }
}

TEST(CrashManagerTest, CrashDescriptionMapNestsTheStackInfo) {
  avbase::crash::CrashDescInfo desc;
  desc.appFirstIndex = 3;
  desc.moduleFirstIndex = 3;
  desc.crashFilePath = "/d//f.crash";
  auto map = MakeCrashDescMap(desc);
  // The stack fields count as one entry here, since they sit together in the text of
  // crash_stack_info.
  EXPECT_EQ(map.size(), 8u);
  EXPECT_EQ(map["crash_file_path"], "/d//f.crash");
  EXPECT_NE(map["crash_stack_info"].find("\"module_match_exactly\":\"1\""), std::string::npos);
  // Equal indexes, 3 and 3, gave "1" above; -1 against 3 gives "0".
  desc.appFirstIndex = -1;
  EXPECT_NE(MakeCrashDescMap(desc)["crash_stack_info"].find("\"module_match_exactly\":\"0\""),
            std::string::npos);
}

TEST(CrashManagerTest, ASegfaultIsReportedAndUploadedAtTheNextStart) {
  logtest::ScopedTempDir base;
  TestHttpServer server;
  const std::string dir = base.path() + "/crash/";

  // A fork copies only the calling thread, so a lock held by a server thread at that moment would
  // stay locked in the child.
  server.WaitUntilIdle();
  const int crashed = RunInChild([&] {
    SetUpProcess(base.path());
    Events events;
    rtc::LogCaptureForTest log;
    signal(SIGSEGV, SIG_DFL);  // nothing to chain to: the process ends by the signal
    CrashManager manager;
    manager.Init();
    // The second Init must find the handler in place and add no event: the list below still holds
    // one entry.
    manager.Init();
    EXPECT_TRUE(log.Contains("already installed crash handler!!!"));
    EXPECT_TRUE(log.Contains("exit normally last time"));
    const auto& business = manager.proxy()->business_info();
    EXPECT_EQ(business.size(), 11u);
    for (const auto& pair : business) EXPECT_EQ(pair.first.rfind("none_", 0), 0u) << pair.first;
    std::lock_guard<std::mutex> hold(events.lock);
    EXPECT_EQ(events.list.size(), 1u);
    // Ends the child before the list is indexed. The parent then sees a normal exit instead of a
    // signal and stops at its first assertion.
    if (events.list.size() != 1u) _exit(1);
    EXPECT_EQ(events.list[0].first, "sdkCrashInstalled");
    const std::string info = events.list[0].second;
    size_t at = 0;
    // Each key must be found no earlier than the one before it, which checks their order. The
    // quotes are searched with a backslash because this JSON is itself a string value inside the
    // event's JSON.
    for (const char* key : {"brisal_id", "crash_dir", "sdk_type", "sdk_version", "upload_crash"}) {
      const size_t found = info.find(std::string("\\\"") + key + "\\\"");
      EXPECT_TRUE(found != std::string::npos && found >= at) << key;
      at = found;
    }
    // Written after Init, so only the next start meets them. With the report of the crash below
    // there will be twelve files: eleven old ones and one new.
    for (int day = 1; day <= 11; ++day) WriteOldReport(dir, day);
    CrashHere();
  });
  ASSERT_TRUE(WIFSIGNALED(crashed)) << crashed;
  EXPECT_EQ(WTERMSIG(crashed), SIGSEGV);
  struct stat info {};
  ASSERT_EQ(stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The crashing process leaves one raw record and no finished report; the report is built from it
  // at the next start.
  const auto raw = crashtest::FilesStartingWith(dir, ".crash_raw_");
  ASSERT_EQ(raw.size(), 1u);
  ASSERT_EQ(stat((dir + raw[0]).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Set only now and inherited by the next child, so the first child ran without this address.
  setenv(avbase::crash::kCrashUploadUrlVariable, server.Url().c_str(), 1);
  server.WaitUntilIdle();
  const int restarted = RunInChild([&] {
    SetUpProcess(base.path());
    Events events;
    CrashManager manager;
    manager.Init();
    {
      std::lock_guard<std::mutex> hold(events.lock);
      ASSERT_EQ(events.list.size(), 2u);
      EXPECT_EQ(events.list[1].first, "sdkLastExitWithCrash");
      EXPECT_NE(events.list[1].second.find("crash_type\\\":\\\"0"), std::string::npos);
      EXPECT_NE(events.list[1].second.find("capture_result\\\":\\\"0"), std::string::npos);
    }
    // Ten uploads answered 200 delete their files; the two oldest stay.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Leaving the lambda destroys the manager, so the child waits here while uploads are under
    // way. Both prefixes are counted, old reports and the new one, until two files are left or
    // twenty seconds have passed.
    while (crashtest::FilesStartingWith(dir, "app_").size() +
                   crashtest::FilesStartingWith(dir, "morvo-").size() >
               2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  unsetenv(avbase::crash::kCrashUploadUrlVariable);
  EXPECT_EQ(restarted, 0);
  const auto left = logtest::ListFiles(dir);
  std::vector<std::string> reports;
  for (const std::string& name : left) {
    // Names with a leading dot are the crash directory's own working files and do not count as
    // reports.
    if (name[0] != '.') reports.push_back(name);
    EXPECT_NE(name.rfind(".crash_raw_", 0), 0u) << "raw record left: " << name;
    EXPECT_NE(name, ".crash_desc_info");  // read back and deleted at the start
  }
  EXPECT_EQ(reports,
            (std::vector<std::string>{"app_1.6.0_221202105848_dev-1_20200101120000_0_x.crash",
                                      "app_1.6.0_221202105848_dev-1_20200102120000_0_x.crash"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 10u);
  bool found_report = false;
  for (const auto& request : requests) {
    // Nine of the ten requests carry old reports; the new one is recognised by the file name in
    // its form data.
    if (request.body.find("filename=\"morvo-live-sdk_1.6.0-standard_221202105848_dev-1_") ==
        std::string::npos) {
      continue;
    }
    found_report = true;
    EXPECT_NE(request.body.find("Exception Type:  EXC_BAD_ACCESS (SIGSEGV)"), std::string::npos);
    EXPECT_NE(request.body.find(" Crashed:\n"), std::string::npos);
    EXPECT_NE(request.body.find("Binary Images:\n"), std::string::npos);
    // The business key none_build_id appears here with the prefix trv_, which WriteCrashReport
    // puts before each such key.
    EXPECT_NE(request.body.find("\"trv_none_build_id\": \"27322521\""), std::string::npos);
    EXPECT_NE(request.body.find("_0_live-pusher,rtc.crash\""), std::string::npos);
  }
  EXPECT_TRUE(found_report);
}

}  // namespace
}  // namespace avcore
