/*
 * Turns encoded audio frames into RTP through one RTP/RTCP module and reports what was sent. The
 * constructor wires the module to the transport and, if there is one, to the transport
 * controller's pacer, packet router and feedback observers; media flows once Start has switched
 * sending on. Each frame updates the ranking and encode-time extremes and then goes to the module,
 * whose callbacks deliver packet counters in return. GetStats turns those running counters into
 * deltas against a snapshot that moves only on a reset. The counters, extremes and first-event
 * times share counters_mutex_, which is released before the module or the event callback is
 * called.
 */
#include "qos_client/zamo/rtcore/call/audio_send_stream.h"

#include <algorithm>
#include <cstring>

#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"
#include "qos_client/zamo/rtcore/modules/audio_dynamic_control/audio_dynamic_control.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp_transport_controller_send_interface.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/send_side_congestion_controller.h"
#include "qos_client/zamo/rtcore/modules/pacing/packet_router.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_delay_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"

namespace rtcore_qos {
namespace {

constexpr char kSourceName[] = "qos_client/zamo/rtcore/call/audio_send_stream";
constexpr int kDefaultRecordDelayMs = 30;

}  // namespace

// Lines of this file carry the module's own source name.
#define STREAM_LOG(sev) \
  RTC_LOG_IF_ENABLED(sev, kSourceName, __LINE__, ::rtc::sev) << ::rtcore_qos::kZamoLogPrefix

// start_ms_ reads clock_ during initialization, so clock_ has to stay declared before it in the
// class. It is the zero point of both first-event times.
AudioSendStream::AudioSendStream(const AudioSendStreamConfig& config)
    : config_(config),
      engine_config_(config.engine_config),
      clock_(config.clock ? config.clock : rtcore::Clock::SystemClock()),
      start_ms_(clock_->NowMillis()) {
  RtpTransportControllerSendInterface* controller = config_.transport_controller;
  RtpRtcp::Configuration module_config;
  module_config.audio = true;
  module_config.clock = clock_;
  module_config.outgoing_transport = config_.transport;
  // Without a controller these fields keep their defaults, and the module sends straight to
  // config_.transport instead of going through a pacer.
  if (controller) {
    module_config.transport_feedback_callback = controller->transport_feedback_observer();
    module_config.paced_sender = controller->packet_sender();
    module_config.transport_sequence_number_allocator = controller->packet_router();
    // Null while the controller runs without its congestion controller.
    if (SendSideCongestionController* cc = controller->send_side_cc()) {
      module_config.bandwidth_callback = cc->GetBandwidthObserver();
    }
  }
  module_config.rtcp_packet_type_counter_observer = this;
  module_config.fec_mode = config_.protocol_version;
  module_config.qos_state = engine_config_;
  module_config.send_stream_settings = config_.send_stream_settings;
  rtp_rtcp_ = RtpRtcp::CreateRtpRtcp(module_config);

  rtp_rtcp_->SetSendingStatus(false);
  rtp_rtcp_->SetSendingMediaStatus(false);
  rtp_rtcp_->SetRTCPStatus(RtcpMode::kCompound);
  rtp_rtcp_->SetSSRC(config_.ssrc);
  rtp_rtcp_->SetCNAME(config_.c_name.c_str());
  rtp_rtcp_->SetRtpClockRate(static_cast<int8_t>(config_.payload_type), config_.sample_rate_hz);
  CodecInst codec;
  codec.pltype = config_.payload_type;
  std::strncpy(codec.plname, config_.payload_name.c_str(), sizeof(codec.plname) - 1);
  codec.plfreq = config_.sample_rate_hz;
  codec.channels = static_cast<size_t>(config_.channels);
  rtp_rtcp_->RegisterSendPayload(codec);
  rtp_rtcp_->RegisterSendChannelRtpStatisticsCallback(this);

  // The engine's configuration gives unique, valid ids; a refusal is only logged.
  RegisterSendRtpHeaderExtensions(rtp_rtcp_.get(), config_.extensions, "AudioSendStream",
                                  config_.ssrc);

  // The router receives a raw pointer, and only once the module is fully configured. The
  // destructor has to take it out again before the module is freed.
  if (controller) controller->packet_router()->AddSendRtpModule(rtp_rtcp_.get());

  AudioDynamicControl::Config control_config;
  // Negative settings are clamped before the cast: -1 would otherwise become 4294967295.
  control_config.def_brt = static_cast<uint32_t>(std::max(config_.default_bitrate_bps, 0));
  control_config.smpl_rt = static_cast<uint32_t>(std::max(config_.sample_rate_hz, 0));
  control_config.chnl_cnt = static_cast<uint8_t>(config_.channels);
  control_config.cfg_eng_mode = config_.engine_mode;
  audio_control_ = std::make_unique<AudioDynamicControl>(control_config, engine_config_, clock_);
  // The congestion controller's limits follow the audio engine mode.
  if (SendSideCongestionController* cc = controller ? controller->send_side_cc() : nullptr) {
    // The mode is read back from the control, not from config_, because the control may replace
    // it: a configured 25 comes back as 1.
    cc->SetEngineMode(audio_control_->GetEngineMode());
  }
}

AudioSendStream::~AudioSendStream() {
  if (config_.transport_controller) {
    config_.transport_controller->packet_router()->RemoveSendRtpModule(rtp_rtcp_.get());
  }
  audio_control_.reset();
  // The module holds this object as its observer, and counters_mutex_ is declared after rtp_rtcp_,
  // so it would be destroyed first by default. Freeing the module here ends the callbacks while
  // the mutex and counters still exist.
  rtp_rtcp_.reset();
}

void AudioSendStream::Start() {
  rtp_rtcp_->SetSendingStatus(true);
  rtp_rtcp_->SetSendingMediaStatus(true);
}

bool AudioSendStream::SendAudioData(const EncodedAudioFrame& frame) {
  // Set before the send so that the level applies to this frame.
  rtp_rtcp_->SetAudioRankingLevel(frame.ranking_level, frame.ranking_score);
  {
    // The lock covers the extremes alone. Sending under it would deadlock if the module called
    // DataCountersUpdated on this same thread, as the mutex is not recursive. The extremes also
    // include frames that the module then refuses.
    std::lock_guard<std::mutex> lock(counters_mutex_);
    // -1 means no frame since the last reset, so the first level is taken as it is. Levels 30, 12,
    // 20 leave 12.
    if (stats_.min_ranking_level == -1 || frame.ranking_level < stats_.min_ranking_level) {
      stats_.min_ranking_level = frame.ranking_level;
    }
    const uint32_t encode_ms = static_cast<uint32_t>(frame.encode_time_ms);
    if (encode_ms > stats_.max_encode_ms) stats_.max_encode_ms = encode_ms;
  }
  const int64_t capture_ms = frame.capture_time_us / 1000;
  const bool sent = rtp_rtcp_->SendOutgoingData(frame.frame_type, frame.payload_type,
                                                frame.rtp_timestamp, capture_ms, frame.payload,
                                                frame.payload_size, nullptr, nullptr, nullptr);
  if (!sent) return false;
  AudioDelayStatistics& delays = AudioDelayStatistics::Instance();
  // Delay samples are keyed by RTP timestamp and taken for frames that carry data; an empty frame
  // that was sent still counts as a success but adds no capture time.
  if (frame.payload != nullptr && frame.payload_size != 0) {
    delays.SetCaptureTime(frame.rtp_timestamp, capture_ms);
  } else {
    delays.CountFrameWithoutPayload();
  }
  return true;
}

void AudioSendStream::OnFirstFrameSent(int64_t time_ms) {
  {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    // Zero means that no frame has been seen yet. The first caller stores its time and later ones
    // return, so the event fires once; the callback runs after the lock is released.
    if (first_frame_ms_ != 0) return;
    first_frame_ms_ = time_ms;
  }
  STREAM_LOG(kLogInfo) << "[first_frame] is_first frame audio send " << time_ms << " ssrc "
                       << config_.ssrc;
  if (config_.event_callback) {
    config_.event_callback->OnPubAudioFirstFrame(time_ms - start_ms_, config_.ssrc);
  }
}

void AudioSendStream::DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) {
  const int64_t first_ms = counters.first_packet_time_ms;
  {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    // Stored before the early return, since GetStats needs the newest totals from every callback
    // while the event below belongs to the first one.
    data_counters_ = counters;
    if (first_packet_ms_ != 0) return;
    first_packet_ms_ = first_ms;
  }
  STREAM_LOG(kLogInfo) << "[first_frame] is_first packet audio send " << first_ms
                       << " start_ms_=" << start_ms_ << " ssrc " << ssrc;
  if (config_.event_callback) {
    config_.event_callback->OnPubAudioFirstPacket(first_ms - start_ms_, ssrc);
  }
}

void AudioSendStream::RtcpPacketTypesCounterUpdated(uint32_t /*ssrc*/,
                                                    const RtcpPacketTypeCounter& counter) {
  // Counters without NACKs are dropped, so the last stored ones stay in place for the next delta.
  if (counter.nack_packets == 0) return;
  std::lock_guard<std::mutex> lock(counters_mutex_);
  rtcp_counter_ = counter;
}

// With reset false the baseline stays, so the deltas keep growing from the last reset. The module,
// the delay statistics and the record delay are read before the lock is taken.
AudioSendStream::Stats AudioSendStream::GetStats(bool reset) {
  uint32_t total = 0;
  uint32_t video = 0;
  uint32_t fec = 0;
  uint32_t nack = 0;
  uint32_t padding = 0;
  rtp_rtcp_->BitrateSent(&total, &video, &fec, &nack, &padding);

  int delay_min = 0;
  int delay_avg = 0;
  int delay_max = 0;
  uint32_t delay_ssrc = 0;
  AudioDelayStatistics::Instance().GetSummary(&delay_min, &delay_avg, &delay_max, &delay_ssrc);
  int record_delay_ms = 0;
  // The default of 30 ms applies without an engine configuration, without a reader, or when the
  // reader returns false; it then overwrites whatever the reader left in the variable.
  if (!engine_config_ || !config_.record_delay_reader ||
      !config_.record_delay_reader(engine_config_->engine, &record_delay_ms)) {
    record_delay_ms = kDefaultRecordDelayMs;
  }

  std::lock_guard<std::mutex> lock(counters_mutex_);
  stats_.total_bitrate_bps = total;
  // Widened before subtracting, so parts larger than the total give a negative number instead of
  // wrapping. A total of 64000 with 4000 NACK and 10000 padding gives 50000.
  stats_.media_bitrate_bps = static_cast<int64_t>(total) - nack - padding;
  stats_.padding_bitrate_bps = padding;
  stats_.nack_bitrate_bps = nack;
  stats_.nack_packets_delta = rtcp_counter_.nack_packets - last_rtcp_counter_.nack_packets;
  stats_.packets_sent_delta =
      data_counters_.transmitted.packets - last_data_counters_.transmitted.packets;
  stats_.retransmit_delta =
      data_counters_.retransmitted.packets - last_data_counters_.retransmitted.packets;
  stats_.padding_packets_delta =
      data_counters_.padding_resend.packets - last_data_counters_.padding_resend.packets;
  stats_.uplink_delay_1 = delay_min;
  stats_.uplink_delay_2 = delay_avg;
  stats_.uplink_delay_3 = delay_max;
  stats_.total_delay_ms = record_delay_ms + delay_max;
  // Copied before the reset below, which would otherwise wipe the extremes the caller is asking
  // for.
  const Stats result = stats_;
  if (reset) {
    last_rtcp_counter_ = rtcp_counter_;
    last_data_counters_ = data_counters_;
    stats_.min_ranking_level = -1;
    stats_.max_encode_ms = 0;
  }
  return result;
}

// Records and logs the flag; the module's sending status and SendAudioData do not depend on it.
void AudioSendStream::SetSuspended(bool suspended) {
  is_suspended_ = suspended;
  STREAM_LOG(kLogInfo) << "SetSuspended is_suspended_ " << (suspended ? 1 : 0)
                       << " ,ssrc:" << config_.ssrc << " ,track_id_:" << config_.track_id;
}

void AudioSendStream::OnPacketArrive(const std::vector<ArrivedPacket>& packets) {
  rtp_rtcp_->OnPacketArrive(packets);
}

}  // namespace rtcore_qos
