// The process-wide event reporter. Pushers, the interactive pusher, the engine proxy and the
// player hand it a group type and parameters; on its serial queue it adds the common
// parameters, the trace identifiers and the current push's description, and sends the result
// as the query string of one HTTP GET to the collection host. Failed requests are kept in
// memory and retried after later successes, at most twice each.
//
// The collection host is the setting MORVO_REPORT_URL ("https://host[:port]"); without it
// nothing is sent and nothing fails. Reports never return errors to their callers.
//
// Threads: callers report from any thread; building and sending run on the queue
// "rer.izezari.zodezezaviv.uzuzev". The pusher is read there under the pusher lock, so once
// setLivePusher/clearLivePusher returns the old pusher is no longer read. The destructor
// stops the queue (reports still queued are dropped) and the hardware timer.
#ifndef REPORT_QIV_LIVE_EVENT_REPORT_UTIL_H_
#define REPORT_QIV_LIVE_EVENT_REPORT_UTIL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "report/event_report_pusher.h"

namespace rtc {
class TaskQueue;
}

// Group types of commitMonitorWithGroupType.
enum QivLiveEventGroupType : int64_t {
  kQivLiveEventGroupNone = 0,
  kQivLiveEventGroupAction = 1,
  kQivLiveEventGroupEvent = 2,
  kQivLiveEventGroupError = 3,
  kQivLiveEventGroupQivRtc = 4,
  kQivLiveEventGroupBiz = 5,
};

// The log store of the collection service and the request path around it.
constexpr char kReportLogStore[] = "live_pusher";
// Reports waiting in the queue beyond this are dropped: a dead collection host must not let
// the queue grow without bound.
constexpr size_t kMaxQueuedReports = 256;
// Period of the hardware event.
constexpr uint32_t kHardwareEventPeriodMs = 10000;

class QivLiveEventReportUtil {
 public:
  using Params = std::map<std::string, std::string>;

  // The reporter of the process, on the host of MORVO_REPORT_URL.
  static QivLiveEventReportUtil& sharedInstance();

  // A reporter on `report_host` (empty: quiet).
  explicit QivLiveEventReportUtil(const std::string& report_host);
  ~QivLiveEventReportUtil();

  QivLiveEventReportUtil(const QivLiveEventReportUtil&) = delete;
  QivLiveEventReportUtil& operator=(const QivLiveEventReportUtil&) = delete;

  // The pusher the reports describe (not owned); null forgets it.
  void setLivePusher(EventReportPusher* pusher);
  // Forgets `pusher` if it is the current one (a newer pusher stays).
  void clearLivePusher(EventReportPusher* pusher);
  // 1: "interactive", any other: "basic".
  void setLivePusherMode(int32_t mode);
  void setPushId(const std::string& push_id);
  void setBeautyStatus(bool open);
  void setBeautyLevel(bool advance);

  // Adds "topic" (the group's name; none for a type outside 0 to 5) and reports.
  void commitMonitorWithGroupType(int64_t group_type, const Params& params);
  // Reports with "eventId" and "topic".
  void sendEvent(int64_t event_id, const std::string& topic, const Params& params);

  // The periodic hardware event ("cpu", "mem", "ele", "value" = "hardwareInfo", group 2),
  // at once and then every kHardwareEventPeriodMs until stopped.
  void cyclistHarewareInfoEvent();
  void stopHarewareInfoEvent();
  void sendCyclistEvent();

  // The steps of a report, on the queue.
  Params parseParam(const Params& params);
  Params addPushLiveKey();
  void sendLog(const Params& params);
  void GET(const std::string& url);
  void addRequestToCache(const std::string& url);
  void checkCacheRequestWithSuccessUrl(const std::string& url);

  // Test controls: the failure count kept for each failed URL, and a wait until the queue
  // has run everything posted so far.
  std::map<std::string, int> CachedRequestsForTesting();
  void WaitIdleForTesting();

 private:
  void Post(bool counted, std::function<void()> task);
  void RunRequest(const std::string& url);
  // The registered pusher's state, or that of no pusher.
  ReportedPushState PushState();
  Params PushLiveKeys(const ReportedPushState& state);
  void TimerAction(uint64_t generation);

  const std::string report_host_;
  std::mutex pusher_mutex_;
  EventReportPusher* livePusher_ = nullptr;
  std::mutex state_mutex_;  // the fields below
  std::string pushId_;
  bool isBeautyOpen_ = false;
  bool isBeautyAdvance_ = false;
  std::string liveMode_ = "basic";
  std::recursive_mutex request_mutex_;  // requestingArray_ and cacheRequestsDic_
  std::vector<std::string> requestingArray_;
  std::map<std::string, int> cacheRequestsDic_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> timer_generation_{0};  // a new value stops the running timer
  std::atomic<bool> isStopedCyclistEvent_{true};
  // Last: destroyed first, while everything its tasks use is still there.
  std::unique_ptr<rtc::TaskQueue> workQueue_;
};

#endif  // REPORT_QIV_LIVE_EVENT_REPORT_UTIL_H_
