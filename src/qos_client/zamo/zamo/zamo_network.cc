// Network change and bitrate distribution of the QoS engine: the congestion controller's
// estimate, the split of the target bitrate over the publish streams, the audio strategy,
// the network-mode change and the server's notifications.
#include <mutex>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/components/nubo_notify_app/nubo_notify_app.h"
#include "qos_client/zamo/rtcore/call/audio_send_stream.h"
#include "qos_client/zamo/rtcore/call/call_object/call.h"
#include "qos_client/zamo/rtcore/modules/audio_dynamic_control/audio_dynamic_control.h"
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"
#include "qos_client/zamo/zamo/zamo_callback.h"
#include "qos_client/zamo/zamo/zamo_handle.h"
#include "qos_client/zamo/zamo/zamo_stream_steps.h"

namespace {

// The intervals here are compared with a strict >, so another loss check needs at least 301 ms and
// another mode change at least 10001 ms.
constexpr int64_t kLossCheckIntervalMs = 300;
constexpr int64_t kNetChangeIntervalMs = 10000;
// An inclusive limit: an RTT of 999 ms still allows a mode change, 1000 ms does not.
constexpr int64_t kMaxRttForNetChangeMs = 999;
constexpr int64_t kDownInfoFreshMs = 3999;
constexpr int64_t kParticipantRuleMs = 10000;
// Share of the server's downlink figure that a stream may use: 500 kbps gives a limit of 450000
// bps.
constexpr double kDownLimitShare = 0.9;
// Push reasons of a stream record. A video record with kPushNone is left out of the totals given
// to the call; the other reasons let it in.
constexpr int32_t kPushNone = 0;
constexpr int32_t kPushAlways = 1;
constexpr int32_t kPushSubscribed = 2;
constexpr int32_t kPushMaxProfile = 3;

int64_t NowMs(zamo_handle_s* handle) { return handle->clock->NowMillis(); }

// Maps the configured index to a loss fraction. An index outside 0 to 3 falls back to 0.7, the
// same value as index 1.
float LossThreshold(int32_t index) {
  switch (index) {
    case 0:
      return 0.6f;
    case 1:
      return 0.7f;
    case 2:
      return 0.8f;
    case 3:
      return 0.9f;
    default:
      return 0.7f;
  }
}

// The server's downlink figure (kbps) that limits a stream type; 0 for none. Large streams
// have none, screen streams take the large value.
uint32_t DownlinkKbps(const rtcore_qos::EngineConfig& config, int32_t type) {
  switch (type) {
    case kZamoStreamSmall:
      return config.video_bw_small_kbps;
    case kZamoStreamSuper:
      return config.video_bw_super_kbps;
    case kZamoStreamScreen:
      return config.video_bw_large_kbps;
    default:
      return 0;
  }
}

// False before the first report too: a clock that starts near 0 must not make it look fresh.
bool DownInfoFresh(zamo_handle_s* handle) {
  const int64_t last_ms = handle->call_config.last_down_info_ms;
  return last_ms != 0 && NowMs(handle) - last_ms <= kDownInfoFreshMs;
}

// Returns the three figures as one copy, so a caller never mixes values from two estimates and
// does not hold net_mutex while it works with them.
zamo_net_estimate_t CopyEstimate(zamo_handle_s* handle) {
  std::lock_guard<std::mutex> lock(handle->net_mutex);
  return handle->net_estimate;
}

// Describes an audio stream to the allocator. Its redundancy figures are those stored by the last
// successful zamo_update_audio_strategy(), so within a pass they come from an earlier one: the
// strategy is refreshed after the allocation.
void FillAudioRecord(zamo_handle_s* handle, rtcore_qos::AudioSendStream* stream,
                     bw_alloc_stream* record) {
  const rtcore_qos::AudioSendStream::Stats stats = stream->GetStats(false);
  const uint32_t max_bps = static_cast<uint32_t>(stream->audio_control()->GetMaxBitrateBps());
  record->stream_type = kZamoStreamAudio;
  record->profile_bps = max_bps;
  record->in_sent_media = static_cast<uint32_t>(stats.media_bitrate_bps);
  record->in_sent_arq = static_cast<uint32_t>(stats.nack_bitrate_bps);
  record->type = kZamoStreamAudio;
  record->prfile_bps = max_bps;
  record->min_bps = static_cast<uint32_t>(stream->config().min_bitrate_bps);
  record->in_push_reason = kPushAlways;
  record->in_red_cnt = static_cast<uint32_t>(handle->audio_red_cnt);
  record->in_red_br = static_cast<uint32_t>(handle->audio_red_bps);
}

// Describes a video stream to the allocator. The stream type comes from its label; a screen is
// pushed regardless of subscriptions, while other types need the subscription list to name a
// reason. A stream left at kPushNone here may still be raised by update_pub_by_max_profile().
void FillVideoRecord(zamo_handle_s* handle, rtcore_qos::VideoSendStream* stream,
                     bw_alloc_stream* record) {
  rtcore_qos::EngineConfig& config = handle->call_config;
  const std::string& label = stream->stream_label();
  const int32_t type = zamo_track_stream_type(handle, label);
  const rtcore_qos::VideoSendStreamStats stats = stream->UpdateStats(false);
  record->stream_type = type;
  record->profile_bps = static_cast<uint32_t>(stream->config().max_bitrate_bps);
  record->in_sent_media = stats.media_bitrate_bps;
  record->in_sent_red = stats.fec_bitrate_bps;
  record->in_sent_arq = stats.retransmit_bitrate_bps;
  record->type = type;
  record->prfile_bps = record->profile_bps;
  record->min_bps = static_cast<uint32_t>(stream->config().min_bitrate_bps);
  if (type == kZamoStreamScreen) {
    record->in_push_reason = kPushAlways;
  } else {
    record->in_push_reason =
        config.subscription_list->ShouldPush(label) ? kPushSubscribed : kPushNone;
  }
  ZAMO_API_LOG(kLogVerbose) << "ZAMO:on_network_changed_process(), track: " << label
                            << ", stream_push_reason:" << record->in_push_reason;
  const uint32_t down_kbps = DownlinkKbps(config, type);
  // Without a fresh report or a figure for this type, down_limit keeps the value the record was
  // created with.
  if (DownInfoFresh(handle) && down_kbps != 0) {
    // The limit is 90% of the figure, but the log line below prints the full one: for 500 kbps it
    // shows 500000 while the record gets 450000.
    record->down_limit = static_cast<uint32_t>(down_kbps * 1000 * kDownLimitShare);
    ZAMO_API_LOG(kLogVerbose) << "ZAMO:on_network_changed_process(), track: " << label
                              << ", downlink_limit_bps:" << down_kbps * 1000;
  }
}

// Hands the audio strategy to the bridge on the call's worker queue.
void do_audio_strategy_callback(zamo_handle_s* handle,
                                const rtcore_qos::AudioDynamicControl::UpdateResult& result) {
  const auto callback = handle->audio_strategy.Get();
  if (callback.first == nullptr) return;
  zamo_audio_strategy_t strategy{result.ssrc, static_cast<uint32_t>(result.tar_br), 0,
                                 static_cast<uint8_t>(result.tar_red)};
  // The lambda holds its own copies of the callback pair and the strategy, because the locals here
  // may be gone when it runs. The pointer it hands out is to that copy, so the receiver must not
  // keep it after the call.
  zamo_qos::PostOrCall(
      handle, [callback, strategy] { callback.first(callback.second, strategy.ssrc, &strategy); });
}

}  // namespace

// Raises the camera stream with the highest profile to kPushMaxProfile when no camera stream has a
// push reason, so that at least one is sent. Returns -1 with the records untouched for a null
// argument or once the rule has expired, and 0 otherwise, even if nothing was raised.
int update_pub_by_max_profile(zamo_handle_s* handle, bw_alloc_stream* records, int count) {
  if (handle == nullptr || records == nullptr) return -1;
  const uint16_t participants = handle->participant_number;
  const int64_t elapsed_ms = NowMs(handle) - handle->participant_change_ms;
  // The rule expires once participants are present and more than 10 s have passed since their
  // number changed; at exactly 10000 ms it still holds. With 0 participants it has no time limit.
  if (elapsed_ms > kParticipantRuleMs && participants != 0) {
    ZAMO_API_LOG(kLogVerbose) << "update_pub_by_max_profile: participant_number " << participants
                              << " diff " << elapsed_ms;
    return -1;
  }
  int max_index = -1;
  bool none_pushed = true;
  for (int i = 0; i < count; ++i) {
    const bw_alloc_stream& record = records[i];
    if (record.type == kZamoStreamAudio || record.type == kZamoStreamScreen) continue;
    if (record.in_push_reason != kPushNone) none_pushed = false;
    // The test for a negative index lets a stream with a profile of 0 bps be chosen, and >= makes
    // the later of two equal profiles win.
    if (max_index < 0 || record.profile_bps >= records[max_index].profile_bps) max_index = i;
  }
  if (max_index >= 0 && none_pushed) {
    bw_alloc_stream& chosen = records[max_index];
    chosen.in_push_reason = kPushMaxProfile;
    ZAMO_API_LOG(kLogVerbose) << "update_pub_by_max_profile: max_stream_index " << max_index
                              << " master_max_bps " << chosen.profile_bps << " stream_type "
                              << chosen.type << " subscribe_limit_bps " << chosen.down_limit;
  }
  return 0;
}

// Runs one distribution pass: describes the active streams, applies the max-profile rule, updates
// the call's limits, allocates the target bitrate, then refreshes the audio strategy and the video
// controls. The order matters, since the strategy reads the audio share from the allocation just
// made. It may be entered with pub_mutex already held, as zamo_on_notify() does; the mutex is
// recursive.
void on_network_changed_process(zamo_handle_s* handle) {
  if (handle == nullptr) return;
  const zamo_net_estimate_t estimate = CopyEstimate(handle);
  bw_alloc_stream records[kZamoAllocResults];
  int count = 0;
  std::unique_lock<std::recursive_mutex> lock(handle->pub_mutex);
  for (const auto& entry : handle->send_audio_map) {
    // Suspended streams get no record. The record array is fixed, so streams past
    // kZamoAllocResults are skipped too; audio is filled in first and therefore takes its places
    // before video.
    if (entry.second->suspended() || count >= kZamoAllocResults) continue;
    FillAudioRecord(handle, entry.second, &records[count++]);
  }
  bool have_screen = false;
  for (const auto& entry : handle->send_video_map) {
    if (entry.second->suspended() || count >= kZamoAllocResults) continue;
    FillVideoRecord(handle, entry.second, &records[count]);
    have_screen = have_screen || records[count].type == kZamoStreamScreen;
    ++count;
  }
  // Reflects the records just built, so a suspended screen stream does not count.
  handle->call_config.is_pub_stream_have_screen = have_screen;
  update_pub_by_max_profile(handle, records, count);

  // The totals cover pushed video only. With a small camera at reason 0, a large one at 500000 bps
  // and a screen at 500000 bps, profile_total is 1000000.
  uint32_t min_total = 0;
  uint32_t profile_total = 0;
  for (int i = 0; i < count; ++i) {
    if (records[i].in_push_reason == kPushNone || records[i].type == kZamoStreamAudio) continue;
    min_total += records[i].min_bps;
    profile_total += records[i].profile_bps;
  }
  // last_total_bps holds the sum of the minimums and last_sum_bps the sum of the profiles. The
  // call is told only when one of them differs from the last pass.
  if (min_total != handle->last_total_bps || profile_total != handle->last_sum_bps) {
    handle->last_total_bps = min_total;
    handle->last_sum_bps = profile_total;
    handle->call->UpdateSendBitrateLimits(min_total, profile_total);
  }
  qos_bandwidth_allocator_alloc(handle->bw_allocator, records, count, estimate.target_bitrate_bps);
  // Goes in as the capacity of alloc_result and is read afterwards as the number of results.
  int32_t results = kZamoAllocResults;
  qos_bandwidth_allocator_get_results(handle->bw_allocator, handle->alloc_result, &results);
  handle->alloc_count = static_cast<uint32_t>(results);
  uint32_t audio_bps = 0;
  for (int32_t i = 0; i < results; ++i) {
    if (handle->alloc_result[i].type == kZamoStreamAudio) {
      audio_bps += handle->alloc_result[i].out_alloc_media;
    }
  }
  // Stores the sum over the audio results, which is 0 when no audio stream is active. Relaxed
  // order is enough for a reader that needs just this one number.
  handle->call_config.audio_alloc_bps.store(static_cast<int32_t>(audio_bps),
                                            std::memory_order_relaxed);

  // Gives up this function's own hold on pub_mutex; a caller that locked it earlier still keeps
  // it. Otherwise another thread may change the stream maps before the lock is taken again, so
  // nothing read from them above may be reused below.
  lock.unlock();
  zamo_update_audio_strategy(handle);
  lock.lock();
  // Suspended streams are included here, unlike in the allocation: their dynamic control still has
  // to learn the estimate.
  for (const auto& entry : handle->send_video_map) {
    zamo_update_video_dynamic_info(handle, entry.second, &estimate, nullptr);
  }
}

// Reports a network-mode change through the callback, on the calling thread. loss_threshold is
// used for the log line alone; the caller has already compared the loss with it.
void do_net_change(zamo_handle_s* handle, float loss_threshold) {
  if (handle == nullptr) return;
  const auto callback = handle->net_change.Get();
  // Returning before the time is stamped means that an attempt without a callback does not use up
  // the 10 s interval.
  if (callback.first == nullptr) {
    ZAMO_API_LOG(kLogWarning) << "do_net_change callback is null";
    return;
  }
  const int32_t mode = QivGlobalConfig::qos_config.net_change_mode_param;
  const int64_t now_ms = NowMs(handle);
  // Parameters 1 to 3 are reported as modes 0 to 2; other values turn the change off.
  if (mode <= 0 || now_ms - handle->last_net_change_ms <= kNetChangeIntervalMs || mode > 3) {
    return;
  }
  handle->last_net_change_ms = now_ms;
  ZAMO_API_LOG(kLogInfo) << "do_net_change change now mode = " << (mode - 1)
                         << " loss_threshold:" << loss_threshold;
  callback.first(callback.second, mode - 1);
}

void zamo_on_network_estimate(zamo_handle_s* handle, uint32_t target_bitrate_bps,
                              float loss_fraction, int64_t rtt_ms) {
  if (handle == nullptr) return;
  const zamo_net_estimate_t old = CopyEstimate(handle);
  const int64_t now_ms = NowMs(handle);
  // This check stands before the comparison with the old estimate, so a high loss that is reported
  // again with identical figures can still lead to a mode change.
  if (QivGlobalConfig::qos_config.net_change_mode_param > 0 &&
      now_ms - handle->last_loss_check_ms > kLossCheckIntervalMs) {
    // Stamped whatever the outcome, so a check that finds low loss also delays the next one.
    handle->last_loss_check_ms = now_ms;
    const float threshold = LossThreshold(QivGlobalConfig::qos_config.net_change_loss_threshold);
    if (rtt_ms <= kMaxRttForNetChangeMs && loss_fraction >= threshold) {
      do_net_change(handle, threshold);
    }
  }
  // An exact comparison of all three figures: a repeated estimate costs no pass, while an RTT
  // going from 40 to 41 ms runs one.
  if (rtt_ms == old.rtt_ms && target_bitrate_bps == old.target_bitrate_bps &&
      loss_fraction == old.loss_fraction) {
    return;
  }
  {
    // The block ends the lock before the pass, which locks net_mutex again in CopyEstimate(); a
    // std::mutex held across that call would deadlock.
    std::lock_guard<std::mutex> lock(handle->net_mutex);
    handle->net_estimate = {target_bitrate_bps, loss_fraction, rtt_ms};
  }
  on_network_changed_process(handle);
}

zamo_net_estimate_t zamo_get_net_estimate(zamo_handle_s* handle) {
  if (handle == nullptr) return {0, 0.0f, 0};
  return CopyEstimate(handle);
}

// Feeds the uplink estimate, the downlink report and the audio's allocated share to the audio
// control of the first stream in send_audio_map, then spreads its answer: to the handle for the
// next allocation, to the config for the senders, and to the callback.
void zamo_update_audio_strategy(zamo_handle_s* handle) {
  if (handle == nullptr) return;
  rtcore_qos::EngineConfig& config = handle->call_config;
  rtcore_qos::AudioDynamicInfo info;
  if (DownInfoFresh(handle)) {
    // The rate is in 1/256 units, so 64 becomes 0.25. With a stale report the downlink fields keep
    // their defaults.
    info.r_loss = static_cast<float>(config.down_loss_rate) / 256.0f;
    info.drtt = config.down_rtt_ms;
    info.dbw = config.audio_bw_kbps;
  }
  const zamo_net_estimate_t estimate = CopyEstimate(handle);
  std::lock_guard<std::recursive_mutex> lock(handle->pub_mutex);
  if (handle->send_audio_map.empty()) return;
  rtcore_qos::AudioSendStream* stream = handle->send_audio_map.begin()->second;
  bw_alloc_result audio_share;
  qos_bandwidth_allocator_get_result(handle->bw_allocator, &audio_share, kZamoStreamAudio);
  info.ssrc = handle->send_audio_map.begin()->first;
  info.loss = estimate.loss_fraction;
  info.rtt = static_cast<int>(estimate.rtt_ms);
  info.bw = static_cast<int>(estimate.target_bitrate_bps);
  info.a_av_bw = static_cast<int>(audio_share.out_alloc_media);
  // Video is credited with what audio leaves: a target of 500000 bps and an audio share of 40000
  // give 460000.
  info.v_av_bw = info.bw - info.a_av_bw;
  // Without a strategy callback the control is not consulted at all.
  if (handle->audio_strategy.Get().first == nullptr) return;
  rtcore_qos::AudioDynamicControl::UpdateResult result;
  // When the control has no new answer, the earlier redundancy and bitrate stay in force and no
  // callback is made.
  if (!stream->audio_control()->UpdateAudioDynamicInfo(info, &result)) return;
  handle->audio_red_cnt = result.tar_red;
  handle->audio_red_bps = result.tar_red_br;
  config.last_audio_red_count = result.tar_red;
  config.last_audio_red_bps = result.tar_red_br;
  // The audio RED sender reads these two: left at 0 it packs three frames into one packet and
  // repeats none of them in a later one, so a lost packet takes its frames with it.
  config.red_count_limit.store(result.tar_red, std::memory_order_relaxed);
  config.encode_bitrate.store(result.tar_br, std::memory_order_relaxed);
  do_audio_strategy_callback(handle, result);
}

// Applies a server notification. kind decides which struct record is cast to, so the two must
// match; an unknown kind is ignored. pub_mutex is held throughout because the context points at
// send_video_map.
void zamo_on_notify(zamo_handle_s* handle, int32_t kind, const void* record) {
  if (handle == nullptr || record == nullptr) return;
  rtcore_qos::EngineConfig& config = handle->call_config;
  std::lock_guard<std::recursive_mutex> lock(handle->pub_mutex);
  const rtcore_qos::NotifyAppContext context{&handle->send_video_map, &config, handle->clock};
  switch (kind) {
    case kNotifyEventUpstream: {
      const auto& up = *static_cast<const zamo_notify_upstream*>(record);
      const struct {
        int32_t type;
        uint16_t kbps;
        std::atomic<bool>* ok;
      } checks[] = {{kZamoStreamSmall, up.video_bw_small_kbps, &config.small_ok},
                    {kZamoStreamLarge, up.video_bw_large_kbps, &config.large_ok},
                    {kZamoStreamSuper, up.video_bw_super_kbps, &config.super_ok},
                    {kZamoStreamScreen, up.video_bw_screen_kbps, &config.screen_ok}};
      // One report is judged once per stream type, with the same RTT and loss but that type's own
      // bandwidth. The checker is created at the first report and kept in net_checkers for the
      // later ones.
      for (const auto& check : checks) {
        std::shared_ptr<rtcore_qos::CalulateNetWorkIsOK>& checker =
            handle->net_checkers[check.type];
        if (!checker) {
          checker = std::make_shared<rtcore_qos::CalulateNetWorkIsOK>("", 0, 0, 0, handle->clock);
        }
        check.ok->store(checker->IsNetworkOK(up.rtt_ms, up.loss_rate, check.kbps));
      }
      rtcore_qos::ProcessUpstreamInfo(context, up);
      break;
    }
    case kNotifyEventDownstream: {
      const auto& down = *static_cast<const zamo_notify_downstream*>(record);
      config.downlink_ok = handle->downlink_checker->IsNetworkOK(down.sub_rtt, down.sub_loss_rate,
                                                                 down.sub_total_bw);
      rtcore_qos::ProcessDownstreamInfo(context, down);
      break;
    }
    case kNotifyEventModifyCodec:
      rtcore_qos::ProcessModifyCodec(context,
                                     *static_cast<const zamo_notify_modify_codec*>(record));
      break;
    case kNotifyEventVideoSub:
      // An unchanged subscription ends here, without a pass or any change to the tracks.
      if (!rtcore_qos::ProcessVideoSubInfo(context,
                                           *static_cast<const zamo_notify_video_sub*>(record))) {
        break;
      }
      ZAMO_API_LOG(kLogInfo)
          << "kNotifyEventVideoSub, sub changed and trigger_bw_and_strategy_update()";
      on_network_changed_process(handle);
      {
        // track_mutex is taken inside pub_mutex; code that needs both must keep this order. The
        // block releases it before the padding stream is chosen.
        std::lock_guard<std::mutex> track_lock(config.track_mutex);
        for (auto& entry : config.track_table) {
          rtcore_qos::TrackEntry& track = entry.second;
          track.allowed = config.subscription_list->IsStreamAllowed(track.track_label) ? 1 : 0;
          // An allowed track is excluded outright; otherwise the suspended flag decides.
          track.excluded = track.allowed ? 1 : track.suspended;
        }
      }
      zamo_update_padding_ssrc(handle);
      break;
    default:
      break;
  }
}
