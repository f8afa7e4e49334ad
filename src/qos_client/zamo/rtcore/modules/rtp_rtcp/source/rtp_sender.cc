/*
 * Turns the encoded audio or video of one stream into RTP packets on the network, at once or by
 * way of the pacer. Payloads enter at SendOutgoingData, which passes them to the audio or video
 * sender; AllocatePacket, AssignSequenceNumber and SendToNetwork then take a packet from blank
 * header to dispatch. A paced packet waits in packet_history_ while the pacer holds only its
 * description, until TimeToSendPacket fetches it and PrepareAndSendPacket sends it, as RTX if
 * wanted. Both routes end in SendPacketToNetwork and, on success, UpdateRtpStats. send_critsect_
 * guards stream state and statistics_crit_ guards counters; neither is taken here while the other
 * is held.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"

#include <strings.h>

#include <algorithm>
#include <string>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/field_trial.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_delay_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/report_block.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"

namespace rtcore_qos {
namespace {

constexpr char kSendSideBweWithOverheadTrial[] = "RtCore-SendSideBwe-WithOverhead";
constexpr int kPacerExitDeltaIndex = 3;  // the fourth 16-bit value of the video-timing element

// Returns a reference into the process-wide configuration, so a store through it changes the
// setting for every sender in the process, not just the caller.
std::atomic<int32_t>& AudioBwAdapt() { return QivGlobalConfig::qos_config.enable_audio_bw_adpt; }

constexpr char kPhaseAsyncBegin = 'S';
constexpr char kPhaseAsyncEnd = 'F';

// Async "PacedSend" events span a frame's wait in the pacer, keyed by its capture time.
void TracePacedSend(char phase, int64_t capture_time_ms) {
  // The flag is read through the pointer on each call, so a disabled category costs one check and
  // no argument arrays are filled.
  const unsigned char* enabled = rtcore::tracing::CategoryEnabled(kRtcpTraceCategory);
  if (*enabled == 0) return;
  const char* names[] = {"capture_time_ms"};
  const unsigned char types[] = {rtcore::tracing::kArgTypeUint};
  const unsigned long long values[] = {static_cast<unsigned long long>(capture_time_ms)};
  rtcore::tracing::AddEvent(phase, enabled, "PacedSend",
                            static_cast<unsigned long long>(capture_time_ms),
                            phase == kPhaseAsyncBegin ? 1 : 0, names, types, values, 0);
}

// (picture id, real sequence number) of a video packet; -1 each without the element.
std::pair<int, int> PictureIdAndRealSn(const RtpPacketToSend& packet) {
  PictureIdForFecInfo info;
  if (!packet.GetExtension<PictureIdForFecH264>(&info)) return {-1, -1};
  // The element can be present without a real sequence number; the picture id is then still valid
  // and just the second value is -1.
  return {info.picture_id, info.real_sn_present ? info.real_sn : -1};
}

// Converts milliseconds to seconds in fixed point with 18 fraction bits, rounded to nearest, and
// keeps 24 bits. 1000 ms gives 262144, which is exactly 1 << 18; 64000 ms gives 1 << 24, which the
// mask turns into 0, so the value wraps every 64 seconds.
uint32_t AbsoluteSendTime24(int64_t now_ms) {
  return static_cast<uint32_t>(((now_ms << 18) + 500) / 1000) & 0x00ffffff;
}

}  // namespace

// timestamp_offset_ and padding_random_state_ draw from random_, so random_ must be declared ahead
// of them in the class, since members are initialised in declaration order. The lower half of
// padding_random_state_ is drawn from 1 upwards, which keeps the whole state from being zero. The
// overhead trial is a prefix match: any value that starts with "Enabled" turns it on.
RTPSender::RTPSender(const RtpSenderConfig& config)
    : clock_(config.clock),
      clock_delta_ms_(config.clock->NowMillis() - rtc::MonotonicMillis()),
      audio_configured_(config.audio),
      screen_configured_(config.screen),
      fec_mode_(config.fec_mode),
      transport_(config.outgoing_transport),
      transport_feedback_observer_(config.transport_feedback_observer),
      paced_sender_(config.paced_sender),
      transport_sequence_number_allocator_(config.transport_sequence_number_allocator),
      bitrate_callback_(config.send_bitrate_observer),
      frame_count_observer_(config.send_frame_count_observer),
      send_side_delay_observer_(config.send_side_delay_observer),
      send_packet_observer_(config.send_packet_observer),
      retransmission_rate_limiter_(config.retransmission_rate_limiter),
      overhead_observer_(config.overhead_observer),
      shared_state_(config.shared_state),
      send_side_bwe_with_overhead_(
          rtcore::trials::Lookup(kSendSideBweWithOverheadTrial).rfind("Enabled", 0) == 0),
      random_(static_cast<uint64_t>(config.clock->NowMicros())),
      packet_history_(config.clock,
                      config.stream_settings ? config.stream_settings : &default_stream_settings_),
      flexfec_packet_history_(config.clock, config.stream_settings ? config.stream_settings
                                                                   : &default_stream_settings_),
      timestamp_offset_(random_.Rand(0, 0xffffffffu)),
      padding_random_state_((uint64_t{random_.Rand(0, 0xffffffffu)} << 32) |
                            random_.Rand(1, 0xffffffffu)),
      last_failed_resend_log_ms_(config.clock->NowMillis()),
      last_ltr_recovery_request_ms_(config.clock->NowMillis()),
      total_bitrate_sent_(kBitrateWindowMs, 8000),
      nack_bitrate_sent_(kBitrateWindowMs, 8000),
      padding_bitrate_sent_(kBitrateWindowMs, 8000),
      padding_packet_rate_(kBitrateWindowMs, 1000) {
  // Storage is on from the start because the paced route finds its packets again through this
  // history.
  packet_history_.SetStorePacketsStatus(true, kHistoryPackets);
  // Exactly one of audio_ and video_ is created and neither is replaced later in this code, so the
  // other methods test these pointers to tell the two kinds of sender apart.
  if (audio_configured_) {
    audio_ = std::make_unique<RTPSenderAudio>(clock_, this, shared_state_);
  } else {
    video_ = std::make_unique<RTPSenderVideo>(clock_, this, config.fec_thread, shared_state_);
  }
}

RTPSender::~RTPSender() = default;

int32_t RTPSender::RegisterRtpHeaderExtension(RTPExtensionType type, uint8_t id) {
  // The video sender's FEC side is told first and outside the send lock. Its outcome does not
  // enter the return value, which reflects only this sender's own map.
  if (video_) video_->RegisterFecRtpHeaderExtension(type, id);
  rtc::ScopedCriticalSection lock(&send_critsect_);
  const bool ok = rtp_header_extension_map_.RegisterByType(id, type);
  ZAMO_LOG(kLogInfo) << "Register HeaderExt ssrc:" << ssrc_.value_or(0) << " tp:" << type
                     << " id:" << int{id} << (ok ? " OK" : " FAIL");
  return ok ? 0 : -1;
}

bool RTPSender::IsRtpHeaderExtensionRegistered(RTPExtensionType type) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  // Id 0 stands for "not registered", here as in UpdateTransportSequenceNumber.
  return rtp_header_extension_map_.GetId(type) != 0;
}

int32_t RTPSender::DeregisterRtpHeaderExtension(RTPExtensionType type) {
  if (video_) video_->DeregisterFecRtpHeaderExtension(type);
  rtc::ScopedCriticalSection lock(&send_critsect_);
  return rtp_header_extension_map_.Deregister(type) ? 0 : -1;
}

void RTPSender::SetMaxRtpPacketSize(size_t max_packet_size) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  // Takes effect for packets allocated from now on; AllocatePacket reads it as the capacity of
  // each new packet.
  max_packet_size_ = max_packet_size;
}

void RTPSender::SetRtxStatus(int mode) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  // A bit mask rather than a switch: TimeToSendPacket tests the kRtxModeRetransmitted bit to
  // choose RTX for a retransmission.
  rtx_ = mode;
}

int RTPSender::RtxStatus() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  return rtx_;
}

void RTPSender::SetRtxSsrc(uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  ssrc_rtx_ = ssrc;
}

uint32_t RTPSender::RtxSsrc() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  return ssrc_rtx_.value_or(0);
}

// Maps a media payload type to the RTX type that carries its retransmissions. Registering the same
// media type again replaces the entry, and BuildRtxPacket refuses to build a packet whose type has
// none.
void RTPSender::SetRtxPayloadType(int rtx_payload_type, int associated_payload_type) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  if (rtx_payload_type < 0) {
    ZAMO_LOG(kLogError) << "Invalid RTX payload type: " << rtx_payload_type << ".";
    return;
  }
  rtx_payload_type_map_[static_cast<int8_t>(associated_payload_type)] =
      static_cast<int8_t>(rtx_payload_type);
}

// While this is off, AssignSequenceNumber and BuildRtxPacket fail, whereas SendOutgoingData and
// TimeToSendPacket report success without sending, so callers do not take a muted stream for an
// error.
void RTPSender::SetSendingMediaStatus(bool enabled) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  if (enabled != sending_media_) {
    ZAMO_LOG(kLogInfo) << "SendingMedia changed (" << (audio_configured_ ? "auido" : "video")
                       << "), enable=" << enabled;
  }
  sending_media_ = enabled;
}

bool RTPSender::SendingMedia() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  return sending_media_;
}

void RTPSender::SetSSRC(uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  // Setting the same SSRC again must not restart the numbering, or receivers would see sequence
  // numbers repeat within one stream.
  if (ssrc_ == ssrc) return;
  ssrc_ = ssrc;
  // A new SSRC is a new stream and starts from 0, unless SetSequenceNumber or SetRtpState has
  // fixed the number; that choice outlives SSRC changes.
  if (!sequence_number_forced_) sequence_number_ = 0;
}

uint32_t RTPSender::SSRC() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  return ssrc_.value_or(0);
}

void RTPSender::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  csrcs_ = csrcs;
}

void RTPSender::SetTimestampOffset(uint32_t timestamp) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  timestamp_offset_ = timestamp;
}

uint32_t RTPSender::TimestampOffset() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  return timestamp_offset_;
}

void RTPSender::SetSequenceNumber(uint16_t sequence_number) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  sequence_number_forced_ = true;
  sequence_number_ = sequence_number;
}

uint16_t RTPSender::SequenceNumber() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  return sequence_number_;
}

// Resumes a stream from what GetRtpState returned earlier. The number counts as forced, so a
// SetSSRC call after this one keeps it instead of resetting it to 0.
void RTPSender::SetRtpState(const RtpState& state) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  sequence_number_ = state.sequence_number;
  sequence_number_forced_ = true;
  timestamp_offset_ = state.start_timestamp;
  last_rtp_timestamp_ = state.timestamp;
  capture_time_ms_ = state.capture_time_ms;
  last_timestamp_time_ms_ = state.last_timestamp_time_ms;
  media_has_been_sent_ = state.media_has_been_sent;
}

RtpState RTPSender::GetRtpState() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  RtpState state;
  state.sequence_number = sequence_number_;
  state.start_timestamp = timestamp_offset_;
  state.timestamp = last_rtp_timestamp_;
  state.capture_time_ms = capture_time_ms_;
  state.last_timestamp_time_ms = last_timestamp_time_ms_;
  state.media_has_been_sent = media_has_been_sent_;
  return state;
}

void RTPSender::SetRtxRtpState(const RtpState& state) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  sequence_number_rtx_ = state.sequence_number;
}

// Fills in only the RTX sequence number and the timestamp offset shared with the media stream; the
// other fields keep their defaults. SetRtxRtpState reads back just the sequence number.
RtpState RTPSender::GetRtxRtpState() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  RtpState state;
  state.sequence_number = sequence_number_rtx_;
  state.start_timestamp = timestamp_offset_;
  return state;
}

void RTPSender::SetStorePacketsStatus(bool enable, uint16_t number_to_store) {
  packet_history_.SetStorePacketsStatus(enable, number_to_store);
}

bool RTPSender::StorePackets() const { return packet_history_.StorePackets(); }

size_t RTPSender::StoredPacketCapacity() const { return packet_history_.capacity(); }

void RTPSender::RegisterRtpStatisticsCallback(StreamDataCountersCallback* callback) {
  rtc::ScopedCriticalSection lock(&statistics_crit_);
  rtp_stats_callback_ = callback;
}

StreamDataCountersCallback* RTPSender::GetRtpStatisticsCallback() {
  rtc::ScopedCriticalSection lock(&statistics_crit_);
  return rtp_stats_callback_;
}

// Creates a packet with the stream's SSRC, CSRCs and extension slots filled in, but no sequence
// number; AssignSequenceNumber adds that later. The packet is given a pointer to this sender's
// extension map, so it should not be used after the sender is gone.
std::unique_ptr<RtpPacketToSend> RTPSender::AllocatePacket() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  auto packet =
      std::make_unique<RtpPacketToSend>(&rtp_header_extension_map_, max_packet_size_, fec_mode_);
  packet->SetSsrc(ssrc_.value_or(0));
  packet->SetCsrcs(csrcs_);
  // Reserved now so that sending only rewrites them.
  packet->SetExtension<AbsoluteSendTime>(0u);
  packet->SetExtension<TransmissionOffset>(0);
  packet->SetExtension<TransportSequenceNumber>(uint16_t{0});
  PlayoutDelay delay;
  // Present only while the oracle has a delay to announce. SendOutgoingData feeds the oracle new
  // delays and OnReceivedRtcpReportBlocks passes it the receiver's reports.
  if (playout_delay_oracle_.DelayToSend(&delay)) packet->SetExtension<PlayoutDelayLimits>(delay);
  return packet;
}

// Gives the packet the next sequence number and records its timestamp, capture time and the
// current time, which GetRtpState exports. When media is off it returns false before touching the
// counter, so a refused packet leaves no gap in the numbering.
bool RTPSender::AssignSequenceNumber(RtpPacketToSend* packet) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  if (!sending_media_) return false;
  packet->SetSequenceNumber(sequence_number_++);
  last_packet_marker_bit_ = packet->Marker();
  last_rtp_timestamp_ = packet->Timestamp();
  capture_time_ms_ = packet->capture_time_ms();
  last_timestamp_time_ms_ = clock_->NowMillis();
  return true;
}

// Reserves count consecutive numbers and returns the first. The arithmetic wraps at 16 bits: with
// the counter at 65534 and count 4 the caller owns 65534, 65535, 0 and 1, and the next packet gets
// 2. Reserved numbers that go unused look like loss to the receiver.
uint16_t RTPSender::AllocateSequenceNumber(uint16_t count) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  const uint16_t first = sequence_number_;
  sequence_number_ = static_cast<uint16_t>(sequence_number_ + count);
  return first;
}

// The same block reservation on a separate counter, so real sequence numbers advance independently
// of the RTP ones.
uint16_t RTPSender::AllocateRealSequenceNumber(uint16_t count) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  const uint16_t first = real_sequence_number_;
  real_sequence_number_ = static_cast<uint16_t>(real_sequence_number_ + count);
  return first;
}

size_t RTPSender::RtpHeaderLength() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  // These are the extensions AllocatePacket may put in, so the result leaves room for them before
  // any packet exists.
  const std::vector<std::pair<RTPExtensionType, size_t>> reserved = {
      {kRtpExtensionAbsoluteSendTime, AbsoluteSendTime::kValueSizeBytes},
      {kRtpExtensionTransmissionTimeOffset, TransmissionOffset::kValueSizeBytes},
      {kRtpExtensionTransportSequenceNumber, TransportSequenceNumber::kValueSizeBytes},
      {kRtpExtensionPlayoutDelay, PlayoutDelayLimits::kValueSizeBytes},
  };
  // 12 bytes of fixed RTP header plus 4 per CSRC: two CSRCs make 20 bytes before the extensions
  // are added.
  return 12 + 4 * csrcs_.size() + rtp_header_extension_map_.TotalLengthInBytes(reserved);
}

// Rewrites the time fields of a packet that is about to leave. A paced packet passes here twice,
// on entry and again when the pacer releases it, so that the final values include its wait.
// only_with_capture_time leaves out the fields relative to capture when the packet has no capture
// time; the absolute send time is written in either case.
void RTPSender::StampSendTimes(RtpPacketToSend* packet, int64_t now_ms,
                               bool only_with_capture_time) {
  const int64_t capture_time_ms = packet->capture_time_ms();
  if (!only_with_capture_time || capture_time_ms > 0) {
    const int64_t diff_ms = now_ms - capture_time_ms;
    if (packet->HasExtension(kRtpExtensionTransmissionTimeOffset)) {
      // The offset is in 90 kHz ticks, 90 per millisecond: a packet leaving 20 ms after capture
      // carries 1800.
      packet->SetExtension<TransmissionOffset>(static_cast<int32_t>(90 * diff_ms));
    }
    ByteView<const uint8_t> timing = packet->FindExtension(kRtpExtensionVideoTiming);
    if (!timing.empty()) {
      // The element holds 16-bit deltas, so the delay is clamped rather than allowed to wrap: -5
      // ms becomes 0 and 70000 ms becomes 65535.
      const uint16_t delta =
          static_cast<uint16_t>(std::min<int64_t>(std::max<int64_t>(diff_ms, 0), 0xffff));
      // Asks for the element at its present size to get a writable view, then overwrites the pacer
      // exit delta alone, leaving the other timing values as they were.
      ByteView<uint8_t> raw = packet->ReserveExtensionByType(kRtpExtensionVideoTiming, timing.size);
      if (!raw.empty()) VideoTimingExtension::Write(raw.data, delta, kPacerExitDeltaIndex);
    }
  }
  if (packet->HasExtension(kRtpExtensionAbsoluteSendTime)) {
    packet->SetExtension<AbsoluteSendTime>(AbsoluteSendTime24(now_ms));
  }
}

// The plain form: no frame type is set, and on the paced route the packet is queued without the
// frame-dropping steps of the other overload.
bool RTPSender::SendToNetwork(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                              int priority) {
  return SendToNetworkInternal(std::move(packet), storage, priority, false, false);
}

// The video form: the frame type is stored in the packet first, because the paced route uses it to
// decide whether to clear the pacer's buffer.
bool RTPSender::SendToNetwork(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                              int priority, int frame_type, bool is_screen) {
  packet->set_frame_type(static_cast<uint32_t>(frame_type));
  return SendToNetworkInternal(std::move(packet), storage, priority, true, is_screen);
}

// Sends the packet now or stores it and queues its description with the pacer. The result means
// different things on the two routes: direct sending reports whether the transport accepted the
// packet, while the paced route returns true once it is queued.
bool RTPSender::SendToNetworkInternal(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                                      int priority, bool extended, bool is_screen) {
  const int64_t now_ms = clock_->NowMillis();
  StampSendTimes(packet.get(), now_ms, true);
  const uint8_t bypass =
      shared_state_ ? shared_state_->bypass_bitrate_control.load(std::memory_order_relaxed) : 0;
  // Priority 0 goes to the pacer only while audio bandwidth adaptation is on; other priorities
  // always qualify. A nonzero bypass value in the shared state, or the lack of a pacer, sends
  // everything directly.
  const bool paced = paced_sender_ != nullptr &&
                     (priority != 0 || AudioBwAdapt().load(std::memory_order_relaxed) != 0) &&
                     bypass == 0;
  if (!paced) {
    PacketOptions options;
    int packet_id = -1;
    if (UpdateTransportSequenceNumber(packet.get(), &packet_id)) {
      // The feedback observer learns of the packet before the transport gets it, so an
      // acknowledgement cannot arrive ahead of the record it refers to.
      AddPacketToTransportFeedback(static_cast<uint16_t>(packet_id), *packet, PacedPacketInfo());
    }
    options.packet_id = packet_id;
    UpdateDelayStatistics(packet->capture_time_ms(), now_ms);
    ReportSentPacketId(packet_id, packet->capture_time_ms());
    const bool sent = SendPacketToNetwork(*packet, options);
    if (sent) {
      {
        // The lock covers just the flag and is released before UpdateRtpStats, which takes the
        // statistics lock.
        rtc::ScopedCriticalSection lock(&send_critsect_);
        media_has_been_sent_ = true;
      }
      UpdateRtpStats(*packet, false, false, false);
    }
    // Kept even when the transport refused it, so a NACK can still be answered.
    if (storage == kAllowRetransmission) {
      packet_history_.PutRtpPacket(std::move(packet), storage, true);
    }
    return sent;
  }

  // Everything the pacer needs is copied out here, because the packet is moved into the history
  // below and the pointer is null afterwards.
  const uint32_t ssrc = packet->Ssrc();
  const uint16_t sequence_number = packet->SequenceNumber();
  const int64_t capture_time_ms = packet->capture_time_ms();
  // Shifts the capture time by the difference between clock_ and the monotonic clock, measured
  // once at construction. If clock_ read 5000 when the monotonic clock read 2000, a capture time
  // of 2100 becomes 5100.
  const int64_t corrected_time_ms = capture_time_ms + clock_delta_ms_;
  const size_t payload_size = packet->payload_size();
  const int frame_type = static_cast<int>(packet->frame_type());
  const int tid = packet->temporal_layer_id();
  const bool ltr = packet->is_ltr_recovery();
  const bool marker = packet->Marker();
  ZAMO_LOG(kLogVerbose) << "SendToNetwork::send_to_pacer---diff=" << now_ms - capture_time_ms
                        << " ,capture_time_ms=" << capture_time_ms
                        << " ,corrected_time_ms=" << corrected_time_ms
                        << " ,Timestamp=" << packet->Timestamp()
                        << " ,SequenceNumber=" << sequence_number << " ,Ssrc=" << ssrc;
  // Stored whatever the storage type, unlike on the direct route: TimeToSendPacket gets only a
  // sequence number and must find the packet here. It has to be stored before InsertPacket, since
  // the pacer may ask for it straight away.
  packet_history_.PutRtpPacket(std::move(packet), storage, false);
  if (!extended) {
    paced_sender_->InsertPacket(priority, ssrc, sequence_number, corrected_time_ms, payload_size,
                                false);
  } else {
    // The dropping and cleaning steps run before InsertPacket, so the new packet is not yet in the
    // pacer's queue when they act on it.
    DropVideoFrameIfNeed();
    if (QivGlobalConfig::qos_config.enable_pace_sender_drop_t.load(std::memory_order_relaxed)) {
      DropPacedTemporalLayers(is_screen);
    }
    // A key frame or an LTR recovery frame lets the receiver decode without the frames queued
    // before it, which is why either one triggers the cleaning.
    if (frame_type == static_cast<int>(RtpPacketToSend::kKeyFrame) || ltr) {
      CleanPacedBufferOnKeyFrame(is_screen);
    }
    paced_sender_->InsertPacket(priority, ssrc, sequence_number, corrected_time_ms, payload_size,
                                false, 0, frame_type, FrameLayerInfo{tid, ltr}, is_screen, marker);
  }
  return true;
}

// Called when a queued packet's turn has come. It returns true both for a sent packet and when
// there is nothing to send: media is off, the SSRC is not this sender's, or the packet is no
// longer stored. False means that building the RTX packet or handing it to the transport failed.
bool RTPSender::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                 int64_t /*capture_time_ms*/, bool retransmission,
                                 const PacedPacketInfo& pacing_info) {
  if (!SendingMedia()) return true;
  // Held to the end of the method so that resend_entry stays valid: AddToAudioResendList could
  // otherwise drop that very entry during the send. The send lock is taken inside this one, so
  // code holding the send lock must not take this one.
  rtc::ScopedCriticalSection resend_lock(&audio_resend_critsect_);
  std::unique_ptr<RtpPacketToSend> packet;
  auto resend_entry = audio_resend_list_.end();
  if (ssrc != SSRC()) return true;  // no FlexFEC stream is configured
  if (audio_configured_ && retransmission) {
    resend_entry = std::find_if(audio_resend_list_.begin(), audio_resend_list_.end(),
                                [sequence_number](const auto& stored) {
                                  return stored->SequenceNumber() == sequence_number;
                                });
    if (resend_entry == audio_resend_list_.end()) return true;
    // Sends a copy, because the entry stays in the list for another attempt if sending fails; it
    // is erased below only after success.
    packet = std::make_unique<RtpPacketToSend>(**resend_entry);
  } else {
    packet = packet_history_.GetPacketAndSetSendTime(sequence_number, 0, retransmission);
    if (!packet) return true;
  }
  // Without the RTX bit, a retransmission repeats the packet under its original SSRC and sequence
  // number.
  const bool send_over_rtx = retransmission && (RtxStatus() & kRtxModeRetransmitted) != 0;
  const bool sent =
      PrepareAndSendPacket(std::move(packet), send_over_rtx, retransmission, pacing_info, false);
  if (sent && resend_entry != audio_resend_list_.end()) audio_resend_list_.erase(resend_entry);
  return sent;
}

void RTPSender::AddToAudioResendList(std::unique_ptr<RtpPacketToSend> packet) {
  rtc::ScopedCriticalSection resend_lock(&audio_resend_critsect_);
  audio_resend_list_.push_back(std::move(packet));
  // The list is bounded by dropping the oldest entry, the one least likely to still be of use to
  // the receiver. A later request for it finds nothing and counts as done.
  if (audio_resend_list_.size() > kMaxAudioResendList) audio_resend_list_.pop_front();
}

// Final stage for packets released by the pacer: wrap as RTX if wanted, stamp, number for
// transport feedback, send, count. The wrapping comes first so that the stamps and the transport
// number land in the packet that really leaves.
bool RTPSender::PrepareAndSendPacket(std::unique_ptr<RtpPacketToSend> packet, bool send_over_rtx,
                                     bool is_retransmit, const PacedPacketInfo& pacing_info,
                                     bool is_padding) {
  // The marker bit is on a frame's last packet, so the trace event closes once per frame;
  // retransmissions are left out because the frame's wait has already ended.
  if (!is_retransmit && packet->Marker()) TracePacedSend(kPhaseAsyncEnd, packet->capture_time_ms());
  rtcore::tracing::TraceInstant(kRtcpTraceCategory, "PrepareAndSendPacket", "timestamp",
                                packet->Timestamp(), "seqnum", packet->SequenceNumber());
  if (send_over_rtx) {
    packet = BuildRtxPacket(*packet);
    if (!packet) return false;
  }
  const int64_t now_ms = clock_->NowMillis();
  StampSendTimes(packet.get(), now_ms, false);
  PacketOptions options;
  int packet_id = -1;
  if (UpdateTransportSequenceNumber(packet.get(), &packet_id)) {
    AddPacketToTransportFeedback(static_cast<uint16_t>(packet_id), *packet, pacing_info);
  }
  options.packet_id = packet_id;
  // Retransmissions are left out: their capture time lies far back, and counting it would inflate
  // the send delay of fresh media.
  if (!send_over_rtx && !is_retransmit) {
    UpdateDelayStatistics(packet->capture_time_ms(), now_ms);
    ReportSentPacketId(packet_id, packet->capture_time_ms());
  }
  const bool sent = SendPacketToNetwork(*packet, options);
  if (sent) {
    {
      rtc::ScopedCriticalSection lock(&send_critsect_);
      media_has_been_sent_ = true;
    }
    UpdateRtpStats(*packet, send_over_rtx, is_retransmit, is_padding);
  }
  return sent;
}

// Wraps a media packet for the RTX stream: the header is copied, payload type, sequence number and
// SSRC are replaced, and the payload is preceded by the original sequence number. Returns null
// when media is off, the payload type has no RTX mapping or the payload cannot be allocated.
std::unique_ptr<RtpPacketToSend> RTPSender::BuildRtxPacket(const RtpPacketToSend& packet) {
  // The two extra bytes of capacity are for the original sequence number.
  auto rtx =
      std::make_unique<RtpPacketToSend>(&rtp_header_extension_map_, packet.size() + 2, fec_mode_);
  rtx->CopyHeader(packet);
  {
    rtc::ScopedCriticalSection lock(&send_critsect_);
    auto it = rtx_payload_type_map_.find(static_cast<int8_t>(packet.PayloadType()));
    if (!sending_media_ || it == rtx_payload_type_map_.end()) {
      ZAMO_LOG(kLogVerbose) << "BuildRtxPacket rtx_payload_type_map_ can not find payload type for "
                            << int{packet.PayloadType()};
      return nullptr;
    }
    rtx->SetPayloadType(static_cast<uint8_t>(it->second));
    // RTX has its own numbering, and a number is consumed only once the mapping has been found, so
    // an unmapped type causes no gap.
    rtx->SetSequenceNumber(sequence_number_rtx_++);
    rtx->SetSsrc(ssrc_rtx_.value_or(0));
  }
  ByteView<const uint8_t> payload = packet.payload();
  uint8_t* out = rtx->AllocatePayload(payload.size + 2);
  if (out == nullptr) return nullptr;
  // The receiver restores the media packet from these two big-endian bytes: original number 0x1234
  // is written as 0x12, 0x34, and a payload of 1000 bytes becomes 1002.
  WriteBe16(out, packet.SequenceNumber());
  if (payload.size > 0) std::copy(payload.data, payload.data + payload.size, out + 2);
  // Carried over by hand because StampSendTimes and the statistics read them from the RTX packet.
  rtx->set_capture_time_ms(packet.capture_time_ms());
  rtx->set_frame_type(packet.frame_type());
  return rtx;
}

// Allocates a transport-wide id and writes it into the packet. Returns true only if the packet
// really carries the id, and callers then report it to the feedback observer. *packet_id stays
// unchanged if the extension is not registered or there is no allocator.
bool RTPSender::UpdateTransportSequenceNumber(RtpPacketToSend* packet, int* packet_id) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  if (rtp_header_extension_map_.GetId(kRtpExtensionTransportSequenceNumber) == 0) {
    // Without the extension the server cannot acknowledge audio: stop adapting it.
    const int32_t adapt = AudioBwAdapt().load(std::memory_order_relaxed);
    // 0 needs no change and 4 is deliberately left as it is; any other value is switched to 0.
    // Later priority 0 packets then bypass the pacer.
    if (adapt != 0 && adapt != 4) {
      AudioBwAdapt().store(0, std::memory_order_relaxed);
      ZAMO_LOG(kLogInfo) << "#audio_twcc because sfu not support audio_twcc "
                            "QivGlobalConfig::qos_config.enable_audio_bw_adpt is change to "
                         << 0;
    }
    return false;
  }
  if (audio_configured_ && !twcc_enabled_logged_) {
    twcc_enabled_logged_ = true;
    ZAMO_LOG(kLogInfo) << "#audio_twcc audio_twcc_is_enable ";
  }
  if (transport_sequence_number_allocator_ == nullptr) return false;
  const uint16_t id = transport_sequence_number_allocator_->AllocateSequenceNumber();
  *packet_id = id;
  // Only into a slot reserved at allocation: the payload is already in place.
  if (!packet->HasExtension(kRtpExtensionTransportSequenceNumber) ||
      !packet->SetExtension<TransportSequenceNumber>(id)) {
    // The id is used up and already stored in *packet_id, so the caller still passes it to the
    // transport in the options but does not announce it to the feedback observer.
    return false;
  }
  ZAMO_LOG(kLogVerbose) << " RTPSender::UpdateTransportSequenceNumber "
                        << " seq_num " << packet->SequenceNumber() << " packet_id " << id
                        << " hdrsz " << packet->headers_size() << " plsz "
                        << packet->payload_size();
  return true;
}

void RTPSender::AddPacketToTransportFeedback(uint16_t packet_id, const RtpPacketToSend& packet,
                                             const PacedPacketInfo& pacing_info) {
  // By default the estimator is told only payload and padding. With the overhead trial on, or for
  // audio in an extended FEC mode, it gets the whole packet: 1000 payload bytes behind a 32-byte
  // header count as 1032 instead of 1000.
  size_t size = packet.payload_size() + packet.padding_size();
  if (send_side_bwe_with_overhead_ || (audio_configured_ && IsExtendedFecMode(fec_mode_))) {
    size = packet.size();
  }
  if (transport_feedback_observer_ == nullptr) return;
  transport_feedback_observer_->AddPacket(packet.Ssrc(), packet_id, size, pacing_info);
  // Audio ends here. For video, the current network statistics are fetched with every reported
  // packet and passed on to the video sender.
  if (!video_) return;
  // The video sender's repair-packet ratio follows what the feedback tells of the network.
  int32_t bitrate_bps = 0;
  NetworkParameters params;
  uint64_t rtt_ms = 0;
  uint64_t downlink_rtt_ms = 0;
  transport_feedback_observer_->GetFeedbackStatistics(
      &bitrate_bps, &params.congestion_loss_rate, &params.background_loss_rate,
      &params.is_more_like_congestion, &rtt_ms, &params.downlink_loss_rate, &downlink_rtt_ms);
  // A negative rate is raised to 0 before the unsigned cast, which would otherwise turn -1 into
  // about 4.29 billion bits per second.
  params.bitrate_bps = static_cast<uint32_t>(std::max(bitrate_bps, 0));
  params.rtt = static_cast<int64_t>(rtt_ms);
  params.downlink_rtt = static_cast<int64_t>(downlink_rtt_ms);
  video_->OnChangedNetworkParameters(params);
}

void RTPSender::ReportSentPacketId(int packet_id, int64_t capture_time_ms) {
  // -1 means no transport id was allocated, and a capture time of 0 or less means there is none to
  // report.
  if (packet_id < 0 || capture_time_ms <= 0 || send_packet_observer_ == nullptr) return;
  send_packet_observer_->OnSentPacketId(static_cast<uint16_t>(packet_id), capture_time_ms, SSRC());
}

// Last step for both routes. options is a by-value copy in which the caller has set only
// packet_id; the fields describing the packet are filled in here. The packet counts as sent only
// if the transport accepts it, so having no transport is a failure too.
bool RTPSender::SendPacketToNetwork(const RtpPacketToSend& packet, PacketOptions options) {
  int64_t result = -1;
  if (transport_ != nullptr) {
    UpdateRtpOverhead(packet);
    const int64_t now_ms = clock_->NowMillis();
    if (audio_configured_) {
      AudioDelayStatistics::Instance().UpdateUplinkDelay(packet.Timestamp(), now_ms, packet.Ssrc());
      bool log_packet = false;
      int index = 0;
      {
        rtc::ScopedCriticalSection lock(&send_critsect_);
        if (audio_packets_logged_ < kAudioPacketsLogged) {
          // Padding packets use up an index but are not logged, so gaps in the logged idx values
          // are normal. The index is taken under the lock and the logging is done after its
          // release.
          index = audio_packets_logged_++;
          log_packet = packet.padding_size() == 0;
        }
      }
      if (log_packet) {
        ZAMO_LOG(kLogInfo) << "send a_pkt to net: idx=" << index << ", ssrc:" << packet.Ssrc()
                           << ", sn:" << packet.SequenceNumber() << ", tm:" << packet.Timestamp()
                           << ", cost:" << now_ms - packet.capture_time_ms();
      }
    } else if (packet.frame_type() == RtpPacketToSend::kKeyFrame && !IsFecPacket(packet) &&
               packet.Marker()) {
      // Reached for the marker packet of a key frame that is not FEC, so a key frame gives one
      // line here however many packets it has.
      int index;
      {
        rtc::ScopedCriticalSection lock(&send_critsect_);
        index = video_key_packets_logged_++;
      }
      const auto [picture_id, real_sn] = PictureIdAndRealSn(packet);
      ZAMO_LOG(kLogInfo) << "send v_key_pkt to net: idx=" << index << ", ssrc:" << packet.Ssrc()
                         << ", sn_num:" << real_sn << ", sn:" << packet.SequenceNumber()
                         << ", tm:" << packet.Timestamp() << ", pid:" << picture_id
                         << ", cost:" << now_ms - packet.capture_time_ms();
    }
    options.marker = packet.Marker() ? 1 : 0;
    options.payload_type = packet.PayloadType();
    // RTP stores the padding length in a single byte, so the low eight bits are enough.
    options.padding_size = static_cast<uint8_t>(packet.padding_size() & 0xff);
    options.sequence_number = packet.SequenceNumber();
    options.timestamp = packet.Timestamp();
    options.ssrc = packet.Ssrc();
    if (transport_->SendRtp(packet.data(), packet.size(), options)) {
      result = static_cast<int64_t>(packet.size());
    }
  }
  rtcore::tracing::TraceInstant(kRtcpTraceCategory, "RTPSender::SendPacketToNetwork", "size",
                                packet.size(), "sent", result > 0 ? 1 : 0);
  // result is -1 unless the transport accepted the packet, and then it is the packet size, so
  // anything below 1 is a failure.
  if (result < 1) {
    ZAMO_LOG(kLogWarning) << "Transport failed to send packet.";
    return false;
  }
  return true;
}

// Tells the observer the RTP header size only when it differs from the last one seen, not for each
// packet. The call is made after the send lock is released, so the observer may call back into the
// sender.
void RTPSender::UpdateRtpOverhead(const RtpPacketToSend& packet) {
  if (overhead_observer_ == nullptr) return;
  {
    rtc::ScopedCriticalSection lock(&send_critsect_);
    if (packet.headers_size() == transport_overhead_bytes_per_packet_) return;
    transport_overhead_bytes_per_packet_ = packet.headers_size();
  }
  overhead_observer_->OnOverheadBytes(packet.headers_size());
}

void RTPSender::UpdateRtpStats(const RtpPacketToSend& packet, bool is_rtx, bool is_retransmit,
                               bool is_padding) {
  const int64_t now_ms = clock_->NowMillis();
  // Read before the statistics lock because SSRC() takes the send lock; moving it below would nest
  // the two locks.
  const uint32_t ssrc = SSRC();
  rtc::ScopedCriticalSection lock(&statistics_crit_);
  // RTX packets have counters of their own, while the bitrate below covers both streams together.
  StreamDataCounters* counters = is_rtx ? &rtx_rtp_stats_ : &rtp_stats_;
  total_bitrate_sent_.Update(static_cast<int64_t>(packet.size()), now_ms);
  // -1 marks counters that have not yet seen a packet, so the time is set once per stream.
  if (counters->first_packet_time_ms == -1) {
    counters->first_packet_time_ms = now_ms;
    if (!audio_configured_) {
      const auto [picture_id, real_sn] = PictureIdAndRealSn(packet);
      ZAMO_LOG(kLogInfo) << "first video pkt to net ssrc:" << packet.Ssrc()
                         << ", sn_num:" << real_sn << ", sn:" << packet.SequenceNumber()
                         << ", tm:" << packet.Timestamp() << ", pid:" << picture_id;
    }
  }
  // Adds the packet to one counter and files its whole size, header included, as either padding or
  // media. Only a packet without payload is padding: a 12-byte header with 224 bytes of padding
  // adds 236 padding bytes, while payload followed by padding counts entirely as media.
  const auto add = [&packet](RtpPacketCounter* counter) {
    counter->AddPacket(packet.headers_size(), packet.payload_size(), packet.padding_size());
    if (packet.payload_size() == 0 && packet.padding_size() > 0) {
      counter->qiv_padding_bytes += packet.size();
    } else {
      counter->qiv_media_bytes += packet.size();
    }
  };
  if (is_padding) {
    padding_bitrate_sent_.Update(static_cast<int64_t>(packet.size()), now_ms);
    padding_packet_rate_.Update(1, now_ms);
    add(&counters->padding_resend);
  }
  // The categories overlap on purpose: a retransmitted FEC packet is added to fec, retransmitted
  // and transmitted, so transmitted alone is the total and the counters must not be summed.
  if (IsFecPacket(packet)) add(&counters->fec);
  if (is_retransmit) {
    add(&counters->retransmitted);
    nack_bitrate_sent_.Update(static_cast<int64_t>(packet.size()), now_ms);
  }
  add(&counters->transmitted);
  // The callback runs with the statistics lock held, so it should be quick and should not wait for
  // a thread that needs these counters.
  if (rtp_stats_callback_ != nullptr) rtp_stats_callback_->DataCountersUpdated(*counters, ssrc);

  if (is_padding) return;
  // Until a frame has been counted there is no meaningful last number to compare with, so any
  // sequence number is accepted.
  const bool first = frame_counts_.key_frames == 0 && frame_counts_.delta_frames == 0;
  if (!first && !IsNewerSequenceNumber(packet.SequenceNumber(), last_counted_sequence_number_)) {
    return;  // an older packet: its frame was counted
  }
  last_counted_sequence_number_ = packet.SequenceNumber();
  // A video frame is counted when its marker packet goes out. With the last number at 100, packets
  // 101 and 102 only move it forward, marker packet 103 adds the frame, and sending 101 again is
  // ignored above.
  if (audio_configured_ || !packet.Marker()) return;
  if (packet.frame_type() == RtpPacketToSend::kKeyFrame) {
    ++frame_counts_.key_frames;
  } else if (packet.frame_type() == RtpPacketToSend::kDeltaFrame) {
    ++frame_counts_.delta_frames;
  }
  if (frame_count_observer_ != nullptr) frame_count_observer_->OnFrameCounts(frame_counts_, ssrc);
}

// Recognises a repair packet by its RED payload type together with the first payload byte, which
// names the payload type inside. If RED is 116 and FEC is 117, type 116 with first byte 117 is
// FEC, and type 116 with first byte 96 is media wrapped in RED.
bool RTPSender::IsFecPacket(const RtpPacketToSend& packet) const {
  // Repair packets come only from a video sender's FEC generators.
  if (!video_ || packet.payload_size() == 0) return false;
  // Safe to read because empty payloads were turned away above.
  const int first_byte = packet.payload().data[0];
  int red = -1;
  int fec = -1;
  video_->GetUlpfecConfig(&red, &fec);
  if (packet.PayloadType() == red && first_byte == fec) return true;
  // The same two variables are reused for the second scheme, so the ULPFEC comparison has to be
  // finished by now.
  video_->GetRsfecConfig(&red, &fec);
  return packet.PayloadType() == red && first_byte == fec;
}

// Registers a payload type, or checks a repeated registration against the stored one. A compatible
// repeat returns 0 and a conflicting one -1, so a type must be deregistered before it can be given
// to another codec.
int32_t RTPSender::RegisterPayload(const std::string& name, int8_t payload_type,
                                   uint32_t frequency, size_t channels, uint32_t rate) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  auto it = payload_type_map_.find(payload_type);
  if (it != payload_type_map_.end()) {
    RtpPayloadRecord& stored = *it->second;
    // Names are compared without regard to case over at most 31 characters, so "opus" matches
    // "OPUS".
    if (strncasecmp(stored.name, name.c_str(), 31) != 0) return -1;
    if (video_) return stored.audio ? -1 : 0;
    if (!stored.audio || stored.frequency != static_cast<int>(frequency)) return -1;
    // A rate of 0 on either side matches any rate, and the new value is then stored: 0 followed by
    // 64000 leaves 64000, whereas 64000 followed by 32000 is refused.
    if (stored.rate != rate && stored.rate != 0 && rate != 0) return -1;
    stored.rate = rate;
    return 0;
  }
  std::unique_ptr<RtpPayloadRecord> record;
  int32_t result = 0;
  if (audio_) {
    result = audio_->RegisterAudioPayload(name, payload_type, frequency, channels, rate, &record);
  } else {
    record = RTPSenderVideo::CreateVideoPayload(name);
  }
  // "telephone-event" leaves no record: its type is the audio sender's.
  if (record) payload_type_map_[payload_type] = std::move(record);
  return result;
}

int32_t RTPSender::DeRegisterSendPayload(int8_t payload_type) {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  return payload_type_map_.erase(payload_type) > 0 ? 0 : -1;
}

int8_t RTPSender::SendPayloadType() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  return payload_type_;
}

// Makes payload_type the current one if it is registered, and reports its codec for video. It
// takes no lock itself: the caller must hold send_critsect_, as SendOutgoingData does.
int32_t RTPSender::CheckPayloadType(int8_t payload_type, int* video_codec_type) {
  if (payload_type < 0) {
    ZAMO_LOG(kLogError) << "Invalid payload_type " << static_cast<char>(payload_type) << ".";
    return -1;
  }
  // Shortcut for the usual case of consecutive frames with the same type; it avoids the map
  // lookup.
  if (payload_type == payload_type_) {
    if (video_) *video_codec_type = video_->VideoCodecType();
    return 0;
  }
  auto it = payload_type_map_.find(payload_type);
  if (it == payload_type_map_.end()) {
    ZAMO_LOG(kLogWarning) << "Payload type " << int{payload_type} << " not registered.";
    return -1;
  }
  payload_type_ = payload_type;
  // The video sender is switched to the new codec here, before SendOutgoingData passes it the
  // frame.
  if (video_ && !it->second->audio) {
    video_->SetVideoCodecType(it->second->video_codec_type);
    *video_codec_type = it->second->video_codec_type;
  }
  return 0;
}

// Entry point for encoded frames. The checks run in a short locked block that ends before the
// audio or video sender is called, because the packet methods such as AssignSequenceNumber take
// the send lock themselves.
bool RTPSender::SendOutgoingData(int frame_type, int8_t payload_type, uint32_t rtp_timestamp,
                                 int64_t capture_time_ms, const uint8_t* payload,
                                 size_t payload_size, const RTPFragmentationHeader* fragmentation,
                                 const RtpVideoHeaderRecord* video_header,
                                 uint32_t* transport_frame_id_out) {
  uint32_t ssrc;
  uint16_t sequence_number;
  int video_codec_type = kRtpVideoGeneric;
  {
    rtc::ScopedCriticalSection lock(&send_critsect_);
    ssrc = ssrc_.value_or(0);
    // A snapshot of the next number to be assigned, that is, roughly where this frame will start;
    // the playout delay is tied to it below.
    sequence_number = sequence_number_;
    // Set before the early returns, so the caller gets an id even for a frame that is dropped or
    // refused.
    if (transport_frame_id_out != nullptr) *transport_frame_id_out = rtp_timestamp;
    // Frames offered while media is off are dropped and reported as success; only an unknown
    // payload type gives false here.
    if (!sending_media_) return true;
    if (CheckPayloadType(payload_type, &video_codec_type) != 0) {
      ZAMO_LOG(kLogError) << "Don't send data with unknown payload type: " << int{payload_type}
                          << ".";
      return false;
    }
  }
  if (audio_) {
    {
      rtc::ScopedCriticalSection lock(&send_critsect_);
      AudioDelayStatistics::Instance().RebaseTimestamp(timestamp_offset_, rtp_timestamp);
    }
    return audio_->SendAudio(frame_type, payload_type, rtp_timestamp, payload, payload_size,
                             fragmentation);
  }
  // A video frame of type 0 has nothing to send and counts as success; audio has already returned
  // above, whatever its frame type.
  if (frame_type == 0) return true;
  if (video_header != nullptr) {
    playout_delay_oracle_.Update(ssrc, video_header->playout_delay, sequence_number);
    const bool hw = video_header->hw_encoder != 0;
    FrameCounts counts;
    {
      // Read first: the send lock is never held while the statistics lock is taken.
      rtc::ScopedCriticalSection lock(&statistics_crit_);
      counts = frame_counts_;
    }
    rtc::ScopedCriticalSection lock(&send_critsect_);
    // Acts only when the encoder kind changes, so a switch is logged once, with the frame counts
    // at that moment.
    if (hw != is_hardware_encoder_) {
      ZAMO_LOG(kLogInfo) << "is_hardware_encoder: " << is_hardware_encoder_ << " --> " << hw
                         << ", pid: " << video_header->h264.picture_id
                         << ", frames: " << counts.key_frames << "+" << counts.delta_frames;
      is_hardware_encoder_ = hw;
    }
  }
  return video_->SendVideo(video_codec_type, frame_type, payload_type, rtp_timestamp,
                           capture_time_ms, payload, payload_size, fragmentation, video_header);
}

// This method and the two after it apply to audio only and return -1 on a video sender.
int32_t RTPSender::SendTelephoneEvent(uint8_t key, uint16_t time_ms, uint8_t level) {
  return audio_ ? audio_->SendTelephoneEvent(key, time_ms, level) : -1;
}

int32_t RTPSender::SetAudioLevel(uint8_t level_dbov) {
  return audio_ ? audio_->SetAudioLevel(level_dbov) : -1;
}

int32_t RTPSender::SetAudioRankingLevel(uint8_t level, float score) {
  return audio_ ? audio_->SetAudioRankingLevel(level, score) : -1;
}

// On an audio sender the FEC setters do nothing, while SetFecParameters also reports this by
// returning false.
void RTPSender::SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) {
  if (video_) video_->SetUlpfecConfig(red_payload_type, ulpfec_payload_type);
}

void RTPSender::SetRsfecConfig(int red_payload_type, int rsfec_payload_type) {
  if (video_) video_->SetRsfecConfig(red_payload_type, rsfec_payload_type);
}

bool RTPSender::SetFecParameters(const FecProtectionParams& delta_params,
                                 const FecProtectionParams& key_params) {
  if (!video_) return false;
  video_->SetFecParameters(delta_params, key_params);
  return true;
}

// -1 means there is no video sender, so it must not be read as a set of retransmission flags.
int RTPSender::SelectiveRetransmissions() {
  return video_ ? video_->SelectiveRetransmissions() : -1;
}

int RTPSender::SetSelectiveRetransmissions(int settings) {
  return video_ ? video_->SetSelectiveRetransmissions(settings) : -1;
}

std::optional<uint32_t> RTPSender::FlexfecSsrc() const {
  return video_ ? video_->FlexfecSsrc() : std::nullopt;
}

uint32_t RTPSender::VideoBitrateSent() { return video_ ? video_->VideoBitrateSent() : 0; }

uint32_t RTPSender::FecOverheadRate() { return video_ ? video_->FecOverheadRate() : 0; }

bool RTPSender::IsHardwareEncoder() {
  rtc::ScopedCriticalSection lock(&send_critsect_);
  return is_hardware_encoder_;
}

// Keeps the capture-to-send delays of a sliding window and reports their average and maximum after
// each new one. Nothing happens without a capture time, an observer or an SSRC.
void RTPSender::UpdateDelayStatistics(int64_t capture_time_ms, int64_t now_ms) {
  if (capture_time_ms <= 0 || send_side_delay_observer_ == nullptr) return;
  uint32_t ssrc;
  {
    rtc::ScopedCriticalSection lock(&send_critsect_);
    if (!ssrc_) return;
    ssrc = *ssrc_;
  }
  int avg_delay_ms = 0;
  int max_delay_ms = 0;
  {
    rtc::ScopedCriticalSection lock(&statistics_crit_);
    // Keyed by send time, so of several packets sent in the same millisecond only the last one
    // counts towards the average and maximum.
    send_delays_[now_ms] = now_ms - capture_time_ms;
    send_delays_.erase(send_delays_.begin(),
                       send_delays_.lower_bound(now_ms - kSendSideDelayWindowMs));
    int64_t count = 0;
    int64_t sum = 0;
    int64_t max = 0;
    // An entry exactly one window old survives the erase above but is skipped here, so the figures
    // cover strictly less than a full window.
    for (auto it = send_delays_.upper_bound(now_ms - kSendSideDelayWindowMs);
         it != send_delays_.end(); ++it) {
      ++count;
      sum += it->second;
      max = std::max(max, it->second);
    }
    if (count == 0) return;
    // Adding half the count rounds the average to nearest: delays of 10 and 15 give (1 + 25) / 2 =
    // 13, where plain division would give 12.
    avg_delay_ms = static_cast<int>((count / 2 + sum) / count);
    max_delay_ms = static_cast<int>(max);
  }
  // Called after both locks are released, with values copied out beforehand.
  send_side_delay_observer_->OnSendSideDelay(avg_delay_ms, max_delay_ms, ssrc);
}

void RTPSender::OnReceivedRtcpReportBlocks(const std::vector<rtcp::ReportBlock>& report_blocks) {
  playout_delay_oracle_.OnReportBlocks(report_blocks);
}

void RTPSender::OnPacketArrive(const std::vector<ArrivedPacket>& packets) {
  packet_history_.OnPacketArrive(packets);
}

// Reports the total and retransmission bitrates when called; nothing here schedules it. Without an
// SSRC there is no stream to attribute them to, so nothing is reported.
void RTPSender::ProcessBitrate() {
  if (bitrate_callback_ == nullptr) return;
  uint32_t ssrc;
  {
    rtc::ScopedCriticalSection lock(&send_critsect_);
    if (!ssrc_) return;
    ssrc = *ssrc_;
  }
  const int64_t now_ms = clock_->NowMillis();
  rtc::ScopedCriticalSection lock(&statistics_crit_);
  // Runs with the statistics lock held. A window that yields no rate is reported as 0.
  bitrate_callback_->OnSendBitrates(total_bitrate_sent_.Rate(now_ms).value_or(0),
                                    nack_bitrate_sent_.Rate(now_ms).value_or(0), ssrc);
}

uint32_t RTPSender::BitrateSent() {
  rtc::ScopedCriticalSection lock(&statistics_crit_);
  // The window counts bytes over milliseconds, and its scale of 8000 turns that into bits per
  // second: 1250 bytes within 1000 ms give 10000.
  return total_bitrate_sent_.Rate(clock_->NowMillis()).value_or(0);
}

uint32_t RTPSender::PaddingBitrateSent() {
  rtc::ScopedCriticalSection lock(&statistics_crit_);
  return padding_bitrate_sent_.Rate(clock_->NowMillis()).value_or(0);
}

uint32_t RTPSender::NackOverheadRate() {
  rtc::ScopedCriticalSection lock(&statistics_crit_);
  // The bitrate of retransmitted packets in bits per second, not a ratio to the total.
  return nack_bitrate_sent_.Rate(clock_->NowMillis()).value_or(0);
}

void RTPSender::GetDataCounters(StreamDataCounters* rtp_counters,
                                StreamDataCounters* rtx_counters) {
  // Both sets are copied under one lock, so they belong to the same moment. Either pointer may be
  // null if the caller needs only the other set.
  rtc::ScopedCriticalSection lock(&statistics_crit_);
  if (rtp_counters != nullptr) *rtp_counters = rtp_stats_;
  if (rtx_counters != nullptr) *rtx_counters = rtx_rtp_stats_;
}

}  // namespace rtcore_qos
