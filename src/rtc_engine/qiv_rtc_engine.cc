/*
 * Routes the engine's static operations to a replaceable class object, and holds the relay
 * destination list and the log entry. Each static call looks up its target anew through
 * EngineClass(), so an installed class takes effect from the next call and null brings the
 * placeholder back. Relay destinations are guarded by the configuration's own mutex.
 */
#include "rtc_engine/qiv_rtc_engine.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "logging/log_printf.h"

namespace {

std::atomic<QivRtcEngineClass*> g_test_class{nullptr};

QivRtcEngineClass& EngineClass() {
  // Acquire pairs with the release store in SetEngineClassForTesting, so a thread that sees the
  // pointer also sees the object set up before it. The object must outlive every call that may
  // have loaded it.
  QivRtcEngineClass* installed = g_test_class.load(std::memory_order_acquire);
  return installed ? *installed : QivRtcEngineImplSimu::engineClass();
}

}  // namespace

QivRtcEngineClass& QivRtcEngineImplSimu::engineClass() {
  static QivRtcEngineClass placeholder;
  return placeholder;
}

std::shared_ptr<QivRtcEngine> QivRtcEngine::sharedInstance(QivRtcEngineDelegate* delegate,
                                                           const std::string& extras) {
  return EngineClass().sharedInstance(delegate, extras);
}
void QivRtcEngine::destroy() { EngineClass().destroy(); }
std::string QivRtcEngine::getSdkVersion() { return EngineClass().getSdkVersion(); }
int32_t QivRtcEngine::setLogDirPath(const std::string& path) {
  return EngineClass().setLogDirPath(path);
}
void QivRtcEngine::setH5CompatibleMode(bool enable) { EngineClass().setH5CompatibleMode(enable); }
bool QivRtcEngine::getH5CompatibleMode() { return EngineClass().getH5CompatibleMode(); }
void QivRtcEngine::uploadLog() { EngineClass().uploadLog(); }
std::string QivRtcEngine::getErrorDescription(int64_t code) {
  return EngineClass().getErrorDescription(code);
}
void QivRtcEngine::SetEngineClassForTesting(QivRtcEngineClass* engine_class) {
  g_test_class.store(engine_class, std::memory_order_release);
}

void QivRtcChannelRelayConfiguration::addDestChannelInfoWithChannelId(
    const std::string& channel_id, const QivRtcAuthInfo& auth_info) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding a channel id again replaces its earlier auth info.
  dest_channel_infos_[channel_id] = auth_info;
}

void QivRtcChannelRelayConfiguration::removeDestChannelInfo(const std::string& channel_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  dest_channel_infos_.erase(channel_id);
}

void QivRtcChannelRelayConfiguration::removeAllDestChannelInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  dest_channel_infos_.clear();
}

std::map<std::string, QivRtcAuthInfo> QivRtcChannelRelayConfiguration::destChannelInfos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made under the lock, so callers can iterate it while other threads change the
  // list.
  return dest_channel_infos_;
}

void QivRtcLog::log(uint64_t /*level*/, const char* file, const char* /*func*/, int32_t /*line*/,
                    const char* /*tag*/, const char* format, ...) {
  if (!format) return;
  char message[2048];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 2047 characters plus the terminator.
  vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  std::string name = file ? file : "";
  // "a/b.cc" becomes "b.cc"; a name without a slash stays whole, and a null file leaves nothing
  // before the colon.
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  LogPrintf(rtc::kLogInfo, "QivRtcLog", "QivRtcLog", __LINE__, "%s:%s", name.c_str(), message);
}
