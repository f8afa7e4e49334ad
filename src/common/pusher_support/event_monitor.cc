#include "common/pusher_support/event_monitor.h"

#include <memory>
#include <mutex>

#include "common/pusher_support/string_map_json.h"
#include "core/ex_event_msg.h"
#include "core/micro_core.h"

namespace avcore {
namespace {

// Recursive: a handler may itself report on the reporting thread.
std::recursive_mutex& TargetLock() {
  static std::recursive_mutex lock;
  return lock;
}

MicroCoreHandler* g_target = nullptr;  // guarded by TargetLock()

}  // namespace

std::string BoundedReportText(const std::string& text) {
  if (text.size() <= kMaxReportTextBytes) return text;
  size_t end = kMaxReportTextBytes;
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...(cut, " + std::to_string(text.size()) + " bytes)";
}

void SetMicroCoreHandler(MicroCoreHandler* handler) {
  std::lock_guard<std::recursive_mutex> hold(TargetLock());
  g_target = handler;
}

void ClearMicroCoreHandler(MicroCoreHandler* handler) {
  std::lock_guard<std::recursive_mutex> hold(TargetLock());
  if (g_target == handler) g_target = nullptr;
}

void ReportEventMonitor(int32_t value, const std::string& name,
                        const std::map<std::string, std::string>& params) {
  // Held while sending: the engine's release cannot free the handler under a report.
  std::lock_guard<std::recursive_mutex> hold(TargetLock());
  if (!g_target) return;
  BuildEventMonitorMsg(g_target, value, name, params);
}

void BuildEventMonitorMsg(MicroCoreHandler* handler, int32_t value, const std::string& name,
                          const std::map<std::string, std::string>& params) {
  if (!handler) return;
  auto msg =
      std::make_shared<ExEventMsg>(kEventMonitorId, 0, 0, 0, 0, 0, 0, std::string(), std::string());
  msg->value6 = value;
  msg->text1 = name;
  msg->text2 = StringMapToJson(params);
  handler->SendExternMsg(msg);
}

void ReportBizUsed(MicroCoreHandler* handler, int32_t biz_id, const std::string& biz_info) {
  BuildEventMonitorMsg(handler, 1, "bizUsed",
                       {{"bizId", std::to_string(biz_id)}, {"bizInfo", biz_info}});
}

}  // namespace avcore
