/*
 * Builds reports from callers' parameters and sends each as a GET from one serial queue. A report
 * passes from Post to parseParam, sendLog, GET and RunRequest; a failed URL then goes to
 * addRequestToCache, and a success lets checkCacheRequestWithSuccessUrl start one waiting retry.
 * The pusher pointer, the push settings and the request lists each have their own mutex, since
 * callers change them while the queue reads. The hardware timer runs on the same queue and feeds
 * its figures in like any caller.
 */
#include "report/qiv_live_event_report_util.h"

#include <algorithm>
#include <cstdlib>

#include "common/pusher_support/event_monitor.h"
#include "common/pusher_support/http_request.h"
#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/stream_url.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "common/rtcore/rtc_base/thread_checker.h"
#include "report/qiv_live_event_report_common_params.h"
#include "report/report_query.h"

namespace {

// Ends the URL of a retry, so a second failure finds the same cache key instead of adding another
// mark.
constexpr char kCacheMark[] = "cache=true";

// The table is indexed by QivLiveEventGroupType, so its order must follow the enum. For -1 or 6
// the result is null and a "topic" given by the caller stays.
const char* TopicOf(int64_t group_type) {
  static const char* const kTopics[] = {"none", "action", "event", "error", "qivrtc", "biz"};
  return group_type >= 0 && group_type <= 5 ? kTopics[group_type] : nullptr;
}

std::string WithoutTrailingSlashes(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

}  // namespace

QivLiveEventReportUtil& QivLiveEventReportUtil::sharedInstance() {
  static QivLiveEventReportUtil reporter([] {
    const char* host = getenv("MORVO_REPORT_URL");
    // A std::string must not be built from the null that getenv gives for an unset variable.
    return std::string(host ? host : "");
  }());
  return reporter;
}

QivLiveEventReportUtil::QivLiveEventReportUtil(const std::string& report_host)
    : report_host_(WithoutTrailingSlashes(report_host)),
      workQueue_(std::make_unique<rtc::TaskQueue>("rer.izezari.zodezezaviv.uzuzev")) {
  // Reports on the queue read the common parameters. Made before this reporter is complete,
  // they are destroyed at exit after it has joined its queue, not under a running report.
  QivLiveEventReportCommonParams::shared();
}

QivLiveEventReportUtil::~QivLiveEventReportUtil() {
  stopHarewareInfoEvent();
  // Queued reports are dropped instead of sent; the queue, the last member, is destroyed
  // first and waits for a request that is running.
  stopping_ = true;
}

void QivLiveEventReportUtil::setLivePusher(EventReportPusher* pusher) {
  std::lock_guard<std::mutex> hold(pusher_mutex_);
  livePusher_ = pusher;
}

void QivLiveEventReportUtil::clearLivePusher(EventReportPusher* pusher) {
  std::lock_guard<std::mutex> hold(pusher_mutex_);
  if (livePusher_ == pusher) livePusher_ = nullptr;
}

void QivLiveEventReportUtil::setLivePusherMode(int32_t mode) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  liveMode_ = mode == 1 ? "interactive" : "basic";
}

// Settings are read when a report is built, so a change also reaches reports already waiting in
// the queue.
void QivLiveEventReportUtil::setPushId(const std::string& push_id) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  pushId_ = push_id;
}

void QivLiveEventReportUtil::setBeautyStatus(bool open) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  isBeautyOpen_ = open;
}

void QivLiveEventReportUtil::setBeautyLevel(bool advance) {
  std::lock_guard<std::mutex> hold(state_mutex_);
  isBeautyAdvance_ = advance;
}

// Only callers' reports are counted. Requests and timer steps pass the limit, because GET has
// already listed its URL as in flight and a dropped task would leave it there.
void QivLiveEventReportUtil::Post(bool counted, std::function<void()> task) {
  if (stopping_) return;
  // fetch_add returns the earlier count: at 255 the report becomes the 256th, at 256 it is refused
  // and the count taken back.
  if (counted && queued_.fetch_add(1) >= kMaxQueuedReports) {
    --queued_;
    return;
  }
  workQueue_->PostTask([this, counted, task = std::move(task)] {
    if (counted) --queued_;
    // Checked again because stopping_ may have been set while the task waited.
    if (!stopping_) task();
  });
}

void QivLiveEventReportUtil::commitMonitorWithGroupType(int64_t group_type, const Params& params) {
  Params report = params;
  if (const char* topic = TopicOf(group_type)) report["topic"] = topic;
  Post(true, [this, report] { sendLog(parseParam(report)); });
}

void QivLiveEventReportUtil::sendEvent(int64_t event_id, const std::string& topic,
                                       const Params& params) {
  Params report = params;
  report["eventId"] = std::to_string(event_id);
  report["topic"] = topic;
  Post(true, [this, report] { sendLog(parseParam(report)); });
}

// Later steps win: common parameters replace the caller's, and the push description replaces both.
// Empty texts go last, so an empty common value also removes the caller's.
QivLiveEventReportUtil::Params QivLiveEventReportUtil::parseParam(const Params& params) {
  Params result = params;
  for (const auto& [key, value] : QivLiveEventReportCommonParams::shared().getCommonParamsDic()) {
    result[key] = value;
  }
  // One snapshot serves all the keys below, so they describe the same pusher at the same moment.
  const ReportedPushState state = PushState();
  if (state.has_config && !state.business_trace_id.empty()) {
    result["extra"] = state.business_trace_id;
  }
  if (!state.trace_id.empty()) result["traceid"] = state.trace_id;
  for (const auto& [key, value] : PushLiveKeys(state)) result[key] = value;
  for (auto it = result.begin(); it != result.end();) {
    it = it->first.empty() || it->second.empty() ? result.erase(it) : std::next(it);
  }
  // A report is one request: a quoted document or log is carried only in part.
  for (auto& entry : result) entry.second = avcore::BoundedReportText(entry.second);
  return result;
}

// The pusher is called with the lock held, so GetReportedPushState must not call setLivePusher or
// clearLivePusher: the mutex is not recursive.
ReportedPushState QivLiveEventReportUtil::PushState() {
  std::lock_guard<std::mutex> hold(pusher_mutex_);
  return livePusher_ ? livePusher_->GetReportedPushState() : ReportedPushState();
}

QivLiveEventReportUtil::Params QivLiveEventReportUtil::addPushLiveKey() {
  return PushLiveKeys(PushState());
}

QivLiveEventReportUtil::Params QivLiveEventReportUtil::PushLiveKeys(
    const ReportedPushState& state) {
  Params keys;
  if (!state.push_url.empty()) {
    // As the kit's log shows it: the stream key and any token or signature masked.
    keys["pushurl"] = rtc::LoggableUrl(state.push_url);
    keys["pushprotocol"] = rtc::IsLumoUrl(state.push_url) ? "vyx" : "rtmp";
  }
  // Flags are written as "false" rather than left empty, which parseParam would remove.
  auto flag = [](bool value) { return value ? "true" : "false"; };
  keys["isPush"] = flag(state.pushing);
  keys["extern"] = flag(state.has_config && state.extern_main_stream);
  keys["audioonly"] = flag(state.has_config && state.audio_only);
  keys["videoonly"] = flag(state.has_config && state.video_only);
  std::lock_guard<std::mutex> hold(state_mutex_);
  if (!pushId_.empty()) keys["pushid"] = pushId_;
  // The level counts only while beauty is open: closed with advance set still gives "Off".
  keys["openbeauty"] = !isBeautyOpen_ ? "Off" : isBeautyAdvance_ ? "Advance" : "Basic";
  keys["liveMode"] = liveMode_;
  return keys;
}

void QivLiveEventReportUtil::sendLog(const Params& params) {
  RTC_DCHECK_RUN_ON(workQueue_.get());
  if (report_host_.empty()) return;
  GET(report_host_ + "/logstores/" + kReportLogStore + "/track?APIVersion=0.6.0&" +
      BuildQueryString(params));
}

// The URL is listed before its task is posted, so a success arriving in between does not start it
// twice. The mutex is recursive because checkCacheRequestWithSuccessUrl calls this while holding
// it.
void QivLiveEventReportUtil::GET(const std::string& url) {
  std::lock_guard<std::recursive_mutex> hold(request_mutex_);
  requestingArray_.push_back(url);
  Post(false, [this, url] { RunRequest(url); });
}

void QivLiveEventReportUtil::RunRequest(const std::string& url) {
  RTC_DCHECK_RUN_ON(workQueue_.get());
  const avcore::HttpResult result = avcore::HttpRequestSync(url, avcore::kHttpMethodGet, {}, "");
  // One lock hold from leaving the in-flight list to the cache update, so that nobody sees
  // the request neither in flight nor cached.
  std::lock_guard<std::recursive_mutex> hold(request_mutex_);
  // Erases one entry only, since equal URLs may be in flight together.
  const auto it = std::find(requestingArray_.begin(), requestingArray_.end(), url);
  if (it != requestingArray_.end()) requestingArray_.erase(it);
  if (result.status == 200) {
    checkCacheRequestWithSuccessUrl(url);
  } else {
    addRequestToCache(url);
  }
}

// The count is the number of failures: the first send stores 1 under the marked URL, the first
// retry makes it 2, and the second retry removes the entry.
void QivLiveEventReportUtil::addRequestToCache(const std::string& url) {
  const std::string key = url.find(kCacheMark) == std::string::npos ? url + "&" + kCacheMark : url;
  std::lock_guard<std::recursive_mutex> hold(request_mutex_);
  const auto it = cacheRequestsDic_.find(key);
  if (it == cacheRequestsDic_.end()) {
    cacheRequestsDic_[key] = 1;
  } else if (it->second == 1) {
    it->second = 2;
  } else {
    cacheRequestsDic_.erase(it);  // the third failure: dropped
  }
}

// Erasing matters for a retry, whose URL is the key itself. Of the entries not in flight the last
// in key order is sent; its own success starts the next, so a backlog drains one by one.
void QivLiveEventReportUtil::checkCacheRequestWithSuccessUrl(const std::string& url) {
  std::lock_guard<std::recursive_mutex> hold(request_mutex_);
  cacheRequestsDic_.erase(url);
  const std::string* retry = nullptr;
  for (const auto& entry : cacheRequestsDic_) {
    if (std::find(requestingArray_.begin(), requestingArray_.end(), entry.first) ==
        requestingArray_.end()) {
      retry = &entry.first;
    }
  }
  if (retry) GET(*retry);
}

void QivLiveEventReportUtil::cyclistHarewareInfoEvent() {
  isStopedCyclistEvent_ = false;
  // A second start raises the generation from 1 to 2, so the timer holding 1 ends at its next step
  // and only one keeps running.
  const uint64_t generation = ++timer_generation_;
  Post(false, [this, generation] { TimerAction(generation); });
}

void QivLiveEventReportUtil::stopHarewareInfoEvent() {
  isStopedCyclistEvent_ = true;
  ++timer_generation_;
}

void QivLiveEventReportUtil::TimerAction(uint64_t generation) {
  RTC_DCHECK_RUN_ON(workQueue_.get());
  if (stopping_ || isStopedCyclistEvent_ || generation != timer_generation_) return;
  sendCyclistEvent();
  workQueue_->PostDelayedTask([this, generation] { TimerAction(generation); },
                              kHardwareEventPeriodMs);
}

void QivLiveEventReportUtil::sendCyclistEvent() {
  Params params = QivLiveEventReportCommonParams::shared().getCommonCyclistParamDic();
  params["value"] = "hardwareInfo";
  commitMonitorWithGroupType(kQivLiveEventGroupEvent, params);
}

std::map<std::string, int> QivLiveEventReportUtil::CachedRequestsForTesting() {
  std::lock_guard<std::recursive_mutex> hold(request_mutex_);
  return cacheRequestsDic_;
}

void QivLiveEventReportUtil::WaitIdleForTesting() {
  // A finished request may start a retry: wait until none is queued or in flight.
  for (;;) {
    rtc::Event done(false, false);
    workQueue_->PostTask([&done] { done.Set(); });
    done.Wait(rtc::Event::kForever);
    std::lock_guard<std::recursive_mutex> hold(request_mutex_);
    // A report's task posts its request behind the first marker, so that pass finds the URL listed
    // and goes round again. Must not be called on the queue, which would wait for itself.
    if (requestingArray_.empty()) return;
  }
}
