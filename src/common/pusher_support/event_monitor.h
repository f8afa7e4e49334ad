// Event-monitor reports: a named event with text parameters, turned into one JSON object and
// delivered to the engine's micro core as an extended event message (id 0xf003090d) from
// any component that knows nothing of the engine. While no engine has set itself as the
// target, a report does nothing.
//
// The target is guarded and held while a report is sent, so an engine that clears it on
// release waits for a report in flight. The handler's SendExternMsg must therefore not block
// on a thread that may be clearing the target.
#ifndef COMMON_PUSHER_SUPPORT_EVENT_MONITOR_H_
#define COMMON_PUSHER_SUPPORT_EVENT_MONITOR_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace avcore {

class MicroCoreHandler;

constexpr uint32_t kEventMonitorId = 0xf003090d;

// The most bytes of one text that a report carries: a report is sent as one request, and a
// document or log it quotes can be megabytes.
constexpr size_t kMaxReportTextBytes = 4096;
// `text` when it fits in kMaxReportTextBytes; else its start, cut there at a UTF-8 character
// boundary, followed by "...(cut, N bytes)" with the whole length.
std::string BoundedReportText(const std::string& text);

// Sets the process-wide report target (null clears it).
void SetMicroCoreHandler(MicroCoreHandler* handler);
// Clears the target only when it is still `handler`: an engine released after another one was
// made must not silence the newer engine.
void ClearMicroCoreHandler(MicroCoreHandler* handler);

void ReportEventMonitor(int32_t value, const std::string& name,
                        const std::map<std::string, std::string>& params);
void BuildEventMonitorMsg(MicroCoreHandler* handler, int32_t value, const std::string& name,
                          const std::map<std::string, std::string>& params);
// "bizUsed" with "bizId" (decimal) and "bizInfo".
void ReportBizUsed(MicroCoreHandler* handler, int32_t biz_id, const std::string& biz_info);

}  // namespace avcore

#endif  // COMMON_PUSHER_SUPPORT_EVENT_MONITOR_H_
