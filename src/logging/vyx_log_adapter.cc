#include "logging/vyx_log_adapter.h"

#include "common/rtcore/rtc_base/logging.h"
#include "logging/clean_old_log_files.h"
#include "logging/log_adapter_impl.h"
#include "logging/log_printf.h"

VyxLogAdapter::VyxLogAdapter() = default;
VyxLogAdapter::~VyxLogAdapter() = default;

VyxLogAdapter& VyxLogAdapter::GetInstance() {
  // Never destroyed: threads may still log while the process exits.
  static VyxLogAdapter* adapter = new VyxLogAdapter();
  return *adapter;
}

bool VyxLogAdapter::Init(const std::string& directory, int32_t level, uint64_t max_part_size_kb) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_) {
    RTC_LOG(kLogInfo) << "VyxLogAdapter has inited.";
    return true;
  }
  // An empty directory stays empty, which selects the caches directory: as "/" it would be
  // the root directory, which a privileged process could write to.
  std::string dir = directory;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  if (!dir.empty()) {
    CleanOldLogFiles(dir + LogAdapter::LogTypeDirectory(kLogFileSinkId) + "/", kLogFileKeepDays, "",
                     "");
  }
  auto impl = std::make_unique<LogAdapter::LogAdapterImpl>();
  if (impl->Init(kLogFileSinkId, dir, "", level, max_part_size_kb) != LogAdapter::kAdapterOk) {
    return false;
  }
  impl_ = std::move(impl);
  return true;
}

void VyxLogAdapter::SetLogLevel(int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_) impl_->SetLevel(level);
}

void VyxLogAdapter::SetConsoleLevel(bool enabled, int32_t level) {
  rtc::LogLine::SetStderrThreshold(enabled ? static_cast<rtc::Severity>(level) : rtc::kLogNone);
}

void VyxLogAdapter::Uninit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!impl_) return;
  impl_->Uninit();
  impl_.reset();
}
