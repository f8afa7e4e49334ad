/*
 * Publishes one video stream: it configures an RTP/RTCP module, feeds encoded frames to it through
 * a payload router, and turns the module's callbacks into statistics and first-packet and
 * first-frame events. An encoded frame is split into NAL units if the caller has not done so,
 * counted as input and passed to the router, which stays inactive until Start. The module reports
 * packets, NACKs and frame counts back to this object, which stores them under one mutex.
 * UpdateStats subtracts a saved baseline from those totals and moves the baseline when asked to
 * reset.
 */
#include "qos_client/zamo/rtcore/video_send_stream/video_send_stream.h"

#include <algorithm>
#include <cstring>

#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/rtp_transport_controller_send_interface.h"
#include "qos_client/zamo/rtcore/modules/congestion_controller/send_side_congestion_controller.h"
#include "qos_client/zamo/rtcore/modules/pacing/packet_router.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_dynamic_control.h"
#include "qos_client/zamo/rtcore/video_send_stream/payload_router.h"

namespace rtcore_qos {
namespace {

constexpr size_t kMaxRtpPacketSize = 1200;
constexpr uint16_t kStoredPackets = 600;
constexpr uint16_t kStoredPacketsVyx = 1000;

// Used at construction and again on each profile change, so both give the encoder the same mapping
// from the stream's configuration. The pixel limit is the product of the sides, 921600 for 1280 x
// 720.
VideoDynamicEncoderConfig EncoderConfigFor(const VideoSendConfig& config) {
  VideoDynamicEncoderConfig encoder;
  encoder.ssrc = config.ssrc;
  encoder.stream_label = config.stream_label;
  encoder.stream_kind = config.stream_kind;
  encoder.content_type = config.screen;
  encoder.codec = config.codec;
  encoder.max_bitrate_bps = config.max_bitrate_bps;
  encoder.min_bitrate_bps = config.min_bitrate_bps;
  encoder.max_framerate = config.framerate;
  encoder.max_width = config.width;
  encoder.max_height = config.height;
  encoder.max_pixel_count = config.width * config.height;
  encoder.framerate_floor = 0;
  return encoder;
}

}  // namespace

// start_ms_ is read through clock_, so clock_ has to be declared before it in the class. The
// first-packet and first-frame delays are measured from this moment.
VideoSendStream::VideoSendStream(const VideoSendConfig& config)
    : config_(config),
      clock_(config.clock ? config.clock : rtcore::Clock::SystemClock()),
      start_ms_(clock_->NowMillis()) {
  // Created before the RTP module, which receives a raw pointer to it as its intra-frame callback.
  dynamic_control_ =
      std::make_shared<VideoDynamicControl>(EncoderConfigFor(config_), config_.settings, clock_);
  // Null without a transport controller; the module then gets no sequence number allocator and is
  // not registered for sending at the end.
  PacketRouter* packet_router =
      config_.transport_controller ? config_.transport_controller->packet_router() : nullptr;

  RtpRtcp::Configuration module_config;
  module_config.screen = config_.screen == 1;
  module_config.clock = clock_;
  module_config.outgoing_transport = config_.transport;
  if (config_.transport_controller) {
    module_config.transport_feedback_callback =
        config_.transport_controller->transport_feedback_observer();
    module_config.paced_sender = config_.transport_controller->packet_sender();
    // Null while the controller runs without its congestion controller.
    if (SendSideCongestionController* cc = config_.transport_controller->send_side_cc()) {
      module_config.bandwidth_callback = cc->GetBandwidthObserver();
      module_config.retransmission_rate_limiter = cc->GetRetransmissionRateLimiter();
    }
  }
  module_config.transport_sequence_number_allocator = packet_router;
  module_config.rtcp_packet_type_counter_observer = this;
  module_config.send_frame_count_observer = this;
  module_config.intra_frame_callback = dynamic_control_.get();
  module_config.qos_state = config_.settings;
  module_config.send_stream_settings = config_.send_stream_settings;
  module_config.fec_thread = config_.fec_thread;
  // Longer labels are cut; the name stays terminated.
  std::strncpy(module_config.name, config_.stream_label.c_str(),
               RtpRtcp::Configuration::kNameSize - 1);

  rtp_rtcp_ = RtpRtcp::CreateRtpRtcp(module_config);
  // The payload router starts inactive and ignores calls that do not change its state, so the
  // module has to start switched off too for the two to agree.
  rtp_rtcp_->SetSendingStatus(false);
  rtp_rtcp_->SetSendingMediaStatus(false);
  rtp_rtcp_->SetRTCPStatus(RtcpMode::kCompound);
  rtp_rtcp_->SetSSRC(config_.ssrc);
  rtp_rtcp_->SetCNAME(config_.cname.c_str());
  rtp_rtcp_->SetMaxRtpPacketSize(kMaxRtpPacketSize);
  rtp_rtcp_->RegisterVideoSendPayload(config_.payload_type, config_.payload_name.c_str());
  rtp_rtcp_->SetRsfecConfig(config_.red_payload_type, config_.fec_payload_type);
  // Read once here: a later change of vyx_mode does not alter the number of stored packets.
  // Without settings the smaller number applies.
  const bool vyx = config_.settings && config_.settings->vyx_mode.load() != 0;
  rtp_rtcp_->SetStorePacketsStatus(true, vyx ? kStoredPacketsVyx : kStoredPackets);
  rtp_rtcp_->RegisterSendChannelRtpStatisticsCallback(this);

  RegisterSendRtpHeaderExtensions(rtp_rtcp_.get(), config_.extensions, "VideoSendStream",
                                  config_.ssrc);

  // The router gets a single module, so it accepts simulcast index 0 and refuses a frame with a
  // higher one.
  payload_router_ =
      std::make_unique<PayloadRouter>(std::vector<RtpRtcp*>{rtp_rtcp_.get()}, config_.payload_type);
  // Registered last, when the module is fully configured, because the packet router can use it
  // from here on.
  if (packet_router) packet_router->AddSendRtpModule(rtp_rtcp_.get());
}

// Takes things down against the direction of their raw pointers: the packet router forgets the
// module first, then the payload router that points to the module goes, then the module, and last
// the dynamic control that the module calls back.
VideoSendStream::~VideoSendStream() {
  if (config_.transport_controller) {
    config_.transport_controller->packet_router()->RemoveSendRtpModule(rtp_rtcp_.get());
  }
  payload_router_.reset();
  rtp_rtcp_.reset();
  dynamic_control_.reset();
}

void VideoSendStream::Start() {
  active_ = true;
  payload_router_->SetActive(true);
}

// Only closes the gate in OnEncodedFrame. The router and the module keep their sending state, so a
// later Start finds the router already active.
void VideoSendStream::Stop() { active_ = false; }

void VideoSendStream::SetSuspended(bool suspended) {
  suspended_ = suspended;
  ZAMO_LOG(kLogInfo) << "SetSuspended is_suspended_ " << (suspended ? 1 : 0)
                     << " ,ssrc:" << config_.ssrc << " ,track_id_:" << config_.stream_label;
}

// Stores the new profile in config_ and rebuilds the whole encoder configuration from it, so SSRC,
// label and codec carry over unchanged. The default bitrate becomes the encoder's maximum.
void VideoSendStream::UpdateVideoProfile(uint16_t width, uint16_t height, uint16_t framerate,
                                         int default_bitrate_bps, int min_bitrate_bps) {
  config_.width = width;
  config_.height = height;
  config_.framerate = framerate;
  config_.max_bitrate_bps = default_bitrate_bps;
  config_.min_bitrate_bps = min_bitrate_bps;
  dynamic_control_->ConfigureEncoder(EncoderConfigFor(config_));
}

bool VideoSendStream::OnEncodedFrame(const EncodedImage& image, const CodecSpecificInfo* codec_info,
                                     const RTPFragmentationHeader* fragmentation,
                                     const VideoFrameInfo& info) {
  // A frame that arrives while the stream is stopped is dropped but reported as success, so the
  // caller does not take it for a send error.
  if (!active_) return true;
  // Lives outside the branch because fragmentation points to it until the router call at the end.
  RTPFragmentationHeader built;
  if (!fragmentation) {
    // Kinds of 4 and above become 0. The router copies this value into the extension byte of H.264
    // and HEVC frames.
    built.stream_kind = static_cast<uint8_t>(config_.stream_kind < 4 ? config_.stream_kind : 0);
    // Finds the units by their start codes: 00 00 00 01 67 42 00 00 01 68 CE holds one at offset 4
    // and one at offset 9, each two bytes long. A frame without start codes therefore has to bring
    // its own fragmentation header.
    std::vector<H264::NaluIndex> nalus =
        image._buffer ? H264::FindNaluIndices(image._buffer.get(), image._length)
                      : std::vector<H264::NaluIndex>();
    // Start codes back to back enclose an empty unit, which no packet can carry.
    nalus.erase(std::remove_if(nalus.begin(), nalus.end(),
                               [](const H264::NaluIndex& n) { return n.payload_size == 0; }),
                nalus.end());
    if (nalus.empty()) {
      ZAMO_LOG(kLogError) << "Start code is not found!";
      return false;
    }
    built.VerifyAndAllocateFragmentationHeader(nalus.size());
    for (size_t i = 0; i < nalus.size(); ++i) {
      built.fragmentationOffset[i] = nalus[i].payload_start_offset;
      built.fragmentationLength[i] = nalus[i].payload_size;
      built.fragmentationTimeDiff[i] = 0;
      built.fragmentationPlType[i] = 0;
    }
    fragmentation = &built;
  }
  // From here on the frame counts as input, even if the router then refuses it; frames turned away
  // above do not count.
  const int64_t now_ms = clock_->NowMillis();
  if (image._frameType == kVideoFrameKey) {
    ++input_key_frames_;
    // The picture id is read for H.264 and HEVC only; other codecs, or missing codec details, log
    // 0.
    const int picture_id = codec_info && (codec_info->codecType == kVideoCodecH264 ||
                                          codec_info->codecType == kVideoCodecHEVC)
                               ? codec_info->codecSpecific.H264.picture_id
                               : 0;
    ZAMO_LOG(kLogInfo) << "[first_frame] v_key_frame ssrc:" << config_.ssrc
                       << " tm:" << image._timeStamp << " pid:" << picture_id
                       << " cap->in:" << (now_ms - image.capture_time_ms_);
  } else {
    ++input_delta_frames_;
  }
  input_intervals_.Add(static_cast<int32_t>(now_ms) - static_cast<int32_t>(last_input_ms_));
  last_input_ms_ = now_ms;
  qp_sum_ += info.qp;
  input_bytes_ += static_cast<int64_t>(image._length);

  const PayloadRouter::Result result =
      payload_router_->OnEncodedImage(image, codec_info, fragmentation);
  if (result.error == 0) return true;
  ZAMO_LOG(kLogError) << "VideoSendStream::onEncodedFrame(), send frame failed: " << result.error;
  return false;
}

bool VideoSendStream::DeliverRtcp(const uint8_t* packet, size_t length) {
  return rtp_rtcp_->IncomingRtcpPacket(packet, length) == 0;
}

void VideoSendStream::OnPacketArrive(const std::vector<ArrivedPacket>& packets) {
  if (rtp_rtcp_) rtp_rtcp_->OnPacketArrive(packets);
}

// Keeps the latest totals and reports the first packet once, with its delay since construction:
// created at 1000 and first sent at 1250 gives 250. A first_packet_ms_ of 0 means not reported
// yet, so updates without a packet time leave the event pending.
void VideoSendStream::DataCountersUpdated(const StreamDataCounters& counters, uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(counters_mutex_);
  ZAMO_LOG(kLogVerbose) << "video rtp_counter rtp count is " << counters.transmitted.packets
                        << " ssrc = " << ssrc << " last count is " << counters_.transmitted.packets;
  counters_ = counters;
  if (first_packet_ms_ == 0 && counters.first_packet_time_ms > 0) {
    first_packet_ms_ = counters.first_packet_time_ms;
    ZAMO_LOG(kLogInfo) << "[first_frame] is_first packet video send " << first_packet_ms_
                       << " ssrc " << ssrc;
    if (config_.event_callback) {
      // Runs with counters_mutex_ held, so the callback must not call UpdateStats on this stream:
      // that takes the same mutex, which is not recursive.
      config_.event_callback->OnPubVideoFirstPacket(static_cast<int>(first_packet_ms_ - start_ms_),
                                                    ssrc);
    }
  }
}

void VideoSendStream::RtcpPacketTypesCounterUpdated(uint32_t /*ssrc*/,
                                                    const RtcpPacketTypeCounter& counter) {
  // An update without NACK packets leaves the stored copy as it was; UpdateStats reads nothing but
  // the NACK fields from it.
  if (counter.nack_packets == 0) return;
  std::lock_guard<std::mutex> lock(counters_mutex_);
  rtcp_counter_ = counter;
}

// Treats the first call as the first frame sent, then records the time between successive calls:
// calls at 1000 and 1033 add an interval of 33 ms. The event callback runs under the mutex here
// too.
void VideoSendStream::OnFrameCounts(const FrameCounts& counts, uint32_t ssrc) {
  std::lock_guard<std::mutex> lock(counters_mutex_);
  frame_counts_ = counts;
  const int64_t now_ms = clock_->NowMillis();
  if (first_frame_ms_ == 0) {
    first_frame_ms_ = now_ms;
    ZAMO_LOG(kLogInfo) << "[first_frame] is_first frame video send " << now_ms << " ssrc " << ssrc;
    if (config_.event_callback) {
      config_.event_callback->OnPubVideoFirstFrame(static_cast<int>(now_ms - start_ms_), ssrc);
    }
  }
  send_intervals_.Add(static_cast<int>(now_ms - last_send_count_ms_));
  last_send_count_ms_ = now_ms;
}

// Packet, NACK and frame numbers are differences from the baseline saved at the last reset. With
// 100 packets at the baseline and 160 now the result is 60; without reset the next call still
// counts from 100, with it from 160.
VideoSendStreamStats VideoSendStream::UpdateStats(bool reset) {
  VideoSendStreamStats stats;
  uint32_t total = 0;
  uint32_t media = 0;
  uint32_t fec = 0;
  uint32_t retransmit = 0;
  uint32_t padding = 0;
  rtp_rtcp_->BitrateSent(&total, &media, &fec, &retransmit, &padding);
  stats.media_bitrate_bps = media;
  stats.retransmit_bitrate_bps = retransmit;
  stats.fec_bitrate_bps = fec;
  stats.padding_bitrate_bps = padding;
  // Summed from the four parts; the module's own total goes to the log line only.
  stats.total_bitrate_bps = media + retransmit + fec + padding;

  // Filled under the lock and used after it is released.
  IntervalSummary send_summary;
  {
    std::lock_guard<std::mutex> lock(counters_mutex_);
    stats.nack_packets =
        static_cast<int>(rtcp_counter_.nack_packets - previous_rtcp_counter_.nack_packets);
    stats.nack_requests =
        static_cast<int>(rtcp_counter_.nack_requests - previous_rtcp_counter_.nack_requests);
    stats.unique_nack_requests = static_cast<int>(rtcp_counter_.unique_nack_requests -
                                                  previous_rtcp_counter_.unique_nack_requests);
    stats.rtp_packets =
        static_cast<int>(counters_.transmitted.packets - previous_counters_.transmitted.packets);
    stats.retransmitted_packets = static_cast<int>(counters_.retransmitted.packets -
                                                   previous_counters_.retransmitted.packets);
    stats.fec_packets = static_cast<int>(counters_.fec.packets - previous_counters_.fec.packets);
    stats.padding_packets = static_cast<int>(counters_.padding_resend.packets -
                                             previous_counters_.padding_resend.packets);
    VideoSendStreamStats::Substream& substream = substreams_[config_.ssrc];
    substream.key_frames = frame_counts_.key_frames - previous_frame_counts_.key_frames;
    substream.delta_frames = frame_counts_.delta_frames - previous_frame_counts_.delta_frames;
    send_summary = send_intervals_.Summary();
    // Moving the baseline under the same lock as the reads keeps a callback from slipping in
    // between, whose counts would then be missing from both periods.
    if (reset) {
      previous_counters_ = counters_;
      previous_rtcp_counter_ = rtcp_counter_;
      previous_frame_counts_ = frame_counts_;
      send_intervals_.Reset();
    }
  }
  // OnEncodedFrame keeps the input counters outside counters_mutex_, unlike the callback counters
  // above.
  const uint32_t input_frames = (input_key_frames_ + input_delta_frames_) -
                                (previous_input_key_frames_ + previous_input_delta_frames_);
  stats.input_frames = static_cast<int>(input_frames);
  // With no new frames the previous average is kept, which also avoids dividing by zero. A QP sum
  // of 90 over 3 frames gives 30.
  if (input_frames > 0) average_qp_ = static_cast<int>(qp_sum_ / input_frames);
  stats.average_qp = average_qp_;
  // 125 bytes are one kilobit, so 250000 bytes give 2000. This is an amount since the last reset,
  // not a rate.
  stats.input_kbits = static_cast<int>(input_bytes_ / 125);
  const IntervalSummary input_summary = input_intervals_.Summary();
  stats.input_interval_max_ms = input_summary.max;
  stats.input_interval_min_ms = input_summary.min;
  // A send maximum or minimum of -1 is reported as 0, while the input values pass through as they
  // are.
  stats.send_interval_max_ms = send_summary.max == -1 ? 0 : send_summary.max;
  stats.send_interval_min_ms = send_summary.min == -1 ? 0 : send_summary.min;
  stats.substreams = substreams_;
  // The QP sum has to be cleared together with the frame baseline, or the next average would
  // divide old QP values by new frames only.
  if (reset) {
    previous_input_key_frames_ = input_key_frames_;
    previous_input_delta_frames_ = input_delta_frames_;
    qp_sum_ = 0;
    input_bytes_ = 0;
    input_intervals_.Reset();
  }
  ZAMO_LOG(kLogVerbose) << "VideoSendStream stat: total rate:" << total << ", video rate:" << media
                        << ", nack rate:" << retransmit << ", fec rate:" << fec
                        << ", padding rate:" << padding;
  return stats;
}

}  // namespace rtcore_qos
