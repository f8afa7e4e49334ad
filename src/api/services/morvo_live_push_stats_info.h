// The public statistics record filled from the engine's statistics, and the compact report
// text of the same figures that the periodic media-information report sends.
#ifndef API_SERVICES_MORVO_LIVE_PUSH_STATS_INFO_H_
#define API_SERVICES_MORVO_LIVE_PUSH_STATS_INFO_H_

#include <string>

#include "common/pusher_records/live_pusher_stats_info.h"
#include "morvo/morvo_live_push_stats_info.h"

// The engine record as a refresh seeds it: all 0, except one channel, audio profile 2,
// key-frame interval 2 and audio encoder mode 1.
avcore::LivePusherStatsInfo NewLiveStatsInfo();
// The statistics report text of a record: "lisp:..." and the further items in fixed order.
std::string LiveStatsReportText(const avcore::LivePusherStatsInfo& info);
// Overwrites every figure of `stats` and its report text from `info`, the current CPU and
// memory use, and the push URL (for publishType).
void UpdateStatsFromLiveInfo(const avcore::LivePusherStatsInfo& info, const std::string& push_url,
                             MorvoLivePushStatsInfo* stats);

#endif  // API_SERVICES_MORVO_LIVE_PUSH_STATS_INFO_H_
