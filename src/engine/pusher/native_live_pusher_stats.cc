// The engine's live statistics: flags, configuration values, encoder statistics, the queue
// measurements of the tick and the send statistics of the RTMP pusher, gathered into the
// host's record, with a compact status string of per-plugin queue counters at its end. Runs on
// the caller's thread; each figure is a snapshot of a value other threads keep writing.
#include <string>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/live_pusher_stats_info.h"
#include "common/pusher_support/engine_utils.h"
#include "common/rtcore/rtc_base/logging.h"
#include "core/serial_task_queue.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "engine/pusher/native_live_pusher.h"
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
constexpr char kUploadFpsLocation[] = "native_live_pusher.cpp:6188";
// The position of a key is the column of queue_stats_ that it labels, so the order must follow
// that table. Six characters hold the longest key, five letters and signs, with its terminator.
constexpr char kStatKeys[NativeLivePusher::kQueueStatsColumns][6] = {
    "arem:", "vrem:", "acon:", "vcon:", "apro:", "vpro:", "cmd:", "if:"};
constexpr int kFirstPositiveOnly = 6;  // "cmd:" and "if:" appear only when positive

// Clamps negative values to 0, so -3 becomes 0, and narrows the rest to 32 bits.
int32_t NotNegative(int64_t value) { return value < 0 ? 0 : static_cast<int32_t>(value); }
// A figure divided by 1000, or 0 for one below -999.
int64_t Thousandths(int64_t value) { return value < -999 ? 0 : value / 1000; }

}  // namespace

// Fills the host's record in steps: engine and configuration figures, encoder statistics, queue
// figures, then those of the one pusher held, and last the status string. A field whose plugin is
// missing keeps the value the caller put there, and a refused call leaves the whole record as it
// was.
int32_t NativeLivePusher::GetLiveInfo(avcore::LivePusherStatsInfo& info) {
  if (!IsPreviewing()) {
    LogPrintf(rtc::kLogWarning, kEngineTag, kEngineFile, kStatsLine,
              "GetLiveInfo return invalid param");
    return kErrInvalidState;
  }
  const avcore::LivePusherConfig& config = *config_;
  info.isPushing = pushing_ ? 1 : 0;
  info.isPaused = paused_ ? 1 : 0;
  if (audio_device_) info.audioSampleRate = audio_device_->current_sample_rate();
  if (video_capture_) info.videoCaptureFps = video_capture_->GetCaptureFps();
  if (audio_encoder_) {
    // Query 0 is scaled down by 1000, so 64000 becomes 64; query 1 is taken as it is. The scaled
    // figure cannot come out negative, since integer division already turns -1 to -999 into 0.
    info.audioEncodedBitrate =
        static_cast<int32_t>(Thousandths(audio_encoder_->getAudioEncoderInfo(0)));
    info.audioEncodedFps = NotNegative(audio_encoder_->getAudioEncoderInfo(1));
  }
  // Zero or negative configuration values count as unset and are replaced: channel 1, profile 2
  // and, further down, a GOP of 2. A positive value passes unchanged.
  info.channel = config.audioChannel > 0 ? config.audioChannel : 1;
  info.audioEncoderProfile = config.audioEncoderProfile > 0 ? config.audioEncoderProfile : 2;
  info.audioEncoderMode = NotNegative(config.audioEncoderOption);
  info.videoGop = config.videoGOPSize > 0 ? config.videoGOPSize : 2;
  // Both conditions are needed: codec 1 under a non-zero encoderMode still reports 0.
  info.hardwareHevc = config.encoderMode == 0 && config.videoHardEncoderCodec == 1 ? 1 : 0;
  info.bFrames = config.bFrames;

  // Filled from a single source. Video encoded by the host takes precedence during a screen push,
  // otherwise the encoder plugin answers, and with neither the record keeps its default values.
  avcore::EncoderRealtimeInfo encoder;
  if (extern_video_info_ && config.screenPush) {
    encoder = extern_video_info_->GetEncoderRealtimeInfo();
  } else if (video_encoder_) {
    encoder = video_encoder_->GetEncoderRealtimeInfo();
  }
  // From here on negative figures are reported as 0, except last_qp and bFrames, which pass
  // through unclamped.
  info.videoEncodedBitrate = NotNegative(encoder.measured_bitrate / 1000);
  info.videoEncodedFps = NotNegative(encoder.measured_frame_rate);
  info.videoWidth = NotNegative(encoder.width);
  info.videoHeight = NotNegative(encoder.height);
  info.videoQp = encoder.last_qp;
  info.totalFramesOfEncodedVideo = NotNegative(encoder.frames);
  info.totalTimeOfEncodedVideo = Thousandths(encoder.encoded_duration);
  info.videoEncodeParam = NotNegative(encoder.target_bitrate);
  info.videoEncoderMode = NotNegative(encoder.software);
  info.targetFps = NotNegative(encoder.target_frame_rate);

  // Needs the URL scheme as well as the plugin; without both the field keeps the caller's value.
  if (internal::HasScheme(push_url_, internal::kSchemeRtmp) && rtmp_pusher_) {
    info.totalTimesOfDropingVideoFrames =
        NotNegative(rtmp_pusher_->statistics().drop_operations.load());
  }
  // These four are copies of what the engine's tick last measured; nothing is measured by this
  // call.
  info.audioFramesInEncodeBuffer = monitor_.audio_encoder_remain;
  info.videoFramesInEncodeBuffer = monitor_.video_encoder_remain;
  info.videoFramesInRenderBuffer = monitor_.render_remain;
  info.videoRenderConsumingTimePerFrame = monitor_.render_consume_fps;
  if (video_render_) info.videoRenderFps = video_render_->GetRenderFps();
  if (video_capture_) info.currentlyVideoCapturePts = video_capture_->GetCurrentCapturePts();
  if (audio_process_) {
    info.audioCaptureVolume = audio_process_->capture_gain();
    info.audioMusicVolume = audio_process_->music_gain();
  }
  // The RTMP pusher is looked at first, and only one of the two fills the record. With neither
  // held, fields such as rtt and totalSizeOfUploadedPackets keep their presets.
  if (rtmp_pusher_) {
    FillRtmpStats(info);
  } else if (lumo_pusher_) {
    FillLumoStats(info);
  }
  // Appends to the string instead of replacing it, so text that is already in the record stays in
  // front.
  AppendStatusString(&info.statusString);
  return 0;
}

// Copies the send figures of the RTMP pusher into the record. rtmp_pusher_ must be set, which
// GetLiveInfo checks before the call. Bitrates are divided by 1000 on the way.
void NativeLivePusher::FillRtmpStats(avcore::LivePusherStatsInfo& info) {
  avcore::RtmpPusherPlugin& rtmp = *rtmp_pusher_;
  const avcore::RtmpPushStatistics& s = rtmp.statistics();
  info.audioUploadBitrate = rtmp.GetAudioUploadBitrate() / 1000;
  info.videoUploadBitrate = rtmp.GetVideoUploadBitrate() / 1000;
  // The send frame-rate meters belong to the pusher's queue: read them there.
  float audio_fps = 0, video_fps = 0;
  rtmp.GetTaskQueue()->InvokeInternal(rtc::Location("GetLiveInfo", kUploadFpsLocation), [&] {
    const int64_t now_us = avcore::GetTimeUs();  // the clock the pusher stamps its sends with
    audio_fps = rtmp.statistics().audio_fps().GetRate(now_us);
    video_fps = rtmp.statistics().video_fps().GetRate(now_us);
  });
  // The cast drops the fraction: a measured 24.9 frames per second is reported as 24.
  info.audioUploadFps = static_cast<int32_t>(audio_fps);
  info.videoUploadFps = static_cast<int32_t>(video_fps);
  info.currentlyUploadedAudioFramePts = s.audio_pts_sending;
  info.currentlyUploadedVideoFramePts = s.video_pts_sending;
  // The queue lengths count one packet too many.
  info.audioPacketsInUploadBuffer = s.audio_queue_length > 0 ? s.audio_queue_length - 1 : 0;
  // A length of 5 is reported as 4; the test for a positive length keeps an empty queue at 0
  // instead of -1.
  info.videoPacketsInUploadBuffer = s.video_queue_length > 0 ? s.video_queue_length - 1 : 0;
  // Before the adjustment the pusher keeps capture times in µs, after it times in ms.
  info.beforeAdjustAudioPts = s.last_audio_capture_us / 1000;
  info.beforeAdjustVideoPts = s.last_video_capture_us / 1000;
  // Copied without a division, unlike the capture times above, so that both pairs end up in
  // milliseconds.
  info.afterAdjustAudioPts = s.last_audio_pts_queued;
  info.afterAdjustVideoPts = s.last_video_pts_queued;
  info.previousVideoKeyframePts = s.last_key_frame_pts;
  info.lastVideoPtsInBuffer = s.last_video_pts_enqueued;
  info.lastAudioPtsInBuffer = s.last_audio_pts_enqueued;
  info.totalSizeOfUploadedPackets = s.total_bytes_sent;
  info.totalTimeOfUploading = s.video_send_time_us + s.audio_send_time_us;
  info.totalFramesOfUploadedVideo = s.video_packets_sent;
  info.totalFramesOfUploadedAudio = s.audio_packets_sent;
  // These two fields receive the pusher's dropped-packet counters as they are; nothing converts
  // them to a time.
  info.totalDurationOfDropingVideoFrames = s.video_packets_dropped;
  info.totalDurationOfDropingAudioFrames = s.audio_packets_dropped;
  info.totalVideoFramesLost = s.video_send_failures;
  info.totalAudioFramesLost = s.audio_send_failures;
  info.totalTimesOfDisconnect = s.reconnect_sequences;
  info.totalTimesOfReconnect = s.connect_attempts;
  info.audioDurationFromCaptureToUpload = rtmp.GetAudioDurationFromCaptureToUpload() / 1000;
  info.videoDurationFromCaptureToUpload = rtmp.GetVideoDurationFromCaptureToUpload() / 1000;
  info.currentUploadPacketSize = s.size_sending;
  info.audioVideoPtsDiff = s.pts_gap;
  info.rtmpQueueValue = static_cast<int32_t>(s.max_pts_span);
  info.maxSizeOfAudioPacketsInBuffer = s.largest_audio_packet;
  info.maxSizeOfVideoPacketsInBuffer = s.largest_video_packet;
  // What still waits is the difference of two running totals: 5000 bytes queued and 3200 sent
  // leave 1800.
  info.bytesInUploadBuffer = static_cast<int32_t>(s.bytes_queued - s.total_bytes_sent);
  // Unlike the upload bitrates at the top, these two are asked for over the window set in the
  // configuration.
  info.latestUploadedVideoBitrate = rtmp.GetLatestVideoBitRate(config_->bitrateWindow) / 1000;
  info.latestUploadedAudioBitrate = rtmp.GetLatestAudioBitRate(config_->bitrateWindow) / 1000;
  info.lastUploadedSendSize = rtmp.GetLastUploadedSendSize();
  info.lastUploadedSendTime = rtmp.GetLastUploadedSendTime();
  info.videoUploadFpsHistory = rtmp.GetVideoUploadFpsHistory();
  info.videoPacketsInBufferHistory = rtmp.GetVideoPacketsInBufferHistory();
  info.audioPacketsInBufferHistory = rtmp.GetAudioPacketsInBufferHistory();
  // The delay fields are written only when the current URL has the RTMP scheme; otherwise they
  // keep their earlier values.
  if (internal::HasScheme(push_url_, internal::kSchemeRtmp)) {
    const avcore::RtmpPushStatistics::VideoDelays delays = rtmp.GetLastVideoDelays();
    info.captureDelay = delays.before_encode;
    info.encodeDelay = delays.encode;
    info.sendDelay = delays.send;
    info.totalDelay = delays.total;
  }
}

// The lumo counterpart of FillRtmpStats, reached only when no RTMP pusher is held and lumo_pusher_
// is set. Most values are read straight from the plugin's context. It writes fewer fields than the
// RTMP version, so those it leaves out, such as bytesInUploadBuffer, keep the caller's values.
void NativeLivePusher::FillLumoStats(avcore::LivePusherStatsInfo& info) {
  avcore::LumoPusherPlugin& lumo = *lumo_pusher_;
  avcore::LumoPusherPluginContext& c = *lumo.context();
  info.audioUploadBitrate = c.audio_send_bitrate / 1000;
  info.videoUploadBitrate = c.video_send_bitrate / 1000;
  // Input times are divided by 1000, while the adjusted ones below are already in milliseconds and
  // are copied as they stand.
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
  info.totalDurationOfDropingVideoFrames = c.video_dropped_waiting;
  info.totalDurationOfDropingAudioFrames = c.audio_dropped_waiting;
  info.totalVideoFramesLost = c.video_send_failures;
  info.totalAudioFramesLost = c.audio_send_failures;
  info.audioDurationFromCaptureToUpload = lumo.GetAudioSendDelay() / 1000;
  info.videoDurationFromCaptureToUpload = lumo.GetVideoSendDelay() / 1000;
  info.totalSizeOfUploadedPackets = c.bytes_sent;
  // Microseconds to milliseconds: 20000000 becomes 20000.
  info.totalTimeOfUploading = c.push_duration_us / 1000;
  info.videoUploadFps = c.video_frame_rate;
  {
    // The rate meter is shared with other threads, so it is read under its own mutex, held for
    // this one reading only.
    std::lock_guard<std::mutex> lock(c.send_rate_mutex);
    info.audioUploadFps = static_cast<int32_t>(c.send_rate.GetRate(avcore::GetTimeUs()));
  }
  // The round trip, loss and resend figures are written only for this pusher; after an RTMP fill
  // these fields still hold what the caller had.
  info.rtt = c.rtt;
  info.videoLostRate = c.video_loss_rate;
  info.audioLostRate = c.audio_loss_rate;
  info.videoReSendBitRate = c.video_resend_bitrate / 1000;
  info.audioReSendBitRate = c.audio_resend_bitrate / 1000;
  info.audioVideoPtsDiff = c.av_gap;
  // No separate window is applied here: the latest bitrates repeat the upload bitrates set at the
  // top.
  info.latestUploadedVideoBitrate = c.video_send_bitrate / 1000;
  info.latestUploadedAudioBitrate = c.audio_send_bitrate / 1000;
  info.videoUploadFpsHistory = lumo.GetSendHistoryString();
  if (internal::HasScheme(push_url_, internal::kSchemeLumo)) {
    // Writes the four delays straight into the record, and only while the URL has the lumo scheme.
    lumo.GetNetworkStats(&info.captureDelay, &info.encodeDelay, &info.sendDelay, &info.totalDelay);
  }
}

// Appends one entry per selected counter of each held plugin, built from ",m", the plugin's tag,
// the key and the value. A capture plugin tagged "vc" with 3 in column 5 and 120 in column 7 gives
// ",mvcvpro:3,mvcif:120".
void NativeLivePusher::AppendStatusString(std::string* status) const {
  for (const auto& plugin : HeldPlugins()) {
    const int32_t row = plugin->id();
    // The plugin id serves as the row index, so a plugin whose id lies outside the table is left
    // out instead of reading past the array.
    if (row < 0 || row >= kQueueStatsRows) continue;
    const std::string prefix = ",m" + plugin->tag();
    for (int column = 0; column < kQueueStatsColumns; ++column) {
      const int64_t value = queue_stats_[row][column];
      // Two filters apply: the selection table decides which counters matter for this plugin, and
      // columns 6 and 7 must also be above zero. A selected 0 in column 5 is therefore printed,
      // but in column 6 it is not.
      if (!kQueueStatsSelect[row][column] || (column >= kFirstPositiveOnly && value <= 0)) {
        continue;
      }
      *status += prefix + kStatKeys[column] + std::to_string(value);
    }
  }
}

// An empty string stands for both an engine that is not initialised and a push without a lumo
// pusher; only the first is logged as an error.
std::string NativeLivePusher::GetTraceId() {
  // Only the lumo pusher has a trace id.
  if (!initialized_) {
    LogPrintf(rtc::kLogError, kEngineTag, kEngineFile, kStatsLine, "GetTraceId invalid state");
    return std::string();
  }
  // Takes a reference of its own, so the plugin outlives the call below even if another thread
  // clears the holder atomically in the meantime.
  const std::shared_ptr<avcore::LumoPusherPlugin> lumo = std::atomic_load(&lumo_pusher_);
  return lumo ? lumo->GetTraceId() : std::string();
}

}  // namespace engine
