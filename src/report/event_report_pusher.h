// What the event reports read of the pusher they describe. The public pusher implements it;
// the reporter calls it on its own queue while the pusher is registered, under the reporter's
// pusher lock: the pusher must not hold a lock that GetReportedPushState takes while it
// registers or unregisters itself.
#ifndef REPORT_EVENT_REPORT_PUSHER_H_
#define REPORT_EVENT_REPORT_PUSHER_H_

#include <string>

struct ReportedPushState {
  std::string push_url;  // the current push URL, empty when none
  bool pushing = false;
  bool has_config = false;  // the flags below are read only when a configuration exists
  bool extern_main_stream = false;
  bool audio_only = false;
  bool video_only = false;
  std::string business_trace_id;  // "traceId" of the configuration's business information
  std::string trace_id;           // the push's trace id (real-time transport), or empty
};

class EventReportPusher {
 public:
  virtual ReportedPushState GetReportedPushState() = 0;

 protected:
  virtual ~EventReportPusher() = default;
};

#endif  // REPORT_EVENT_REPORT_PUSHER_H_
