// Where the pusher's event reports go and the totals they carry: each report is a group and a
// map of text values, committed to the process-wide event reporter unless a test installs its
// own sink. Reports that carry the upload totals read them through the pusher's statistics
// source at the moment they are made.
//
// Threads: reports are made from the host's threads and the engine queue; the sink is set
// before the pusher is used.
#ifndef API_MORVO_PUSH_REPORTER_H_
#define API_MORVO_PUSH_REPORTER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class MorvoLivePushStatsInfo;

// Report groups of the pusher's event reports.
constexpr int64_t kPusherReportAction = 1;
constexpr int64_t kPusherReportEvent = 2;
constexpr int64_t kPusherReportError = 3;
constexpr int64_t kPusherReportBiz = 5;

class MorvoPushReporter {
 public:
  using Params = std::map<std::string, std::string>;
  using Sink = std::function<void(int64_t group, const Params&)>;
  // Fills the statistics record; false when there is nothing to read (no engine).
  using StatsSource = std::function<bool(MorvoLivePushStatsInfo*)>;

  explicit MorvoPushReporter(StatsSource stats) : stats_(std::move(stats)) {}

  void SetSinkForTesting(Sink sink) { sink_ = std::move(sink); }

  void Report(int64_t group, const Params& params);
  // An action report named `value` with the upload totals (kB and ms) when they can be read.
  void ReportWithTotals(const char* value, const Params& extra);
  // An "sdkError" report with the code, the text and the upload totals (bytes and ms).
  void ErrorReport(int32_t code, const std::string& text);
  // An "adjustBitrate" event from `before` to `after` (bps) with the current rates and the
  // socket's last send.
  void BitrateChangeReport(int32_t before, int32_t after);

 private:
  const StatsSource stats_;
  Sink sink_;
};

#endif  // API_MORVO_PUSH_REPORTER_H_
