// The crash SDK with its platform capture: proxies, routing, the handlers and what the next
// start makes of their raw records, and the upload policy. Every case runs in forked children.
#include "crash/crash_sdk.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "crash/crash_file_descriptor.h"
#include "crash/crash_log.h"
#include "crash/crash_test_support.h"
#include "crash/linux_crash_capture.h"
#include "crash/raw_crash_record.h"
#include "logging/scoped_temp_dir.h"
#include "testing/test_http_server.h"

namespace avbase {
namespace crash {
namespace {

using crashtest::FilesStartingWith;
using crashtest::RunInChild;

constexpr char kRawPrefix[] = ".crash_raw_";

CrashSDKConfig Config(const std::string& dir, int32_t max_upload = 10) {
  CrashSDKConfig config;
  config.crashDir = dir;
  config.maxUploadCount = max_upload;
  return config;
}

CrashSDKInfo Info() {
  CrashSDKInfo info;
  info.uid = "dev-1";
  return info;
}

TEST(CrashSdkTest, ProxiesArmTheCaptureOnceAndRouteByModule) {
  logtest::ScopedTempDir dir;
  EXPECT_EQ(RunInChild([&] {
              auto first = CreateCrashSDKProxy(Config(dir.path()), Info());
              auto second = std::make_shared<CrashSDKProxy>();
              auto silent = std::make_shared<CrashSDKProxy>();
              EXPECT_EQ(first->AddFilterModule("A"), first);
              second->AddFilterModule("B")->AddFilterModule("A")->AddFilterModule("");
              EXPECT_TRUE(first->AddBusinessInfo("k", "first"));
              EXPECT_TRUE(second->AddBusinessInfo("k", "second"));
              EXPECT_FALSE(first->AddBusinessInfo("k", "again"));
              EXPECT_FALSE(first->AddBusinessInfo("", "v"));
              std::vector<std::string> called;
              first->SetCrashCallback(
                  [&](const CrashDescInfo& d) { called.push_back("1" + d.crashModule); });
              second->SetCrashCallback(
                  [&](const CrashDescInfo& d) { called.push_back("2" + d.crashModule); });
              silent->SetCrashCallback([&](const CrashDescInfo&) { called.push_back("silent"); });

              auto capture = LinuxCrashCapture::GetInstance();
              auto sdk = CrashSDK::GetInstance();
              EXPECT_TRUE(first->Install());
              EXPECT_TRUE(first->Install());
              EXPECT_TRUE(second->Install());
              EXPECT_TRUE(silent->Install());
              EXPECT_TRUE(capture->installed());
              const auto modules = sdk->GetFilterModules();
              EXPECT_EQ(std::count(modules.begin(), modules.end(), "A"), 1);
              const bool first_leads = std::less<CrashSDKProxy*>()(first.get(), second.get());
              EXPECT_EQ(sdk->GetBusinessInfo()["k"], first_leads ? "first" : "second");

              auto file = std::make_shared<CrashFileDescriptor>(dir.path());
              file->MakeFileName(1669978728, sdk.get());
              std::string module = "B";
              CrashStackInfo stack;
              sdk->OnCrash(module, kCrashTypeSignal, kCaptureSuccess, stack, file);
              EXPECT_EQ(called, std::vector<std::string>{"2B"});
              module = "";
              sdk->OnCrash(module, kCrashTypeSignal, kCaptureSuccess, stack, file);
              EXPECT_EQ(called.size(), 1u);

              first->Uninstall();
              EXPECT_TRUE(capture->installed());
              second->Uninstall();
              silent->Uninstall();
              EXPECT_FALSE(capture->installed());
            }),
            0);
}

// A SIGTRAP from the test's own code; the previous action lets the process go on.
std::atomic<int> g_previous_calls{0};
void PreviousWithInfo(int, siginfo_t*, void*) { ++g_previous_calls; }
void PreviousPlain(int) { ++g_previous_calls; }

TEST(CrashSdkTest, SignalChainsOnlyToAPreviousInfoHandlerAndRecordsOnlyFilteredStacks) {
  struct Case {
    const char* name;
    bool filtered;    // the stack passes through a filter module
    bool info_style;  // the previous action takes siginfo
  } cases[] = {{"filtered, info handler", true, true},
               {"filtered, plain handler", true, false},
               {"outside every module", false, true}};
  for (const Case& c : cases) {
    logtest::ScopedTempDir dir;
    EXPECT_EQ(RunInChild([&] {
                struct sigaction previous {};
                if (c.info_style) {
                  previous.sa_sigaction = &PreviousWithInfo;
                  previous.sa_flags = SA_SIGINFO;
                } else {
                  previous.sa_handler = &PreviousPlain;
                }
                sigaction(SIGTRAP, &previous, nullptr);
                auto factory = CreateCrashSDKProxy(Config(dir.path()), Info());
                auto proxy = c.filtered ? factory : std::make_shared<CrashSDKProxy>();
                proxy->AddFilterModule("libnothing_here");
                ASSERT_TRUE(proxy->Install());
                raise(SIGTRAP);
                EXPECT_EQ(g_previous_calls, c.info_style ? 1 : 0);
                struct sigaction now {};
                sigaction(SIGTRAP, nullptr, &now);
                EXPECT_EQ(now.sa_handler, SIG_DFL);  // every signal is back to its default
                EXPECT_EQ(FilesStartingWith(dir.path(), kRawPrefix).size(), c.filtered ? 1u : 0u);
                // One crash per process: a recorded one keeps the flag, an unrecorded one clears
                // it.
                EXPECT_EQ(LinuxCrashCapture::MarkCrashHappened(), !c.filtered);
              }),
              0)
        << c.name;
  }
}

__attribute__((noinline)) void ThrowUncaught() { throw std::runtime_error("boom"); }

void ExitQuietly() { _exit(3); }

TEST(CrashSdkTest, UncaughtExceptionBecomesAReportOfTypeTwoAtTheNextStart) {
  logtest::ScopedTempDir dir;
  const int status = RunInChild([&] {
    std::set_terminate(&ExitQuietly);
    auto proxy = CreateCrashSDKProxy(Config(dir.path()), Info());
    proxy->Install();
    // Not through the test body, whose runner would catch it.
    [&]() noexcept { ThrowUncaught(); }();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the previous terminate handler ran
  ASSERT_EQ(FilesStartingWith(dir.path(), kRawPrefix).size(), 1u);

  EXPECT_EQ(RunInChild([&] {
              CreateCrashSDKProxy(Config(dir.path()), Info());
              const CrashDescInfo& last = CrashSDK::GetInstance()->GetLastCrashDescInfo();
              EXPECT_EQ(last.crashType, kCrashTypeException);
              EXPECT_EQ(last.captureResult, kCaptureSuccess);
              EXPECT_EQ(last.crashModule, FrameworkImageName());
              EXPECT_EQ(last.appFirstIndex, last.moduleFirstIndex);
              EXPECT_EQ(last.stackId, ComputeStackId(CrashStackInfo{
                                          last.appFirstIndex, last.moduleFirstIndex, last.stackDeep,
                                          last.crashTag, last.crashMsg, ""}));
              const std::string report = logtest::ReadFile(last.crashFilePath);
              EXPECT_NE(report.find("Application Specific Information:\n*** Terminating app due "
                                    "to uncaught exception 'std::runtime_error', reason: "
                                    "'boom'\n\nLast Exception Backtrace:\n"),
                        std::string::npos);
              EXPECT_NE(report.find("EXC_CRASH (SIGABRT)"), std::string::npos);
            }),
            0);
  EXPECT_TRUE(FilesStartingWith(dir.path(), kRawPrefix).empty());
  EXPECT_TRUE(FilesStartingWith(dir.path(), ".crash_desc_info").empty());
}

TEST(CrashSdkTest, AllocationFailureRecordsAndRestoresThePreviousHandler) {
  logtest::ScopedTempDir dir;
  EXPECT_EQ(RunInChild([&] {
              auto proxy = CreateCrashSDKProxy(Config(dir.path()), Info());
              proxy->Install();
              // The sanitizer's allocator never calls the new handler: call it as the allocator
              // would.
              std::get_new_handler()();
              EXPECT_EQ(std::get_new_handler(), nullptr);
              const auto raw = FilesStartingWith(dir.path(), kRawPrefix);
              ASSERT_EQ(raw.size(), 1u);
              EXPECT_NE(logtest::ReadFile(dir.path() + "/" + raw[0]).find("\ntype 1\n"),
                        std::string::npos);
            }),
            0);
}

// Never set: the busy threads spin until the process ends. The loop uses the atomic builtins,
// which stay inline in an unoptimised build (std::atomic's operations are calls there, and a
// thread stopped in one would not be stopped in the loop).
bool g_spin_stop = false;

// Nor does a fuzzing build's coverage hook run in it: a thread stopped in the hook has no frame
// of its own, and its stack would seem to start at the loop's caller.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
__attribute__((noinline)) void BusyLoop(int* ready) {
  __atomic_fetch_add(ready, 1, __ATOMIC_RELEASE);
  volatile uint64_t turns = 0;
  while (!__atomic_load_n(&g_spin_stop, __ATOMIC_RELAXED)) turns = turns + 1;
}

// The busy threads' body: the loop's caller, which the walk must reach. The store after the
// call keeps the call from becoming a jump, so the loop returns here.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
__attribute__((noinline)) void BusyThreadBody(int* ready) {
  BusyLoop(ready);
  __atomic_fetch_sub(ready, 1, __ATOMIC_RELEASE);
}

__attribute__((noinline)) void FaultHere() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// The wait status of `pid`, or -1 after `limit` (the child is then killed).
int WaitBounded(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// A process with more busy threads than cores crashes, again and again: every record lists
// every thread with its own stack (the busy ones stopped in their loop), the report built
// from it prints them, and the crash never hangs.
TEST(CrashSdkTest, ACrashUnderLoadRecordsTheStackOfEveryThread) {
  constexpr int kRuns = 20;
  const int busy = std::max(4, 2 * static_cast<int>(std::thread::hardware_concurrency()));
  const uintptr_t loop_start = reinterpret_cast<uintptr_t>(&BusyLoop);
  const uintptr_t body_start = reinterpret_cast<uintptr_t>(&BusyThreadBody);
  for (int run = 0; run < kRuns; ++run) {
    logtest::ScopedTempDir dir;
    const pid_t pid = fork();
    if (pid == 0) {
      signal(SIGSEGV, SIG_DFL);  // nothing to chain to: the process ends by the signal
      auto proxy = CreateCrashSDKProxy(Config(dir.path()), Info());
      if (!proxy->Install()) _exit(2);
      int ready = 0;
      for (int i = 0; i < busy; ++i) {
        std::thread([&ready, i] {
          pthread_setname_np(pthread_self(), ("busy-" + std::to_string(i)).c_str());
          BusyThreadBody(&ready);
        }).detach();
      }
      while (__atomic_load_n(&ready, __ATOMIC_ACQUIRE) < busy) sched_yield();
      FaultHere();
      _exit(3);
    }
    const int status = WaitBounded(pid, std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "run " << run << ": the crash hung";
    ASSERT_TRUE(WIFSIGNALED(status)) << "run " << run << ": " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const auto raw = FilesStartingWith(dir.path(), kRawPrefix);
    ASSERT_EQ(raw.size(), 1u) << "run " << run;
    RawCrashRecord record;
    ASSERT_TRUE(ParseRawCrashRecord(logtest::ReadFile(dir.path() + "/" + raw[0]), &record));
    int crashed = 0, busy_seen = 0;
    for (const RawThread& thread : record.threads) {
      if (thread.crashed) {
        ++crashed;
        EXPECT_TRUE(thread.frames.empty());  // its stack is the record's own frames
        continue;
      }
      ASSERT_FALSE(thread.frames.empty()) << "run " << run << ", thread " << thread.name;
      if (thread.name.rfind("busy-", 0) != 0) continue;
      ++busy_seen;
      // Stopped in the loop; the kit keeps frame pointers in every build (the release build
      // too), so the walk reaches the loop's caller and beyond.
      EXPECT_GE(thread.frames[0], loop_start) << "run " << run;
      EXPECT_LT(thread.frames[0], loop_start + 2048) << "run " << run;
      ASSERT_GE(thread.frames.size(), 3u) << "run " << run << ", thread " << thread.name;
      EXPECT_GT(thread.frames[1], body_start) << "run " << run;  // a return address in the body
      EXPECT_LT(thread.frames[1], body_start + 2048) << "run " << run;
    }
    EXPECT_EQ(crashed, 1);
    EXPECT_EQ(busy_seen, busy);

    // The next start's report prints every thread's frames.
    const pid_t restart = fork();
    if (restart == 0) {
      CreateCrashSDKProxy(Config(dir.path()), Info());
      const std::string report =
          logtest::ReadFile(CrashSDK::GetInstance()->GetLastCrashDescInfo().crashFilePath);
      const bool complete =
          report.find("Thread 1:\n") != std::string::npos &&
          report.find("Fail to get information about thread") == std::string::npos &&
          report.find("name:  busy-0\n") != std::string::npos;
      _exit(complete ? 0 : 1);
    }
    const int restarted = WaitBounded(restart, std::chrono::seconds(30));
    ASSERT_TRUE(WIFEXITED(restarted) && WEXITSTATUS(restarted) == 0) << "run " << run;
  }
}

// An install from a second thread, after an uninstall, does not hand that thread the signal
// stack the first one still has.
TEST(CrashSdkTest, TheSpareSignalStackServesOneThread) {
  logtest::ScopedTempDir dir;
  EXPECT_EQ(RunInChild([&] {
              auto proxy = CreateCrashSDKProxy(Config(dir.path()), Info());
              stack_t first{}, second{};
              std::promise<void> installed, end;
              std::thread stays([&] {
                proxy->Install();
                sigaltstack(nullptr, &first);
                proxy->Uninstall();
                installed.set_value();
                end.get_future().wait();
              });
              installed.get_future().wait();
              std::thread([&] {
                proxy->Install();
                sigaltstack(nullptr, &second);
              }).join();
              end.set_value();
              stays.join();
              EXPECT_FALSE(first.ss_flags & SS_DISABLE);
              EXPECT_TRUE((second.ss_flags & SS_DISABLE) || second.ss_sp != first.ss_sp);
            }),
            0);
}

// Crashes of two processes in the same second: the later report waits until the earlier one is
// gone (uploaded), rather than overwrite it.
TEST(CrashSdkTest, ARecordWaitsWhileAReportOfItsNameIsStored) {
  logtest::ScopedTempDir dir;
  for (const char* crash : {"first", "second"}) {
    std::ofstream(dir.path() + "/" + kRawPrefix + crash + "_1669978728")
        << "morvo_raw_crash 1\ntype 2\ntime 1669978728\nmodule m\nexception_name " << crash
        << "\nthread 1 1 main\nmaps\n";
  }
  std::set<std::string> reported;
  for (size_t left : {1u, 0u}) {
    EXPECT_EQ(RunInChild([&] { CreateCrashSDKProxy(Config(dir.path()), Info()); }), 0);
    EXPECT_EQ(FilesStartingWith(dir.path(), kRawPrefix).size(), left);
    const auto reports = FilesStartingWith(dir.path(), "morvo-live-sdk_");
    ASSERT_EQ(reports.size(), 1u);
    const std::string path = dir.path() + "/" + reports[0];
    const std::string report = logtest::ReadFile(path);
    for (const char* crash : {"first", "second"}) {
      if (report.find(std::string("exception '") + crash + "'") != std::string::npos) {
        reported.insert(crash);
      }
    }
    unlink(path.c_str());  // as an upload answered 200 does
  }
  EXPECT_EQ(reported.size(), 2u);
}

// Scenarios of the case below: `host` runs first as the host's own set-up, `crash` after the
// capture was installed.
void FaultingHandler(int, siginfo_t*, void*) { FaultHere(); }
void FaultingAbortHandler() {
  struct sigaction faulting {};
  faulting.sa_sigaction = &FaultingHandler;
  faulting.sa_flags = SA_SIGINFO;
  sigaction(SIGABRT, &faulting, nullptr);
}
void AbortNow(const std::string&) { abort(); }
void FaultAfterAllocationFailure(const std::string&) {
  std::get_new_handler()();  // as the allocator calls it
  FaultHere();
}
// Nothing to chain to (a sanitizer's handler would end the process its own way).
void DefaultSegv() { signal(SIGSEGV, SIG_DFL); }
void AbortOnASecondThreadDuringTheRecord(const std::string& dir) {
  std::thread([dir] {
    while (FilesStartingWith(dir, kRawPrefix).empty()) sched_yield();
    abort();
  }).detach();
  FaultHere();
}
void ThrowingNewHandler() { throw std::bad_alloc(); }
void InstallThrowingNewHandler() { std::set_new_handler(&ThrowingNewHandler); }
void FaultAfterTheNewHandlerThrew(const std::string&) {
  try {
    std::get_new_handler()();
  } catch (const std::bad_alloc&) {
  }
  if (std::get_new_handler() != &ThrowingNewHandler) _exit(4);
  FaultHere();
}
void QuietTerminate() { abort(); }
void InstallQuietTerminate() { std::set_terminate(&QuietTerminate); }
void TerminateOnAThreadOutsideTheKit(const std::string&) {
  pthread_t thread;
  pthread_create(&thread, nullptr, reinterpret_cast<void* (*)(void*)>(&std::terminate), nullptr);
  pthread_join(thread, nullptr);
}

// After the crash of the process was claimed, a later signal (a second crash, a fault in the
// handler the crash is handed on to) still ends the process, without cutting short the record
// being written; and an end that is no crash of the kit leaves no record.
TEST(CrashSdkTest, SignalsAfterTheClaimedCrashEndTheProcess) {
  struct Case {
    const char* name;
    void (*host)();
    void (*crash)(const std::string& dir);
    int end_signal;   // 0: any
    int record_type;  // -1: no record
    int record_signal;
  } cases[] = {
      {"the host's earlier handler faults", &FaultingAbortHandler, &AbortNow, SIGSEGV,
       kCrashTypeSignal, SIGABRT},
      {"a fault after a survived allocation failure", nullptr, &FaultAfterAllocationFailure,
       SIGSEGV, kCrashTypeNewError, SIGABRT},
      {"abort on a second thread during the record", &DefaultSegv,
       &AbortOnASecondThreadDuringTheRecord, 0, kCrashTypeSignal, SIGSEGV},
      {"a fault after the previous new handler threw", &InstallThrowingNewHandler,
       &FaultAfterTheNewHandlerThrew, SIGSEGV, kCrashTypeNewError, SIGABRT},
      {"terminate outside every module", &InstallQuietTerminate, &TerminateOnAThreadOutsideTheKit,
       SIGABRT, -1, 0},
  };
  for (const Case& c : cases) {
    logtest::ScopedTempDir dir;
    const pid_t pid = fork();
    if (pid == 0) {
      if (c.host) c.host();
      auto proxy = CreateCrashSDKProxy(Config(dir.path()), Info());
      if (!proxy->Install()) _exit(2);
      c.crash(dir.path());
      _exit(3);
    }
    const int status = WaitBounded(pid, std::chrono::seconds(20));
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status)) << c.name << ": " << status;
    if (status == -1 || !WIFSIGNALED(status)) continue;
    if (c.end_signal != 0) {
      EXPECT_EQ(WTERMSIG(status), c.end_signal) << c.name;
    }
    const auto raw = FilesStartingWith(dir.path(), kRawPrefix);
    EXPECT_EQ(raw.size(), c.record_type < 0 ? 0u : 1u) << c.name;
    if (raw.size() != 1) continue;
    RawCrashRecord record;
    EXPECT_TRUE(ParseRawCrashRecord(logtest::ReadFile(dir.path() + "/" + raw[0]), &record))
        << c.name;
    EXPECT_EQ(record.type, c.record_type) << c.name;
    EXPECT_EQ(record.signal, c.record_signal) << c.name;
  }
}

TEST(CrashSdkTest, UploadPolicyAtStart) {
  struct Case {
    int32_t max_upload;
    int reply;
    size_t uploaded;
    size_t left;  // of the three reports
  } cases[] = {{0, 200, 0, 3}, {-1, 200, 3, 0}, {2, 500, 2, 3}};
  for (const Case& c : cases) {
    logtest::ScopedTempDir dir;
    avcore::TestHttpServer server;
    server.SetReply(c.reply, "");
    for (int day = 1; day <= 3; ++day) {
      std::ofstream(dir.path() + "/a_b_c_d_2020010" + std::to_string(day) + "120000_0_x.crash")
          << "report";
    }
    std::ofstream(dir.path() + "/notes.txt") << "not a report";
    setenv(kCrashUploadUrlVariable, server.Url().c_str(), 1);
    server.WaitUntilIdle();
    EXPECT_EQ(
        RunInChild([&] {
          // The server runs in the parent: the child learns of answers from the log.
          std::atomic<size_t> answered{0};
          CrashLogger::SetSink([&answered](int, const char*, const char* text) {
            if (strstr(text, "upload success with result") || strstr(text, "upload error")) {
              ++answered;
            }
          });
          CreateCrashSDKProxy(Config(dir.path(), c.max_upload), Info());
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          auto done = [&] {
            return answered == c.uploaded &&
                   (c.reply != 200 || FilesStartingWith(dir.path(), "a_b_c_d_").size() == c.left);
          };
          while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }),
        0);
    unsetenv(kCrashUploadUrlVariable);
    EXPECT_EQ(server.requests().size(), c.uploaded) << c.max_upload;
    EXPECT_EQ(FilesStartingWith(dir.path(), "a_b_c_d_").size(), c.left) << c.max_upload;
    EXPECT_EQ(FilesStartingWith(dir.path(), "notes.txt").size(), 1u);
    if (c.max_upload == 2) {
      for (const auto& request : server.requests()) {
        EXPECT_EQ(request.body.find("20200101"), std::string::npos);  // the oldest waits
      }
    }
  }
}

}  // namespace
}  // namespace crash
}  // namespace avbase
