// The engine's live statistics: sampling of the plugins' queue statistics and the host's
// statistics record, gathered from the figures, the configuration, the encoders and the
// transport.
#include "engine/pusher/live_statistics.h"

#include <memory>
#include <string>
#include <vector>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/live_pusher_stats_info.h"
#include "common/pusher_support/engine_utils.h"
#include "common/rtcore/rtc_base/logging.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"

namespace engine {
namespace {

using internal::kEngineFile;
using internal::kEngineTag;

constexpr int kStatsLine = 6120;
// Indexed by column, so the order must match QueueStat and the columns of kSelect. Each key is
// five characters at most, which with the terminator fills the six bytes; a longer key needs a
// wider array.
constexpr char kStatKeys[LiveStatistics::kColumns][6] = {
    "arem:", "vrem:", "acon:", "vcon:", "apro:", "vpro:", "cmd:", "if:"};
// Has to equal the position of kCmd in QueueStat. Columns 0 to 5 are written to the status string
// even when they are zero.
constexpr int kFirstPositiveOnly = 6;  // "cmd:" and "if:" appear only when positive

// Clamps the low end only: -1 becomes 0, while the cast sets no limit for values above the int32_t
// range.
int32_t NotNegative(int64_t value) { return value < 0 ? 0 : static_cast<int32_t>(value); }
// A figure divided by 1000, or 0 for one below -999.
int64_t Thousandths(int64_t value) { return value < -999 ? 0 : value / 1000; }

// Columns of the queue statistics.
enum QueueStat { kArem, kVrem, kAcon, kVcon, kApro, kVpro, kCmd, kIf };

// Turns a column into one call on the monitor: a pending count for kArem and kVrem, a count delta
// for kAcon, kVcon and kCmd, and an output delta for kApro (output 0) and kVpro (output 1). kIf
// has no case of its own and lands in default, so a new column needs its case added here or it
// would report the execution time.
int64_t SampleStat(avcore::TaskQueueMonitor* monitor, int column) {
  switch (column) {
    case kArem:
      return monitor->GetPending(avcore::kTaskRowAudio);
    case kVrem:
      return monitor->GetPending(avcore::kTaskRowVideo);
    case kAcon:
      return monitor->GetCountDelta(avcore::kTaskRowAudio, 0);
    case kVcon:
      return monitor->GetCountDelta(avcore::kTaskRowVideo, 0);
    case kApro:
      return monitor->GetOutputDelta(0);
    case kVpro:
      return monitor->GetOutputDelta(1);
    case kCmd:
      return monitor->GetCountDelta(avcore::kTaskRowCommand, 0);
    default:
      return monitor->TakeAverageExecTime();
  }
}

}  // namespace

// clang-format off
const bool LiveStatistics::kSelect[kRows][kColumns] = {
    // arem vrem acon vcon apro vpro cmd if
    {0, 0, 1, 0, 1, 0, 1, 1},  // 0 audio device
    {0, 0, 1, 0, 1, 0, 1, 1},  // 1 audio process
    {0, 0, 0, 0, 0, 0, 1, 1},  // 2 live player
    {1, 0, 1, 0, 1, 0, 1, 1},  // 3 audio encoder
    {0, 0, 0, 0, 0, 1, 1, 1},  // 4 capture
    {0, 1, 0, 1, 0, 1, 1, 1},  // 5 video encoder
    {0, 1, 0, 1, 0, 1, 1, 1},  // 6 render
    {0, 0, 0, 0, 0, 0, 1, 1},  // 7 canvas
    {1, 0, 0, 0, 0, 0, 1, 1},  // 8
    {0, 1, 0, 0, 0, 1, 1, 1},  // 9 custom video
    {0, 0, 0, 0, 0, 0, 0, 0},  // 10
    {1, 1, 0, 1, 1, 1, 1, 1},  // 11 lumo pusher
    {1, 1, 0, 1, 1, 1, 1, 1},  // 12 RTMP pusher
    {0, 0, 0, 1, 0, 1, 1, 1},  // 13 detect
    {0, 0, 0, 0, 0, 0, 1, 1},  // 14 sharpen
};
// clang-format on

void LiveStatistics::Sample() {
  // Only plugins held at this moment are refreshed. The row of a plugin that has since gone is not
  // cleared here, so it keeps its last sample, and the figures copied from that row below keep it
  // too.
  for (const auto& plugin : engine_.HeldPlugins()) {
    const int32_t row = plugin->id();
    avcore::TaskQueueMonitor* monitor = plugin->GetTaskQueue()->monitor().get();
    // The id is used directly as an array index, so it must be checked before kSelect or
    // queue_stats_ is touched. A plugin whose queue has no monitor is skipped and its row stays as
    // it was.
    if (row < 0 || row >= kRows || !monitor) continue;
    for (int column = 0; column < kColumns; ++column) {
      // Cells that are not selected are neither read from the monitor nor written, so a figure is
      // only meaningful if kSelect has a 1 for its row and column. For example, render_consume_fps
      // below needs column vcon in row 6.
      if (kSelect[row][column]) queue_stats_[row][column] = SampleStat(monitor, column);
    }
  }
  // Reads back the stored cell instead of asking the monitor again, so the figures and the status
  // string come from the same sample. The 64-bit value is narrowed to the 32 bits of the figures.
  auto stat = [this](int32_t row, int column) {
    return static_cast<int32_t>(queue_stats_[row][column]);
  };
  // Without a capture plugin this figure is left alone, whereas the figures after it are copied on
  // every call, whether or not their plugin is held.
  if (engine_.VideoCapture())
    figures_.capture_produce_fps = stat(avcore::kCaptureVideoPluginId, kVpro);
  // Count and output deltas are stored as frame rates without dividing by elapsed time. That fits
  // the 1000 ms tick; sampling at another interval would need scaling here.
  figures_.render_consume_fps = stat(avcore::kVideoRenderPluginId, kVcon);
  figures_.encoder_produce_fps = stat(avcore::kVideoEncoderPluginId, kVpro);
  figures_.rtmp_consume_fps = stat(avcore::kRtmpPusherPluginId, kVcon);
  figures_.render_remain = stat(avcore::kVideoRenderPluginId, kVrem);
  figures_.audio_encoder_remain = stat(avcore::kAudioEncoderPluginId, kArem);
  figures_.video_encoder_remain = stat(avcore::kVideoEncoderPluginId, kVrem);
  figures_.rtmp_audio_remain = stat(avcore::kRtmpPusherPluginId, kArem);
  figures_.rtmp_video_remain = stat(avcore::kRtmpPusherPluginId, kVrem);
}

// Builds the record in stages: engine state and configuration, encoder measurements, sampled
// figures, then one transport's statistics and the status string. A field whose source is absent
// is mostly left as the caller passed it, for example audioSampleRate without an audio device, so
// the caller should start from a freshly initialized record.
int32_t LiveStatistics::GetLiveInfo(avcore::LivePusherStatsInfo& info) {
  if (!engine_.IsPreviewing()) {
    LogPrintf(rtc::kLogWarning, kEngineTag, kEngineFile, kStatsLine,
              "GetLiveInfo return invalid param");
    return kErrInvalidState;
  }
  const avcore::LivePusherConfig& config = engine_.EngineConfig();
  // These local shared pointers keep each plugin alive until the function returns, even if the
  // engine queue lets go of its own reference meanwhile. Test and use the locals rather than
  // calling the getters again, which could give a different answer the second time.
  const std::shared_ptr<avcore::AudioDevicePlugin> audio_device = engine_.AudioDevice();
  const std::shared_ptr<avcore::AudioProcessPlugin2> audio_process = engine_.AudioProcess();
  const std::shared_ptr<avcore::AudioEncoderPlugin> audio_encoder = engine_.AudioEncoder();
  const std::shared_ptr<avcore::CaptureVideoPlugin> video_capture = engine_.VideoCapture();
  const std::shared_ptr<avcore::VideoEncoderPlugin> video_encoder = engine_.VideoEncoder();
  const std::shared_ptr<avcore::VideoRenderPlugin> video_render = engine_.VideoRender();
  const std::shared_ptr<avcore::RtmpPusherPlugin> rtmp_pusher = engine_.RtmpPusher();
  const std::shared_ptr<avcore::LumoPusherPlugin> lumo_pusher = engine_.LumoPusher();
  const std::shared_ptr<avcore::ExternVideoPacketInfo> extern_video = engine_.ExternVideoInfo();
  const std::string& push_url = engine_.PushUrl();
  info.isPushing = engine_.IsPushing() ? 1 : 0;
  info.isPaused = engine_.IsPaused() ? 1 : 0;
  if (audio_device) info.audioSampleRate = audio_device->current_sample_rate();
  if (video_capture) info.videoCaptureFps = video_capture->GetCaptureFps();
  if (audio_encoder) {
    // Selector 0 is scaled down by 1000, so 64000 is reported as 64, and a negative result ends up
    // as 0. Selector 1 below is taken unscaled.
    info.audioEncodedBitrate =
        static_cast<int32_t>(Thousandths(audio_encoder->getAudioEncoderInfo(0)));
    info.audioEncodedFps = NotNegative(audio_encoder->getAudioEncoderInfo(1));
  }
  // Zero or negative settings count as unset, and the record then shows the fallback: 1 channel
  // here, profile 2 and a GOP size of 2 below.
  info.channel = config.audioChannel > 0 ? config.audioChannel : 1;
  info.audioEncoderProfile = config.audioEncoderProfile > 0 ? config.audioEncoderProfile : 2;
  info.audioEncoderMode = NotNegative(config.audioEncoderOption);
  info.videoGop = config.videoGOPSize > 0 ? config.videoGOPSize : 2;
  info.hardwareHevc = avcore::PushesHevc(config) ? 1 : 0;
  info.bFrames = config.bFrames;

  avcore::EncoderRealtimeInfo encoder;
  // The host's own frame counts are used only when screenPush is set; otherwise they are ignored
  // even if the object exists. With neither source, the fields below are filled from the
  // default-constructed record.
  if (extern_video && config.screenPush) {
    encoder = extern_video->GetEncoderRealtimeInfo();
  } else if (video_encoder) {
    encoder = video_encoder->GetEncoderRealtimeInfo();
  }
  // The division truncates toward zero and NotNegative removes what is still negative: 2500999
  // gives 2500, and -1500 gives 0.
  info.videoEncodedBitrate = NotNegative(encoder.measured_bitrate / 1000);
  info.videoEncodedFps = NotNegative(encoder.measured_frame_rate);
  info.videoWidth = NotNegative(encoder.width);
  info.videoHeight = NotNegative(encoder.height);
  // Copied without the clamp its neighbours get, so a negative value reaches the caller unchanged.
  info.videoQp = encoder.last_qp;
  info.totalFramesOfEncodedVideo = NotNegative(encoder.frames);
  // The duration is kept in microseconds and reported in milliseconds: a first frame at 1000000
  // and a last one at 3500000 give 2500000, reported as 2500.
  info.totalTimeOfEncodedVideo = Thousandths(encoder.encoded_duration);
  info.videoEncodeParam = NotNegative(encoder.target_bitrate);
  info.videoEncoderMode = NotNegative(encoder.software);
  info.targetFps = NotNegative(encoder.target_frame_rate);

  // Needs both an RTMP push URL and a held RTMP pusher; otherwise the drop count stays as the
  // caller passed it.
  if (internal::HasScheme(push_url, internal::kSchemeRtmp) && rtmp_pusher) {
    info.totalTimesOfDropingVideoFrames =
        NotNegative(rtmp_pusher->statistics().drop_operations.load());
  }
  // The buffer figures come from the last Sample, not from the queues themselves, so they can lag
  // behind the values read directly from the plugins by about one tick.
  info.audioFramesInEncodeBuffer = figures_.audio_encoder_remain;
  info.videoFramesInEncodeBuffer = figures_.video_encoder_remain;
  info.videoFramesInRenderBuffer = figures_.render_remain;
  info.videoRenderConsumingTimePerFrame = figures_.render_consume_fps;
  if (video_render) info.videoRenderFps = video_render->GetRenderFps();
  if (video_capture) info.currentlyVideoCapturePts = video_capture->GetCurrentCapturePts();
  if (audio_process) {
    info.audioCaptureVolume = audio_process->capture_gain();
    info.audioMusicVolume = audio_process->music_gain();
  }
  // The RTMP pusher takes precedence when both transports are held. With neither, the transport
  // fields are not written.
  if (rtmp_pusher) {
    FillRtmpStats(*rtmp_pusher, info);
  } else if (lumo_pusher) {
    FillLumoStats(*lumo_pusher, info);
  }
  // Text is appended, not assigned, so passing the same record in again without clearing
  // statusString makes it grow.
  AppendStatusString(&info.statusString);
  return 0;
}

void LiveStatistics::FillRtmpStats(avcore::RtmpPusherPlugin& rtmp,
                                   avcore::LivePusherStatsInfo& info) {
  const avcore::LivePusherConfig& config = engine_.EngineConfig();
  const avcore::RtmpPushStatistics& s = rtmp.statistics();
  info.audioUploadBitrate = rtmp.GetAudioUploadBitrate() / 1000;
  info.videoUploadBitrate = rtmp.GetVideoUploadBitrate() / 1000;
  const int64_t now_us = avcore::GetTimeUs();  // the clock the pusher stamps its sends with
  // Both upload rates are computed against the single clock reading above, so they describe the
  // same instant.
  info.audioUploadFps = static_cast<int32_t>(rtmp.statistics().GetAudioUploadFps(now_us));
  info.videoUploadFps = static_cast<int32_t>(rtmp.statistics().GetVideoUploadFps(now_us));
  info.currentlyUploadedAudioFramePts = s.audio_pts_sent;
  // The video time fields in this function are filled from decode timestamps, although they are
  // named Pts. With B-frames, decode and presentation times can differ.
  info.currentlyUploadedVideoFramePts = s.video_dts_sent;
  // The queue lengths count one packet too many.
  info.audioPacketsInUploadBuffer = s.audio_queue_length > 0 ? s.audio_queue_length - 1 : 0;
  // The test on the length keeps an empty queue at 0 instead of -1: lengths 0, 1 and 3 are
  // reported as 0, 0 and 2.
  info.videoPacketsInUploadBuffer = s.video_queue_length > 0 ? s.video_queue_length - 1 : 0;
  // Before the adjustment the pusher keeps capture times in µs, after it times in ms.
  info.beforeAdjustAudioPts = s.last_audio_capture_us / 1000;
  info.beforeAdjustVideoPts = s.last_video_dts_us / 1000;
  info.afterAdjustAudioPts = s.last_audio_pts_queued;
  info.afterAdjustVideoPts = s.last_video_dts_queued;
  info.previousVideoKeyframePts = s.last_key_frame_dts;
  info.lastVideoPtsInBuffer = s.last_video_dts_enqueued;
  info.lastAudioPtsInBuffer = s.last_audio_pts_enqueued;
  info.totalSizeOfUploadedPackets = s.total_bytes_sent;
  info.totalTimeOfUploading = s.video_send_time_us + s.audio_send_time_us;
  info.totalFramesOfUploadedVideo = s.video_packets_sent;
  info.totalFramesOfUploadedAudio = s.audio_packets_sent;
  // Despite its name this field carries a number of dropped packets, not a time, and so does the
  // audio field below.
  info.totalDurationOfDropingVideoFrames = s.video_packets_dropped;
  info.totalDurationOfDropingAudioFrames = s.audio_packets_dropped;
  info.totalVideoFramesLost = s.video_send_failures;
  info.totalAudioFramesLost = s.audio_send_failures;
  info.totalTimesOfDisconnect = s.reconnect_sequences;
  info.totalTimesOfReconnect = s.connect_attempts;
  info.audioDurationFromCaptureToUpload = rtmp.GetAudioDurationFromCaptureToUpload() / 1000;
  info.videoDurationFromCaptureToUpload = rtmp.GetVideoDurationFromCaptureToUpload() / 1000;
  info.currentUploadPacketSize = s.size_sending;
  info.audioVideoPtsDiff = s.dts_gap;
  info.rtmpQueueValue = static_cast<int32_t>(s.max_dts_span);
  info.maxSizeOfAudioPacketsInBuffer = s.largest_audio_packet;
  info.maxSizeOfVideoPacketsInBuffer = s.largest_video_packet;
  // The backlog is the difference of two running totals: 500000 bytes queued and 420000 sent leave
  // 80000. The subtraction happens before the narrowing, so the totals may outgrow 32 bits as long
  // as their difference fits.
  info.bytesInUploadBuffer = static_cast<int32_t>(s.bytes_queued - s.total_bytes_sent);
  // The averaging window is taken from the configuration, unlike the upload bitrates near the top
  // of this function, which are asked for without one.
  info.latestUploadedVideoBitrate = rtmp.GetLatestVideoBitRate(config.bitrateWindow) / 1000;
  info.latestUploadedAudioBitrate = rtmp.GetLatestAudioBitRate(config.bitrateWindow) / 1000;
  info.lastUploadedSendSize = rtmp.GetLastUploadedSendSize();
  info.lastUploadedSendTime = rtmp.GetLastUploadedSendTime();
  info.videoUploadFpsHistory = rtmp.GetVideoUploadFpsHistory();
  info.videoPacketsInBufferHistory = rtmp.GetVideoPacketsInBufferHistory();
  info.audioPacketsInBufferHistory = rtmp.GetAudioPacketsInBufferHistory();
  // The pusher can be held while the URL has another scheme; the four delay fields are then left
  // untouched.
  if (internal::HasScheme(engine_.PushUrl(), internal::kSchemeRtmp)) {
    const avcore::RtmpPushStatistics::VideoDelays delays = rtmp.GetLastVideoDelays();
    info.captureDelay = delays.before_encode;
    info.encodeDelay = delays.encode;
    info.sendDelay = delays.send;
    info.totalDelay = delays.total;
  }
}

void LiveStatistics::FillLumoStats(avcore::LumoPusherPlugin& lumo,
                                   avcore::LivePusherStatsInfo& info) {
  // The context is dereferenced at once, so the plugin must have one by the time it is held here.
  avcore::LumoPusherPluginContext& c = *lumo.context();
  info.audioUploadBitrate = c.audio_send_bitrate / 1000;
  info.videoUploadBitrate = c.video_send_bitrate / 1000;
  // Input times are divided by 1000 to match the adjusted times below, which are already in
  // milliseconds.
  info.beforeAdjustAudioPts = c.last_audio_input_pts / 1000;
  info.beforeAdjustVideoPts = c.last_video_input_pts / 1000;
  info.afterAdjustAudioPts = c.audio_pts_ms;
  info.afterAdjustVideoPts = c.video_pts_ms;
  info.currentlyUploadedAudioFramePts = c.last_sent_audio_pts;
  info.currentlyUploadedVideoFramePts = c.last_sent_video_pts;
  // Packets go out as they come: nothing waits in an upload buffer.
  info.audioPacketsInUploadBuffer = 0;
  info.videoPacketsInUploadBuffer = 0;
  info.totalFramesOfUploadedVideo = c.video_sent;
  info.totalFramesOfUploadedAudio = c.audio_sent;
  // As with RTMP, a count of dropped items goes into a field named for a duration.
  info.totalDurationOfDropingVideoFrames = c.video_dropped_waiting;
  info.totalDurationOfDropingAudioFrames = c.audio_dropped_waiting;
  info.totalVideoFramesLost = c.video_send_failures;
  info.totalAudioFramesLost = c.audio_send_failures;
  info.audioDurationFromCaptureToUpload = lumo.GetAudioSendDelay() / 1000;
  info.videoDurationFromCaptureToUpload = lumo.GetVideoSendDelay() / 1000;
  info.totalSizeOfUploadedPackets = c.bytes_sent;
  // Microseconds become milliseconds: 2500000 is reported as 2500.
  info.totalTimeOfUploading = c.push_duration_us / 1000;
  info.videoUploadFps = c.video_frame_rate;
  {
    // send_rate is read under its own mutex, and the enclosing block releases it right after that
    // one read, so the remaining copies do not hold up another user of the lock.
    std::lock_guard<std::mutex> lock(c.send_rate_mutex);
    info.audioUploadFps = static_cast<int32_t>(c.send_rate.GetRate(avcore::GetTimeUs()));
  }
  info.rtt = c.rtt;
  info.videoLostRate = c.video_loss_rate;
  info.audioLostRate = c.audio_loss_rate;
  info.videoReSendBitRate = c.video_resend_bitrate / 1000;
  info.audioReSendBitRate = c.audio_resend_bitrate / 1000;
  info.audioVideoPtsDiff = c.av_gap;
  // These two repeat the upload bitrates set at the top of this function; bitrateWindow has no
  // effect for this transport.
  info.latestUploadedVideoBitrate = c.video_send_bitrate / 1000;
  info.latestUploadedAudioBitrate = c.audio_send_bitrate / 1000;
  info.videoUploadFpsHistory = lumo.GetSendHistoryString();
  // The four delays are written through the pointers, and only for a push URL of the lumo scheme;
  // otherwise they keep the caller's values.
  if (internal::HasScheme(engine_.PushUrl(), internal::kSchemeLumo)) {
    lumo.GetNetworkStats(&info.captureDelay, &info.encodeDelay, &info.sendDelay, &info.totalDelay);
  }
}

// Formats the cells stored by the last Sample without querying any monitor. A plugin tagged X with
// a vrem of 3 contributes ",mXvrem:3", and the prefix is repeated for each of its columns.
void LiveStatistics::AppendStatusString(std::string* status) const {
  for (const auto& plugin : engine_.HeldPlugins()) {
    const int32_t row = plugin->id();
    // Only the id is checked here, not the monitor. A held plugin that was never sampled therefore
    // still shows its selected columns 0 to 5, normally with their initial 0.
    if (row < 0 || row >= kRows) continue;
    const std::string prefix = ",m" + plugin->tag();
    for (int column = 0; column < kColumns; ++column) {
      const int64_t value = queue_stats_[row][column];
      // For row 0 with acon 50, apro 0, cmd 0 and if 2, this lets through acon, apro and if: the
      // zero apro is below kFirstPositiveOnly and stays, while the zero cmd is left out.
      if (!kSelect[row][column] || (column >= kFirstPositiveOnly && value <= 0)) {
        continue;
      }
      *status += prefix + kStatKeys[column] + std::to_string(value);
    }
  }
}

std::string LiveStatistics::GetTraceId() {
  // Only the lumo pusher has a trace id.
  if (!engine_.IsInitialized()) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kStatsLine, "GetTraceId invalid state");
    return std::string();
  }
  // The local pointer keeps the pusher alive during the call. An empty result can mean either an
  // uninitialized engine, which is also logged, or no lumo pusher, which is not.
  const std::shared_ptr<avcore::LumoPusherPlugin> lumo = engine_.LumoPusher();
  return lumo ? lumo->GetTraceId() : std::string();
}

}  // namespace engine
