// Cost of one tagged line through the whole log-file chain (fan-out, serializer, file).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "logging/log_printf.h"
#include "logging/vyx_log_adapter.h"

namespace {

// The process id in the directory name keeps parallel runs apart. Setup and removal stay outside
// the timed loop, and the chain is shut down before its directory is deleted.
void BM_LogPrintfToFile(benchmark::State& state) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("morvo_log_bench_" + std::to_string(getpid())))
          .string();
  std::filesystem::create_directories(dir);
  VyxLogAdapter::GetInstance().Init(dir, 3, 10240);
  int i = 0;
  for (auto _ : state) {
    LogPrintf(rtc::kLogInfo, "Bench", __FILE__, __LINE__, "frame %d size %dx%d", ++i, 1280, 720);
  }
  VyxLogAdapter::GetInstance().Uninit();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogPrintfToFile);

// The same line without setting up the adapter, so the difference to BM_LogPrintfToFile shows what
// the file chain adds.
void BM_LogPrintfWithoutFile(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    LogPrintf(rtc::kLogInfo, "Bench", __FILE__, __LINE__, "frame %d size %dx%d", ++i, 1280, 720);
  }
}
BENCHMARK(BM_LogPrintfWithoutFile);

}  // namespace
