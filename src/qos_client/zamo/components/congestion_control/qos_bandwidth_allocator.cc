/*
 * Divides a total bitrate among audio and video streams and splits each video share into media and
 * protection. A caller creates a handle, feeds it stream records through the alloc call and reads
 * the outcome with the two getters; until the first allocation these return presets. A global
 * flag, read on each alloc call, picks between bw_alloc, which serves audio first and then hands
 * out the video rest in repeated passes, and bw_alloc_legacy, which shares by profile in one go.
 * Both replace the results kept in the handle, and the handle's lock keeps readers from seeing a
 * half-finished allocation.
 */
#include "qos_client/zamo/components/congestion_control/qos_bandwidth_allocator.h"

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/critical_section.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

// The public functions take the lock; the helpers below do not and rely on their caller holding
// it.
struct qos_bandwidth_allocator {
  rtc::CriticalSection lock;
  std::vector<bw_alloc_result> results;    // guarded by lock
  std::map<int32_t, uint32_t> change_map;  // stream type -> media bitrate of the last summary
};

namespace {

constexpr int32_t kAudio = 0;
constexpr int32_t kScreen = 4;
constexpr uint32_t kMinAudioBps = 20000;
constexpr int64_t kMinVideoBps = 10000;
constexpr double kAudioShareWithVideo = 0.7;
constexpr double kMaxProtectionShare = 0.55;
// The passes end on their own; this only bounds them against absurd profiles.
constexpr int kMaxPasses = 4096;

bool IsVideo(int32_t stream_type) { return stream_type >= 1 && stream_type <= 4; }

double Ratio(uint32_t part, uint32_t total) {
  return total == 0 ? 0.0 : static_cast<double>(part) / total;
}

// A non-negative double as an unsigned 32-bit bitrate, saturating instead of overflowing.
uint32_t ToBps(double value) {
  // Written as a negation so that NaN also ends up as 0. Converting NaN or an out-of-range double
  // to an integer is undefined in C++, hence both checks before the cast.
  if (!(value > 0.0)) return 0;
  return value >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(value);
}

void ResetResults(qos_bandwidth_allocator* allocator, const bw_alloc_stream* streams,
                  int32_t count) {
  // Drops the previous results or the presets. From here on results[i] belongs to streams[i], and
  // the loops and summaries below depend on that pairing.
  allocator->results.assign(count, bw_alloc_result());
  for (int32_t i = 0; i < count; ++i) {
    allocator->results[i].type = streams[i].stream_type;
    allocator->results[i].carried = streams[i].carried;
  }
}

// Splits `bitrate` into media and protection by what the stream sent recently; the protection
// share is at most 0.55.
void SplitProtection(const bw_alloc_stream& stream, uint32_t bitrate, bw_alloc_result* result) {
  const uint64_t protection = static_cast<uint64_t>(stream.in_sent_red) + stream.in_sent_arq;
  const uint64_t all = stream.in_sent_media + protection;
  // Nothing sent yet gives no ratio to go by and would divide by zero, so everything goes to
  // media.
  if (all == 0) {
    result->out_media_ratio = 1.0;
    result->out_alloc_media = bitrate;
    result->out_alloc_red = 0;
    return;
  }
  const double share = std::min(kMaxProtectionShare, static_cast<double>(protection) / all);
  result->out_media_ratio = 1.0 - share;
  result->out_alloc_media = ToBps((1.0 - share) * bitrate);
  result->out_alloc_red = ToBps(share * bitrate);
}

// True when a stream type changed between zero and non-zero media bitrate since the last
// summary; remembers the new values.
bool SummaryDue(qos_bandwidth_allocator* allocator) {
  bool due = false;
  for (int32_t type = 0; type <= 4; ++type) {
    uint32_t media = 0;
    for (const bw_alloc_result& result : allocator->results) {
      if (result.type == type) {
        media = result.out_alloc_media;
        break;
      }
    }
    uint32_t& last = allocator->change_map[type];
    // No early exit here: the remaining types still need their new values stored.
    if ((last == 0) != (media == 0)) due = true;
    last = media;
  }
  return due;
}

std::ostringstream SummaryStream() {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3);
  return text;
}

// Working state of one bw_alloc run, kept together so that LogSummary can print it.
struct Pass {
  // Signed, because rounding each share up can take it slightly below zero, which ends the passes.
  int64_t remaining = 0;
  // Sum of the profiles of the video records that have not reached their ceiling yet.
  uint32_t profile_left = 0;
  uint32_t audio_target = 0;
  uint32_t to_distribute = 0;
  bool enough = false;
};

void LogSummary(const qos_bandwidth_allocator* allocator, const bw_alloc_stream* streams,
                uint32_t total, const Pass& pass) {
  std::ostringstream text = SummaryStream();
  text << "bw_alloc: total_bps:" << total << ", has_enough_bitrate " << pass.enough
       << ", remain_video_bitrate " << pass.remaining << ", max_video_profile_bitrate "
       << pass.profile_left << ", targt_ab:" << pass.audio_target
       << ", target_vb:" << pass.to_distribute << "\r";
  for (size_t i = 0; i < allocator->results.size(); ++i) {
    const bw_alloc_result& r = allocator->results[i];
    const bw_alloc_stream& s = streams[i];
    // Records that got no media are left out, among them those without a push reason.
    if (r.out_alloc_media == 0) continue;
    text << "bw_alloc: type " << s.type << ", prfile_bps:" << s.prfile_bps
         << ", down_limit:" << s.down_limit << ", out_stream_bps:" << r.out_stream_bps
         << ", out_steam_ratio:" << r.out_steam_ratio << ", out_media_ratio:" << r.out_media_ratio
         << ", out_alloc_media:" << r.out_alloc_media << ", out_alloc_red:" << r.out_alloc_red
         << ", out_alloc_arq:" << r.out_alloc_arq << ", is_max_bitrate: " << r.is_max_bitrate
         << ", in_sent_media:" << s.in_sent_media << ", in_sent_red:" << s.in_sent_red
         << ", in_sent_arq:" << s.in_sent_arq << ", in_red_cnt:" << s.in_red_cnt
         << ", in_red_br:" << s.in_red_br << ", in_push_reason:" << s.in_push_reason << "\r";
  }
  text << "\n";
  ZAMO_LOG(kLogInfo) << text.str();
}

void LogLegacySummary(const qos_bandwidth_allocator* allocator, const bw_alloc_stream* streams,
                      uint32_t total) {
  std::ostringstream text = SummaryStream();
  text << "bw_alloc: total_bps:" << total;
  for (size_t i = 0; i < allocator->results.size(); ++i) {
    const bw_alloc_result& r = allocator->results[i];
    const bw_alloc_stream& s = streams[i];
    if (r.out_alloc_media == 0) continue;
    const uint64_t stream_bps =
        static_cast<uint64_t>(r.out_alloc_media) + r.out_alloc_red + r.out_alloc_arq;
    text << ", type:" << r.type << ", down_limit:" << s.down_limit
         << ", alloc_stream:" << stream_bps << ", alloc_media:" << r.out_alloc_media
         << ", alloc_red:" << r.out_alloc_red << ", alloc_arq:" << r.out_alloc_arq
         << ", sent_media:" << s.in_sent_media << ", sent_red:" << s.in_sent_red
         << ", sent_arq:" << s.in_sent_arq << ", red_cnt:" << s.in_red_cnt
         << ", red_br:" << s.in_red_br << ", push_reason:" << s.in_push_reason << "\r";
  }
  text << "\n";
  ZAMO_LOG(kLogInfo) << text.str();
}

// Audio is settled first, video gets what is left, and the protection split comes last because it
// needs the final stream bitrates. Records whose in_push_reason is 0 are skipped throughout and
// keep the default result.
void bw_alloc(qos_bandwidth_allocator* allocator, const bw_alloc_stream* streams, int32_t count,
              uint32_t total) {
  ResetResults(allocator, streams, count);
  std::vector<bw_alloc_result>& results = allocator->results;

  int video_count = 0;
  int audio_count = 0;
  uint64_t video_sum = 0;
  uint64_t audio_sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    const bw_alloc_stream& s = streams[i];
    if (s.in_push_reason == 0) continue;
    if (IsVideo(s.stream_type)) {
      ++video_count;
      video_sum += s.prfile_bps;
    } else if (s.stream_type == kAudio) {
      ++audio_count;
      audio_sum += s.prfile_bps;
    }
  }

  Pass pass;
  if (audio_count > 0) {
    const double budget = video_count > 0 ? total * kAudioShareWithVideo : total;
    // Audio gets no more than its profiles add up to, and with video present no more than 70% of
    // the total. For a total of 100000 and two audio records of 30000 each, the limit is 70000,
    // the target 60000, each record gets 30000 and 40000 remain for video.
    pass.audio_target = static_cast<uint32_t>(std::min<uint64_t>(ToBps(budget), audio_sum));
    // The floor comes after the limits and so overrides them, even when the total is smaller.
    if (pass.audio_target <= kMinAudioBps) pass.audio_target = kMinAudioBps;
    const uint32_t share = pass.audio_target / audio_count;
    for (int32_t i = 0; i < count; ++i) {
      if (streams[i].in_push_reason == 0 || streams[i].stream_type != kAudio) continue;
      results[i].out_stream_bps = share;
      results[i].out_alloc_media = share;
      results[i].out_steam_ratio = Ratio(share, total);
      results[i].out_media_ratio = 1.0;
    }
  }

  // Signed, since the audio floor can exceed the total: 15000 - 20000 gives -5000, which the next
  // line lifts to 10000. The shares can therefore add up to more than the total.
  int64_t video_target = static_cast<int64_t>(total) - pass.audio_target;
  if (video_target <= kMinVideoBps) video_target = kMinVideoBps;
  pass.to_distribute = video_count > 0 ? static_cast<uint32_t>(video_target) : 0;
  // Decides the mode of the passes. If the profiles fit the target, shares follow the profiles and
  // may grow to twice the profile; otherwise shares are equal and stop at the profile.
  pass.enough = video_count > 0 && video_sum <= static_cast<uint64_t>(video_target);
  ZAMO_LOG(kLogVerbose) << "bw_alloc: start  : target_all_video_allocate_bitrate "
                        << pass.to_distribute;

  // The pushed records that take part in the passes.
  auto takes_part = [&](int32_t i) {
    return streams[i].in_push_reason != 0 && streams[i].stream_type != kAudio;
  };
  pass.remaining = pass.to_distribute;
  pass.profile_left = static_cast<uint32_t>(video_sum);
  if (static_cast<int32_t>(pass.to_distribute) > 0) {
    // 64 bits wide, so that doubling a profile below cannot wrap.
    const uint64_t factor = pass.enough ? 2 : 1;
    bool ended = false;
    // Each pass offers the remaining bitrate to the records still below their ceiling, and what a
    // capped record cannot use goes back for the next pass. With 300000 for profiles of 100000 and
    // 400000, both are offered 150001. The first is capped and returns 50001, which leaves 49999;
    // the second pass gives the other record 50000 more, so they end at 100000 and 200001.
    for (int passes = 0; pass.remaining > 0 && !ended && passes < kMaxPasses; ++passes) {
      int active = 0;
      for (int32_t i = 0; i < count; ++i) {
        if (takes_part(i) && !results[i].is_max_bitrate) ++active;
      }
      if (active == 0) break;
      // Fixed for the whole pass, so a record's share does not depend on what earlier records took
      // from or returned to pass.remaining.
      const int64_t budget = pass.remaining;
      const double equal_share = 1.0 / active;
      for (int32_t i = 0; i < count && !ended; ++i) {
        if (!takes_part(i) || results[i].is_max_bitrate) continue;
        if (pass.profile_left == 0) {
          // The flag is needed because a break leaves only the inner loop.
          ended = true;
          break;
        }
        const bw_alloc_stream& s = streams[i];
        bw_alloc_result& r = results[i];
        // Below 1000 bps of profile left the weight's divisor is 0: take the equal share.
        const uint32_t left_k = pass.profile_left / 1000;
        // With 900000 for profiles of 200000 and 400000, the weights are 200/600 and 400/600,
        // giving 300001 and 600001. The divisor shrinks as soon as a record is capped, so later
        // records in the same pass already weigh more.
        const double weight = pass.enough && left_k != 0
                                  ? static_cast<double>(s.prfile_bps / 1000) / left_k
                                  : equal_share;
        // The extra 1 makes each share at least 1 bps. Without it a tiny remainder could round to
        // 0 and the passes would go on without progress.
        const uint32_t add = ToBps(weight * budget + 1);
        pass.remaining -= add;
        int64_t bitrate = static_cast<int64_t>(r.out_stream_bps) + add;
        // A record leaves the profile left once when it reaches its ceiling: taking it twice
        // (down limit and profile ceiling together) starves or, by wrapping, stalls the others.
        auto reach_ceiling = [&](int64_t ceiling) {
          if (!r.is_max_bitrate) {
            pass.profile_left -= std::min(pass.profile_left, s.prfile_bps);
          }
          r.is_max_bitrate = true;
          pass.remaining += bitrate - ceiling;
          bitrate = ceiling;
        };
        // A down limit of 0 means there is none. Landing exactly on the limit does not cap the
        // record yet; that happens once a later pass tries to add more.
        if (s.down_limit != 0 && bitrate > s.down_limit) {
          ZAMO_LOG(kLogVerbose) << "bw_alloc: stream_type " << s.stream_type << " stream_bps "
                                << add << " total_stream_bps " << bitrate << " subscribe_limit_bps "
                                << s.down_limit;
          reach_ceiling(s.down_limit);
        }
        const int64_t ceiling = static_cast<int64_t>(s.prfile_bps * factor);
        if (bitrate >= ceiling) reach_ceiling(ceiling);
        // Applied last, so it also lifts a record whose ceiling is lower. The lift is not charged
        // to pass.remaining.
        if (bitrate <= kMinVideoBps) bitrate = kMinVideoBps;
        r.out_stream_bps = static_cast<uint32_t>(std::min<int64_t>(bitrate, UINT32_MAX));
        ZAMO_LOG(kLogVerbose) << "bw_alloc: "
                              << " stream_type " << s.stream_type << " total_stream_bps "
                              << r.out_stream_bps << " stream_bps " << add << " is_max_bitrate "
                              << r.is_max_bitrate << " max_count " << factor
                              << " has_enough_bitrate " << pass.enough << " active_stream_num "
                              << active << " remain_video_bitrate " << pass.remaining
                              << " bitrate_for_allocate " << budget;
      }
    }
  }
  ZAMO_LOG(kLogVerbose) << "bw_alloc: end: remain_video_bitrate" << pass.remaining;

  for (int32_t i = 0; i < count; ++i) {
    if (!takes_part(i)) continue;
    results[i].out_steam_ratio = Ratio(results[i].out_stream_bps, total);
    SplitProtection(streams[i], results[i].out_stream_bps, &results[i]);
  }
  if (SummaryDue(allocator)) LogSummary(allocator, streams, total, pass);
}

// One pass without redistribution of capped shares: video is split in proportion to the profiles,
// and a video share cut by its down limit is not offered to the others. Unlike in bw_alloc, each
// pushed audio record gets the full audio target and not a part of it.
void bw_alloc_legacy(qos_bandwidth_allocator* allocator, const bw_alloc_stream* streams,
                     int32_t count, uint32_t total) {
  ResetResults(allocator, streams, count);
  std::vector<bw_alloc_result>& results = allocator->results;

  uint64_t audio_red_sum = 0;
  uint64_t audio_sum = 0;
  uint64_t video_sum = 0;
  for (int32_t i = 0; i < count; ++i) {
    const bw_alloc_stream& s = streams[i];
    if (s.stream_type == kAudio) {
      audio_red_sum += s.in_red_br;
      audio_sum += s.prfile_bps;
    } else if (s.in_push_reason != 0) {
      video_sum += s.prfile_bps;
    }
  }
  // What video may use is reduced by the audio records' in_red_br and not by the audio target
  // computed below.
  int64_t video_budget = static_cast<int64_t>(total) - static_cast<int64_t>(audio_red_sum);
  if (video_budget <= kMinVideoBps) video_budget = kMinVideoBps;
  const double audio_budget = video_sum != 0 ? total * kAudioShareWithVideo : total;
  uint32_t audio_target = static_cast<uint32_t>(std::min<uint64_t>(ToBps(audio_budget), audio_sum));
  if (audio_target <= kMinAudioBps) audio_target = kMinAudioBps;

  int64_t spare = 0;
  for (int32_t i = 0; i < count; ++i) {
    const bw_alloc_stream& s = streams[i];
    bw_alloc_result& r = results[i];
    if (s.in_push_reason == 0) continue;
    if (s.stream_type == kAudio) {
      r.out_alloc_media = audio_target;
      r.out_stream_bps = static_cast<uint32_t>(std::min<uint64_t>(audio_red_sum, UINT32_MAX));
      continue;
    }
    // Guards the division below: with no pushed video profile there is nothing to share by, and
    // the record keeps its default result.
    if (video_sum == 0) continue;
    // With a budget of 800000 and profiles of 100000 and 300000, the shares are 200000 and 600000.
    // The profile is only a weight here, not a ceiling, so a share may exceed it. A down limit of
    // 150000 on the first record would cut it to 150000 and leave the second at 600000.
    const uint32_t share = ToBps(static_cast<double>(s.prfile_bps) / video_sum * video_budget);
    const uint32_t bitrate = s.down_limit != 0 && s.down_limit < share ? s.down_limit : share;
    SplitProtection(s, bitrate, &r);
    r.out_stream_bps = bitrate;
    if (s.type == kScreen && s.in_sent_red < r.out_alloc_red && s.profile_bps < r.out_alloc_media) {
      spare += (static_cast<int64_t>(r.out_alloc_red) + r.out_alloc_media) -
               (static_cast<int64_t>(s.in_sent_red) + s.profile_bps);
    }
  }
  // Hands the spare bitrate out in record order, filling each record's media up to its profile.
  // The full want is subtracted even if less was given, which turns spare negative and ends the
  // loop: of 50000, a first record wanting 30000 gets it, a second wanting 40000 gets 20000, and
  // spare becomes -20000.
  for (int32_t i = 0; i < count && spare > 0; ++i) {
    const bw_alloc_stream& s = streams[i];
    bw_alloc_result& r = results[i];
    if (s.in_push_reason == 0 || s.stream_type == kAudio || s.stream_type == kScreen ||
        r.out_alloc_media >= s.prfile_bps) {
      continue;
    }
    const int64_t want = s.prfile_bps - r.out_alloc_media;
    r.out_alloc_media += static_cast<uint32_t>(std::min(want, spare));
    spare -= want;
  }
  if (SummaryDue(allocator)) LogLegacySummary(allocator, streams, total);
}

}  // namespace

// The presets are what the getters return before the first allocation. The remembered media values
// start at 0 instead, so the first allocation that gives some stream type media also logs a
// summary.
qos_bandwidth_allocator* qos_bandwidth_allocator_create() {
  auto* allocator = new qos_bandwidth_allocator;
  const struct {
    int32_t type;
    uint32_t media;
  } presets[] = {{0, 80000}, {2, 250000}, {1, 100000}, {3, 400000}, {4, 400000}};
  for (const auto& preset : presets) {
    bw_alloc_result result;
    result.type = preset.type;
    result.out_alloc_media = preset.media;
    allocator->results.push_back(result);
    allocator->change_map[preset.type] = 0;
  }
  return allocator;
}

// The lock only waits for a call that already holds it. The caller has to make sure that no other
// call is waiting for the lock or starts later, as the handle is gone afterwards.
void qos_bandwidth_allocator_destroy(qos_bandwidth_allocator* allocator) {
  if (!allocator) return;
  // Waits for a call still inside.
  { rtc::ScopedCriticalSection lock(&allocator->lock); }
  // Must stay outside the block above, or the guard would release a lock that has already been
  // deleted.
  delete allocator;
}

void qos_bandwidth_allocator_alloc(qos_bandwidth_allocator* allocator,
                                   const bw_alloc_stream* streams, int32_t count,
                                   uint32_t total_bps) {
  // A call without usable input keeps the previous results instead of clearing them.
  if (!allocator || !streams || count < 1) return;
  rtc::ScopedCriticalSection lock(&allocator->lock);
  if (QivGlobalConfig::qos_config.enable_new_bandwidth_allocator.load(std::memory_order_relaxed)) {
    bw_alloc(allocator, streams, count, total_bps);
  } else {
    bw_alloc_legacy(allocator, streams, count, total_bps);
  }
}

// count is both input and output: the capacity of the array going in, the number of entries
// written coming out. With room for 3 and 5 results stored, the first 3 are copied and count stays
// 3. Unusable arguments set it to 0.
void qos_bandwidth_allocator_get_results(qos_bandwidth_allocator* allocator,
                                         bw_alloc_result* results, int32_t* count) {
  if (!count) return;
  if (!allocator || !results || *count < 1) {
    *count = 0;
    return;
  }
  rtc::ScopedCriticalSection lock(&allocator->lock);
  const int32_t n = std::min<int32_t>(*count, static_cast<int32_t>(allocator->results.size()));
  std::copy(allocator->results.begin(), allocator->results.begin() + n, results);
  *count = n;
}

// Returns the first record of the type if there are several. Without a match the caller's struct
// is left untouched, so it should hold a sensible value before the call.
void qos_bandwidth_allocator_get_result(qos_bandwidth_allocator* allocator, bw_alloc_result* result,
                                        int32_t stream_type) {
  if (!allocator || !result) return;
  rtc::ScopedCriticalSection lock(&allocator->lock);
  for (const bw_alloc_result& r : allocator->results) {
    if (r.type == stream_type) {
      *result = r;
      return;
    }
  }
}
