/*
 * Turns pusher events into maps of text values and sends them through one exit, Report, which
 * picks the installed sink or else the process-wide reporter. The three builders each start from a
 * fresh statistics record and ask stats_ to fill it before they add their fields. stats_ must hold
 * a callable, since calling an empty std::function throws.
 */
#include "api/morvo_push_reporter.h"

#include <utility>

#include "api/services/morvo_live_push_stats_info.h"
#include "report/qiv_live_event_report_util.h"

namespace {

std::string Num(int64_t value) { return std::to_string(value); }
std::string UNum(uint64_t value) { return std::to_string(value); }

}  // namespace

void MorvoPushReporter::Report(int64_t group, const Params& params) {
  if (sink_) {
    sink_(group, params);
  } else {
    QivLiveEventReportUtil::sharedInstance().commitMonitorWithGroupType(group, params);
  }
}

void MorvoPushReporter::ReportWithTotals(const char* value, const Params& extra) {
  Params params = extra;
  // Set after the copy, so it replaces any "value" entry in extra.
  params["value"] = value;
  MorvoLivePushStatsInfo stats;
  if (stats_(&stats)) {
    // Integer division drops the remainder: 1999 bytes are reported as 1. Without statistics both
    // totals are left out of the map instead of being sent as zero.
    params["totalUploadSize"] = UNum(stats.totalSizeOfUploadedPackets / 1000);
    params["totalTime"] = UNum(stats.totalTimeOfUploading);
  }
  Report(kPusherReportAction, params);
}

void MorvoPushReporter::ErrorReport(int32_t code, const std::string& text) {
  Params params = {{"errCode", Num(code)}, {"value", "sdkError"}, {"errMsg", text}};
  MorvoLivePushStatsInfo stats;
  if (stats_(&stats)) {
    params["totalUploadSize"] = UNum(stats.totalSizeOfUploadedPackets);
    params["totalTime"] = UNum(stats.totalTimeOfUploading);
  }
  Report(kPusherReportError, params);
}

void MorvoPushReporter::BitrateChangeReport(int32_t before, int32_t after) {
  MorvoLivePushStatsInfo stats;
  // The answer is not tested: the event goes out either way, and the last four fields then show
  // whatever the record was constructed with.
  stats_(&stats);
  Report(kPusherReportEvent, {{"value", "adjustBitrate"},
                              {"oldEncodeBitrate", Num(before / 1000)},
                              {"newEncodeBitrate", Num(after / 1000)},
                              {"currentEncodeBitrate", Num(stats.videoEncodedBitrate)},
                              {"currentUploadBitrate", Num(stats.videoUploadBitrate)},
                              {"lastSocketBufferingSize", Num(stats.lastUploadedSendSize)},
                              {"lastSocketSendTime", Num(stats.lastUploadedSendTime)}});
}
