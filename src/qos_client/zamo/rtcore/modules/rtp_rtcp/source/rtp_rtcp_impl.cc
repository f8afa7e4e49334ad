/*
 * Forwards stream operations to an RTP sender, an RTCP sender and an RTCP receiver, and adds the
 * logic that needs more than one of them. Reports, NACKs and key frame requests go out through the
 * RTCP sender together with a snapshot from GetFeedbackState, which joins send counters with what
 * the RTCP receiver last heard. Process drives the timed work: it passes measured round-trip times
 * to the call statistics and reads the result back into rtt_ms_, which RTT and OnReceivedNack use
 * under rtt_lock_. SSRC and timestamp offset live in several parts at once, so their setters write
 * to each part. On a receive-only module rtp_sender_ is null, and methods that use it without a
 * check need a sending module.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_impl.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/field_trial.h"
#include "qos_client/zamo/rtcore/common_types/call_stats.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/codecs/codec_inst.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remote_bitrate_estimator.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/snfs.h"

namespace rtcore_qos {
namespace {

// The prefix of the module's warnings: "<module name>::<function>: ".
constexpr char kLogPrefix[] = "ModuleRtpRtcpImpl::";
// RTP video timestamps conventionally tick at 90 kHz, so one frame at 30 frames per second spans
// 3000 ticks.
constexpr uint32_t kVideoClockRateHz = 90000;

// Counts everything in the transmitted packets: 24 header, 1000 payload and 6 padding bytes give
// 1030. The feedback state uses payload bytes alone instead.
size_t SentBytes(const StreamDataCounters& counters) {
  const RtpPacketCounter& sent = counters.transmitted;
  return sent.header_bytes + sent.payload_bytes + sent.padding_bytes;
}

// Copies the part of the module configuration that the RTP sender needs. Two fields change name on
// the way: qos_state becomes shared_state and send_stream_settings becomes stream_settings. The
// observers, transport and settings are plain pointers here, so no ownership moves.
RtpSenderConfig SenderConfig(const RtpRtcp::Configuration& configuration) {
  RtpSenderConfig config;
  config.audio = configuration.audio;
  config.screen = configuration.screen;
  config.clock = configuration.clock;
  config.outgoing_transport = configuration.outgoing_transport;
  config.transport_feedback_observer = configuration.transport_feedback_callback;
  config.paced_sender = configuration.paced_sender;
  config.transport_sequence_number_allocator = configuration.transport_sequence_number_allocator;
  config.send_bitrate_observer = configuration.send_bitrate_observer;
  config.send_frame_count_observer = configuration.send_frame_count_observer;
  config.send_side_delay_observer = configuration.send_side_delay_observer;
  config.send_packet_observer = configuration.send_packet_observer;
  config.retransmission_rate_limiter = configuration.retransmission_rate_limiter;
  config.overhead_observer = configuration.overhead_observer;
  config.fec_mode = configuration.fec_mode;
  config.shared_state = configuration.qos_state;
  config.stream_settings = configuration.send_stream_settings;
  config.fec_thread = configuration.fec_thread;
  return config;
}

}  // namespace

// One refusal does not stop the loop, so the remaining extensions are still registered. An unknown
// URI is not filtered out here: it reaches the module as kRtpExtensionNone, and the module's
// result decides whether it is logged. The module must be a sending one, because registration goes
// straight to its RTP sender.
void RegisterSendRtpHeaderExtensions(RtpRtcp* module,
                                     const std::vector<std::pair<std::string, uint8_t>>& extensions,
                                     const char* owner, uint32_t ssrc) {
  static constexpr char kContentTypeTrial[] = "RtCore-VideoContentTypeExtension";
  for (const auto& extension : extensions) {
    const RTPExtensionType type = StringToRtpExtensionType(extension.first);
    // With the trial off the extension is passed over before registration, so this case logs no
    // refusal.
    if (type == kRtpExtensionVideoContentType && !rtcore::trials::IsEnabled(kContentTypeTrial)) {
      continue;
    }
    if (module->RegisterSendRtpHeaderExtension(type, extension.second) != 0) {
      // The id is widened to int because a uint8_t would normally be streamed as a character
      // rather than as a number.
      ZAMO_LOG(kLogError) << owner << ": header extension " << extension.first << " id "
                          << static_cast<int>(extension.second) << " refused, ssrc " << ssrc;
    }
  }
}

// Scans the negotiable types and compares the URI with each type's own, so a new negotiable
// extension has to be added to this array as well as to ExtensionUri. Otherwise its URI maps to
// kRtpExtensionNone.
RTPExtensionType StringToRtpExtensionType(const std::string& uri) {
  // Stream ids and media extension data are never negotiated by URI.
  static constexpr RTPExtensionType kNegotiated[] = {
      kRtpExtensionTransmissionTimeOffset,  kRtpExtensionAudioLevel,
      kRtpExtensionAbsoluteSendTime,        kRtpExtensionVideoRotation,
      kRtpExtensionTransportSequenceNumber, kRtpExtensionPlayoutDelay,
      kRtpExtensionVideoContentType,        kRtpExtensionVideoTiming,
      kRtpExtensionAudioRankingLevel,       kRtpExtensionPictureIdForFec};
  for (RTPExtensionType type : kNegotiated) {
    if (uri == ExtensionUri(type)) return type;
  }
  return kRtpExtensionNone;
}

std::unique_ptr<RtpRtcp> RtpRtcp::CreateRtpRtcp(const Configuration& configuration) {
  // The constructor reads the clock in its initializer list, so a null clock has to be replaced
  // before construction. The caller's configuration is const, hence the local copy.
  if (configuration.clock != nullptr) return std::make_unique<ModuleRtpRtcpImpl>(configuration);
  Configuration with_clock = configuration;
  with_clock.clock = rtcore::Clock::SystemClock();
  return std::make_unique<ModuleRtpRtcpImpl>(with_clock);
}

// Requires a non-null clock, which CreateRtpRtcp provides. The bitrate, RTT and log timers are
// copied from last_process_time_, so that member must stay declared before them: members are
// initialized in declaration order, not in the order of this list. All four timers start at the
// same moment, so the first bitrate and RTT passes come one full interval after construction.
ModuleRtpRtcpImpl::ModuleRtpRtcpImpl(const Configuration& configuration)
    : clock_(configuration.clock),
      audio_(configuration.audio),
      rtcp_sender_(configuration.audio, configuration.clock, configuration.receive_statistics,
                   configuration.rtcp_packet_type_counter_observer, configuration.event_log,
                   configuration.outgoing_transport, configuration.report_callback_context,
                   configuration.fec_mode, configuration.qos_state),
      rtcp_receiver_(configuration.clock, configuration.receiver_only,
                     configuration.rtcp_packet_type_counter_observer,
                     configuration.bandwidth_callback, configuration.intra_frame_callback,
                     configuration.transport_feedback_callback,
                     configuration.bitrate_allocation_observer, this, configuration.qos_state),
      last_process_time_(configuration.clock->NowMillis()),
      last_bitrate_process_time_(last_process_time_),
      last_rtt_process_time_(last_process_time_),
      last_no_rr_log_time_(last_process_time_),
      remote_bitrate_estimator_(configuration.remote_bitrate_estimator),
      rtt_stats_(configuration.rtt_stats) {
  if (!configuration.receiver_only) {
    rtp_sender_ = std::make_unique<RTPSender>(SenderConfig(configuration));
    // RTCP sender reports relate RTP timestamps to wall-clock time, so the RTCP sender must use
    // the same offset as the RTP sender. SetStartTimestamp and SetRtpState keep the two equal
    // later.
    rtcp_sender_.SetTimestampOffset(rtp_sender_->TimestampOffset());
  }
  // The scan stops at kNameSize, so an array filled to the last byte without a terminator is not
  // read past its end.
  const size_t name_length = strnlen(configuration.name, Configuration::kNameSize);
  rtcp_receiver_.SetName(std::string(configuration.name, name_length));
  // Has to follow the creation of the RTP sender; earlier, the default size would reach the RTCP
  // sender alone.
  SetMaxRtpPacketSize(kDefaultMaxRtpPacketSize);
}

ModuleRtpRtcpImpl::~ModuleRtpRtcpImpl() = default;

// The result turns negative when the module is overdue. With a 5 ms interval and a last run at
// 1000, it is 3 at time 1002 and -5 at time 1010.
int64_t ModuleRtpRtcpImpl::TimeUntilNextProcess() {
  return last_process_time_ + kProcessIntervalMs - clock_->NowMillis();
}

// Runs the periodic work from a single reading of the clock. While sending, the round-trip time
// comes from the report blocks of the remote side; otherwise it comes from the extended reports
// (XR). Both branches share last_rtt_process_time_, so switching the sending state does not
// restart the RTT interval. RTCP reports and TMMBR timers are handled in either state.
void ModuleRtpRtcpImpl::Process() {
  const int64_t now_ms = clock_->NowMillis();
  last_process_time_ = now_ms;
  if (rtp_sender_ && now_ms >= last_bitrate_process_time_ + kBitrateProcessIntervalMs) {
    rtp_sender_->ProcessBitrate();
    last_bitrate_process_time_ = now_ms;
  }
  // Computed once, before last_rtt_process_time_ can move, so both checks in the sending branch
  // test the same deadline.
  const int64_t next_rtt_ms = last_rtt_process_time_ + kRttProcessIntervalMs;
  if (rtcp_sender_.Sending()) {
    // A receiver report must have arrived since the previous RTT pass. Without this test old
    // report blocks would be fed to the call statistics again on each interval.
    if (now_ms >= next_rtt_ms &&
        rtcp_receiver_.LastReceivedReceiverReport() > last_rtt_process_time_) {
      std::vector<RTCPReportBlock> blocks;
      rtcp_receiver_.StatisticsReceived(&blocks);
      int64_t max_rtt_ms = 0;
      for (const RTCPReportBlock& block : blocks) {
        // Starts at 0 for each block, so a lookup that writes nothing cannot carry over the value
        // of the block before.
        int64_t rtt_ms = 0;
        rtcp_receiver_.RTT(block.sender_ssrc, &rtt_ms, nullptr, nullptr, nullptr);
        // The slowest receiver decides: blocks giving 40, 120 and 0 ms report 120.
        max_rtt_ms = std::max(max_rtt_ms, rtt_ms);
      }
      // A maximum of 0 means that no block gave a usable round-trip time, so the statistics keep
      // what they have.
      if (max_rtt_ms != 0 && rtt_stats_ != nullptr) rtt_stats_->OnRttUpdate(max_rtt_ms);
    }
    CheckReceiverReportTimeouts();
    if (remote_bitrate_estimator_ != nullptr && rtcp_sender_.TMMBR()) {
      std::vector<uint32_t> ssrcs;
      uint32_t bitrate_bps = 0;
      if (remote_bitrate_estimator_->LatestEstimate(&ssrcs, &bitrate_bps)) {
        // The estimate covers all listed streams and is split evenly: 900000 bps over 3 SSRCs sets
        // a target of 300000. The check for an empty list also prevents a division by zero.
        if (!ssrcs.empty()) bitrate_bps /= static_cast<uint32_t>(ssrcs.size());
        rtcp_sender_.SetTargetBitrate(bitrate_bps);
      }
    }
    // Kept apart from the report block check above, so the timer advances and rtt_ms_ is refreshed
    // even when no new receiver report came. It must run after that check, which compares against
    // the old last_rtt_process_time_.
    if (now_ms >= next_rtt_ms) {
      last_rtt_process_time_ = now_ms;
      UpdateRttFromCallStats();
    }
  } else if (now_ms >= next_rtt_ms) {
    int64_t rtt_ms = 0;
    // The null test comes first, so without call statistics the XR measurement is not fetched and
    // reset for nothing.
    if (rtt_stats_ != nullptr && rtcp_receiver_.GetAndResetXrRrRtt(&rtt_ms)) {
      rtt_stats_->OnRttUpdate(rtt_ms);
    }
    last_rtt_process_time_ = now_ms;
    UpdateRttFromCallStats();
  }
  if (rtcp_sender_.TimeToSendRTCPReport()) {
    rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpReport);
  }
  // The timers are updated only while TMMBR is on, and the notification follows only when the
  // update returns true.
  if (TMMBR() && rtcp_receiver_.UpdateTmmbrTimers()) rtcp_receiver_.NotifyTmmbrUpdated();
}

// Called on each Process pass while sending. The two conditions exclude each other: the sequence
// number check is reached only when receiver reports are not timed out.
void ModuleRtpRtcpImpl::CheckReceiverReportTimeouts() {
  const int64_t interval_ms = audio_ ? kAudioRtcpIntervalMs : kVideoRtcpIntervalMs;
  if (rtcp_receiver_.RtcpRrTimeout(interval_ms)) {
    const int64_t now_ms = clock_->NowMillis();
    // Limits the missing-report warning to one per kNoRrLogIntervalMs. Timeouts inside that window
    // are counted in no_rr_count_, and the next warning prints the count and clears it. If three
    // timeouts were held back, the next line shows 3.
    if (now_ms - last_no_rr_log_time_ >= kNoRrLogIntervalMs) {
      ZAMO_LOG(kLogWarning) << kLogPrefix << "Process"
                            << ": "
                            << "Timeout: No RTCP RR received."
                            << "NO RTCP CNT" << no_rr_count_;
      last_no_rr_log_time_ = now_ms;
      no_rr_count_ = 0;
    } else {
      ++no_rr_count_;
    }
  } else if (rtcp_receiver_.RtcpRrSequenceNumberTimeout(interval_ms)) {
    ZAMO_LOG(kLogWarning) << kLogPrefix << "Process"
                          << ": "
                          << "Timeout: No increase in RTCP RR extended highest sequence number."
                          << " rtcp_interval " << interval_ms;
  }
}

// Copies the last round-trip time of the call statistics into rtt_ms_. A negative value means
// there is none yet, and the previous rtt_ms_ stays. The statistics are queried before rtt_lock_
// is taken, so the lock covers just the assignment.
void ModuleRtpRtcpImpl::UpdateRttFromCallStats() {
  if (rtt_stats_ == nullptr) return;
  const int64_t last_rtt_ms = rtt_stats_->LastProcessedRtt();
  if (last_rtt_ms < 0) return;
  rtc::ScopedCriticalSection lock(&rtt_lock_);
  rtt_ms_ = last_rtt_ms;
}

int32_t ModuleRtpRtcpImpl::IncomingRtcpPacket(const uint8_t* incoming_packet,
                                              size_t incoming_packet_length) {
  return rtcp_receiver_.IncomingPacket(incoming_packet, incoming_packet_length) ? 0 : -1;
}

// Both halves must agree on the remote SSRC. GetRtpPacketLossStats and OnReceivedNack later read
// it back from the RTCP receiver.
void ModuleRtpRtcpImpl::SetRemoteSSRC(uint32_t ssrc) {
  rtcp_sender_.SetRemoteSSRC(ssrc);
  rtcp_receiver_.SetRemoteSSRC(ssrc);
}

int32_t ModuleRtpRtcpImpl::SetMaxTransferUnit(size_t size) {
  SetMaxRtpPacketSize(size);
  return 0;
}

void ModuleRtpRtcpImpl::SetMaxRtpPacketSize(size_t size) {
  rtcp_sender_.SetMaxRtpPacketSize(size);
  // The constructor also calls this for receive-only modules, where there is no RTP sender to
  // update.
  if (rtp_sender_) rtp_sender_->SetMaxRtpPacketSize(size);
}

size_t ModuleRtpRtcpImpl::MaxRtpPacketSize() const { return rtp_sender_->MaxRtpPacketSize(); }

void ModuleRtpRtcpImpl::SetRtpClockRate(int8_t payload_type, int rtp_clock_rate_hz) {
  rtcp_sender_.SetRtpClockRate(payload_type, rtp_clock_rate_hz);
}

// A negative rate is raised to 0 before the cast to unsigned; otherwise -1 would turn into
// 4294967295.
int32_t ModuleRtpRtcpImpl::RegisterSendPayload(const CodecInst& voice_codec) {
  return rtp_sender_->RegisterPayload(
      voice_codec.plname, static_cast<int8_t>(voice_codec.pltype & 0xff),
      static_cast<uint32_t>(voice_codec.plfreq), voice_codec.channels,
      static_cast<uint32_t>(std::max(voice_codec.rate, 0)));
}

// Video passes 0 for both channels and rate, the two arguments that the voice overload fills from
// its codec.
int32_t ModuleRtpRtcpImpl::RegisterSendPayload(const VideoCodec& video_codec) {
  return rtp_sender_->RegisterPayload(video_codec.plName, static_cast<int8_t>(video_codec.plType),
                                      kVideoClockRateHz, 0, 0);
}

// A null name is replaced by an empty one in both uses, so a null pointer reaches neither the RTP
// sender nor the log stream.
int32_t ModuleRtpRtcpImpl::RegisterVideoSendPayload(int payload_type, const char* payload_name) {
  const int32_t result =
      rtp_sender_->RegisterPayload(payload_name != nullptr ? payload_name : "",
                                   static_cast<int8_t>(payload_type), kVideoClockRateHz, 0, 0);
  if (result != 0) {
    ZAMO_LOG(kLogError) << "Failed to register video send payload " << payload_type << " ("
                        << (payload_name != nullptr ? payload_name : "") << ").";
  }
  return result;
}

int32_t ModuleRtpRtcpImpl::DeRegisterSendPayload(int8_t payload_type) {
  return rtp_sender_->DeRegisterSendPayload(payload_type);
}

int32_t ModuleRtpRtcpImpl::RegisterSendRtpHeaderExtension(RTPExtensionType type, uint8_t id) {
  return rtp_sender_->RegisterRtpHeaderExtension(type, id);
}

int32_t ModuleRtpRtcpImpl::DeregisterSendRtpHeaderExtension(RTPExtensionType type) {
  return rtp_sender_->DeregisterRtpHeaderExtension(type);
}

// One of the three extensions is enough. Each gives a bandwidth estimator what it needs to judge
// delay: a transport-wide packet number or a form of send time.
bool ModuleRtpRtcpImpl::HasBweExtensions() const {
  return rtp_sender_->IsRtpHeaderExtensionRegistered(kRtpExtensionTransportSequenceNumber) ||
         rtp_sender_->IsRtpHeaderExtensionRegistered(kRtpExtensionAbsoluteSendTime) ||
         rtp_sender_->IsRtpHeaderExtensionRegistered(kRtpExtensionTransmissionTimeOffset);
}

uint32_t ModuleRtpRtcpImpl::StartTimestamp() const { return rtp_sender_->TimestampOffset(); }

// Both offsets must change together, or sender reports would relate the wrong RTP timestamps to
// wall-clock time.
void ModuleRtpRtcpImpl::SetStartTimestamp(uint32_t timestamp) {
  rtcp_sender_.SetTimestampOffset(timestamp);
  rtp_sender_->SetTimestampOffset(timestamp);
}

uint16_t ModuleRtpRtcpImpl::SequenceNumber() const { return rtp_sender_->SequenceNumber(); }

void ModuleRtpRtcpImpl::SetSequenceNumber(uint16_t sequence_number) {
  rtp_sender_->SetSequenceNumber(sequence_number);
}

// A restored state carries its own start timestamp, so the RTCP sender has to take it over too.
// SetRtxState leaves that offset alone, because reports use the offset of the main stream.
void ModuleRtpRtcpImpl::SetRtpState(const RtpState& rtp_state) {
  rtp_sender_->SetRtpState(rtp_state);
  rtcp_sender_.SetTimestampOffset(rtp_state.start_timestamp);
}

void ModuleRtpRtcpImpl::SetRtxState(const RtpState& rtp_state) {
  rtp_sender_->SetRtxRtpState(rtp_state);
}

RtpState ModuleRtpRtcpImpl::GetRtpState() const { return rtp_sender_->GetRtpState(); }

RtpState ModuleRtpRtcpImpl::GetRtxState() const { return rtp_sender_->GetRtxRtpState(); }

// Read from the RTCP sender, which exists in receive-only modules as well.
uint32_t ModuleRtpRtcpImpl::SSRC() const { return rtcp_sender_.SSRC(); }

// The SSRC is kept in three places: RTP packets carry it, RTCP packets name it as their sender,
// and the RTCP receiver needs it to recognize feedback meant for this stream.
void ModuleRtpRtcpImpl::SetSSRC(uint32_t ssrc) {
  if (rtp_sender_) rtp_sender_->SetSSRC(ssrc);
  rtcp_sender_.SetSSRC(ssrc);
  SetRtcpReceiverSsrcs(ssrc);
}

void ModuleRtpRtcpImpl::SetCsrcs(const std::vector<uint32_t>& csrcs) {
  rtcp_sender_.SetCsrcs(csrcs);
  rtp_sender_->SetCsrcs(csrcs);
}

void ModuleRtpRtcpImpl::SetRtxSendStatus(int modes) { rtp_sender_->SetRtxStatus(modes); }

int ModuleRtpRtcpImpl::RtxSendStatus() const { return rtp_sender_ ? rtp_sender_->RtxStatus() : 0; }

void ModuleRtpRtcpImpl::SetRtxSsrc(uint32_t ssrc) { rtp_sender_->SetRtxSsrc(ssrc); }

void ModuleRtpRtcpImpl::SetRtxSendPayloadType(int payload_type, int associated_payload_type) {
  rtp_sender_->SetRtxPayloadType(payload_type, associated_payload_type);
}

std::optional<uint32_t> ModuleRtpRtcpImpl::FlexfecSsrc() const {
  return rtp_sender_->FlexfecSsrc();
}

int32_t ModuleRtpRtcpImpl::SetSendingStatus(bool sending) {
  // Repeating the current state does nothing, so a second stop does not ask for another BYE.
  if (rtcp_sender_.Sending() == sending) return 0;
  // A BYE goes out when sending stops; the flag changes even when it fails.
  if (rtcp_sender_.SetSendingStatus(GetFeedbackState(), sending) != 0) {
    ZAMO_LOG(kLogWarning) << "Failed to send RTCP BYE";
  }
  // Sets the receiver's SSRCs again on start. SetRtxSendStatus and SetRtxSsrc do not inform the
  // RTCP receiver, so RTX settings made after SetSSRC reach it here.
  if (sending && rtp_sender_) SetRtcpReceiverSsrcs(rtp_sender_->SSRC());
  return 0;
}

bool ModuleRtpRtcpImpl::Sending() const { return rtcp_sender_.Sending(); }

// Switches media in the RTP sender only. The RTCP flag behind Sending is separate, so Sending and
// SendingMedia can differ.
void ModuleRtpRtcpImpl::SetSendingMediaStatus(bool sending) {
  if (rtp_sender_) rtp_sender_->SetSendingMediaStatus(sending);
}

bool ModuleRtpRtcpImpl::SendingMedia() const { return rtp_sender_ && rtp_sender_->SendingMedia(); }

// All five pointers must be valid; unlike the DataCounters methods, this one accepts no null
// arguments.
void ModuleRtpRtcpImpl::BitrateSent(uint32_t* total_rate, uint32_t* video_rate, uint32_t* fec_rate,
                                    uint32_t* nack_rate, uint32_t* padding_rate) const {
  *total_rate = rtp_sender_->BitrateSent();
  *video_rate = rtp_sender_->VideoBitrateSent();
  *fec_rate = rtp_sender_->FecOverheadRate();
  *nack_rate = rtp_sender_->NackOverheadRate();
  *padding_rate = rtp_sender_->PaddingBitrateSent();
}

// Hands one encoded frame to the RTP sender, after giving RTCP the chance to send a report that is
// due. The returned value is that of the RTP sender alone; the outcome of the report does not
// affect it.
bool ModuleRtpRtcpImpl::SendOutgoingData(int frame_type, int8_t payload_type, uint32_t timestamp,
                                         int64_t capture_time_ms, const uint8_t* payload_data,
                                         size_t payload_size,
                                         const RTPFragmentationHeader* fragmentation,
                                         const RtpVideoHeaderRecord* video_header,
                                         uint32_t* transport_frame_id_out) {
  // Must come before the report below, so that a sender report sent now is based on the timestamp
  // and capture time of this frame.
  rtcp_sender_.SetLastRtpTime(timestamp, capture_time_ms, static_cast<uint8_t>(payload_type));
  // While ltr is set, a frame whose H.264 header has ref_pic_id_delta 0 also counts as a key
  // frame. This affects just the timing of the RTCP report; the RTP sender gets frame_type
  // unchanged. The relaxed load is enough because no other data is ordered by this flag.
  const bool key_frame = frame_type == static_cast<int>(RtpPacketToSend::kKeyFrame) ||
                         (video_header != nullptr && ltr.load(std::memory_order_relaxed) &&
                          video_header->h264.ref_pic_id_delta == 0);
  if (rtcp_sender_.TimeToSendRTCPReport(key_frame)) {
    rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpReport);
  }
  return rtp_sender_->SendOutgoingData(frame_type, payload_type, timestamp, capture_time_ms,
                                       payload_data, payload_size, fragmentation, video_header,
                                       transport_frame_id_out);
}

bool ModuleRtpRtcpImpl::TimeToSendPacket(uint32_t ssrc, uint16_t sequence_number,
                                         int64_t capture_time_ms, bool retransmission,
                                         const PacedPacketInfo& pacing_info) {
  return rtp_sender_->TimeToSendPacket(ssrc, sequence_number, capture_time_ms, retransmission,
                                       pacing_info);
}

size_t ModuleRtpRtcpImpl::TimeToSendPadding(size_t bytes, const PacedPacketInfo& pacing_info) {
  return rtp_sender_->TimeToSendPadding(bytes, pacing_info);
}

void ModuleRtpRtcpImpl::OnRetransmissionDropped(uint16_t sequence_number) {
  if (rtp_sender_) rtp_sender_->OnRetransmissionDropped(sequence_number);
}

void ModuleRtpRtcpImpl::RegisterSendChannelRtpStatisticsCallback(
    StreamDataCountersCallback* callback) {
  rtp_sender_->RegisterRtpStatisticsCallback(callback);
}

StreamDataCountersCallback* ModuleRtpRtcpImpl::GetSendChannelRtpStatisticsCallback() {
  return rtp_sender_->GetRtpStatisticsCallback();
}

RtcpMode ModuleRtpRtcpImpl::RTCP() const { return rtcp_sender_.Mode(); }

void ModuleRtpRtcpImpl::SetRTCPStatus(RtcpMode method) { rtcp_sender_.ConfigureRtcpMode(method); }

int32_t ModuleRtpRtcpImpl::SetCNAME(const char* cname) { return rtcp_sender_.SetCNAME(cname); }

int32_t ModuleRtpRtcpImpl::RemoteCNAME(uint32_t remote_ssrc, char cname[256]) const {
  return rtcp_receiver_.CNAME(remote_ssrc, cname);
}

int32_t ModuleRtpRtcpImpl::RemoteNTP(uint32_t* received_ntp_secs, uint32_t* received_ntp_frac,
                                     uint32_t* rtcp_arrival_time_secs,
                                     uint32_t* rtcp_arrival_time_frac,
                                     uint32_t* rtcp_timestamp) const {
  return rtcp_receiver_.NTP(received_ntp_secs, received_ntp_frac, rtcp_arrival_time_secs,
                            rtcp_arrival_time_frac, rtcp_timestamp)
             ? 0
             : -1;
}

int32_t ModuleRtpRtcpImpl::AddMixedCNAME(uint32_t ssrc, const char* cname) {
  return rtcp_sender_.AddMixedCNAME(ssrc, cname);
}

int32_t ModuleRtpRtcpImpl::RemoveMixedCNAME(uint32_t ssrc) {
  return rtcp_sender_.RemoveMixedCNAME(ssrc);
}

int32_t ModuleRtpRtcpImpl::RTT(uint32_t remote_ssrc, int64_t* rtt, int64_t* avg_rtt,
                               int64_t* min_rtt, int64_t* max_rtt) const {
  const int32_t result = rtcp_receiver_.RTT(remote_ssrc, rtt, avg_rtt, min_rtt, max_rtt);
  // The fallback replaces the value but not the result code. If the receiver has no figures and
  // rtt_ms_ is 80, *rtt becomes 80 while -1 is still returned. Average, minimum and maximum get no
  // such fallback.
  if (rtt != nullptr && (result != 0 || *rtt == 0)) {
    rtc::ScopedCriticalSection lock(&rtt_lock_);
    *rtt = rtt_ms_;
  }
  return result;
}

int32_t ModuleRtpRtcpImpl::SendRTCP(RTCPPacketType packet_type) {
  return rtcp_sender_.SendRTCP(GetFeedbackState(), packet_type);
}

int32_t ModuleRtpRtcpImpl::SendCompoundRTCP(const std::set<RTCPPacketType>& packet_types) {
  return rtcp_sender_.SendCompoundRTCP(GetFeedbackState(), packet_types);
}

int32_t ModuleRtpRtcpImpl::SendRTCPReferencePictureSelection(uint64_t picture_id) {
  // The 0 and nullptr fill the NACK count and list, which this packet type does not use; the
  // picture id travels in the last argument.
  return rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpRpsi, 0, nullptr, picture_id);
}

int32_t ModuleRtpRtcpImpl::SendRTCPVbcm(uint64_t value) {
  return rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpVbcm, 0, nullptr, value);
}

// Adds the main and RTX streams together, so retransmissions sent over RTX are included. Either
// pointer may be null when the caller does not need that figure.
int32_t ModuleRtpRtcpImpl::DataCountersRTP(size_t* bytes_sent, uint32_t* packets_sent) const {
  StreamDataCounters rtp;
  StreamDataCounters rtx;
  rtp_sender_->GetDataCounters(&rtp, &rtx);
  if (bytes_sent != nullptr) {
    *bytes_sent = SentBytes(rtp) + SentBytes(rtx);
  }
  if (packets_sent != nullptr) *packets_sent = rtp.transmitted.packets + rtx.transmitted.packets;
  return 0;
}

// Any of the pointers may be null. Media and padding come from the separate qiv counters while
// bytes_sent also includes headers, so the first two need not add up to the total. The log line
// shows the main stream alone, without RTX.
int32_t ModuleRtpRtcpImpl::DataCountersRTPDetail(size_t* bytes_sent, size_t* media_bytes,
                                                 size_t* padding_bytes,
                                                 uint32_t* packets_sent) const {
  StreamDataCounters rtp;
  StreamDataCounters rtx;
  rtp_sender_->GetDataCounters(&rtp, &rtx);
  if (bytes_sent != nullptr) {
    *bytes_sent = SentBytes(rtp) + SentBytes(rtx);
  }
  if (media_bytes != nullptr) {
    *media_bytes = rtp.transmitted.qiv_media_bytes + rtx.transmitted.qiv_media_bytes;
  }
  if (padding_bytes != nullptr) {
    *padding_bytes = rtp.transmitted.qiv_padding_bytes + rtx.transmitted.qiv_padding_bytes;
  }
  if (packets_sent != nullptr) *packets_sent = rtp.transmitted.packets + rtx.transmitted.packets;
  ZAMO_LOG(kLogVerbose) << "rtp_stats.transmitted.qiv_media_bytes : "
                        << rtp.transmitted.qiv_media_bytes
                        << " rtp_stats.transmitted.qiv_padding_bytes : "
                        << rtp.transmitted.qiv_padding_bytes;
  return 0;
}

void ModuleRtpRtcpImpl::GetSendStreamDataCounters(StreamDataCounters* rtp_counters,
                                                  StreamDataCounters* rtx_counters) const {
  rtp_sender_->GetDataCounters(rtp_counters, rtx_counters);
}

// Outgoing losses are matched against this module's own SSRC and incoming ones against the remote
// SSRC. For any other SSRC loss_stats is left untouched, so the caller should initialize it.
// OnReceivedNack feeds the outgoing counts and SendNACK the incoming ones.
void ModuleRtpRtcpImpl::GetRtpPacketLossStats(bool outgoing, uint32_t ssrc,
                                              RtpPacketLossStats* loss_stats) const {
  if (loss_stats == nullptr) return;
  const LostPacketStats* stats = nullptr;
  if (outgoing) {
    if (SSRC() == ssrc) stats = &send_loss_stats_;
  } else if (rtcp_receiver_.RemoteSSRC() == ssrc) {
    stats = &receive_loss_stats_;
  }
  if (stats == nullptr) return;
  loss_stats->single_packet_loss_count = static_cast<uint64_t>(stats->SingleLossCount());
  loss_stats->multiple_packet_loss_event_count =
      static_cast<uint64_t>(stats->MultiLossEventCount());
  loss_stats->multiple_packet_loss_packet_count =
      static_cast<uint64_t>(stats->MultiLossPacketCount());
}

int32_t ModuleRtpRtcpImpl::RemoteRTCPStat(RTCPReceiver::SenderInfo* sender_info) {
  return rtcp_receiver_.SenderInfoReceived(sender_info);
}

int32_t ModuleRtpRtcpImpl::RemoteRTCPStat(std::vector<RTCPReportBlock>* receive_blocks) const {
  return rtcp_receiver_.StatisticsReceived(receive_blocks);
}

int32_t ModuleRtpRtcpImpl::SetRTCPApplicationSpecificData(uint8_t sub_type, uint32_t name,
                                                          const uint8_t* data, uint16_t length) {
  return rtcp_sender_.SetApplicationSpecificData(sub_type, name, data, length);
}

int32_t ModuleRtpRtcpImpl::SetRTCPVoIPMetrics(const rtcp::RTCPVoIPMetric* voip_metric) {
  if (voip_metric == nullptr) return -1;
  rtcp_sender_.SetVoipMetric(*voip_metric);
  return 0;
}

// Switches both halves together. The reference time sent in XR lets a side that sends no media
// measure its round-trip time from the reply, and Process picks that up through
// GetAndResetXrRrRtt.
void ModuleRtpRtcpImpl::SetRtcpXrRrtrStatus(bool enable) {
  rtcp_receiver_.SetXrRrtrStatus(enable);
  rtcp_sender_.SendRtcpXrReceiverReferenceTime(enable);
}

bool ModuleRtpRtcpImpl::RtcpXrRrtrStatus() const {
  return rtcp_sender_.RtcpXrReceiverReferenceTime();
}

bool ModuleRtpRtcpImpl::REMB() const { return rtcp_sender_.REMB(); }

void ModuleRtpRtcpImpl::SetREMBStatus(bool enable) { rtcp_sender_.SetREMBStatus(enable); }

void ModuleRtpRtcpImpl::SetREMBData(uint32_t bitrate_bps, const std::vector<uint32_t>& ssrcs) {
  rtcp_sender_.SetREMBData(bitrate_bps, ssrcs);
}

bool ModuleRtpRtcpImpl::TMMBR() const { return rtcp_sender_.TMMBR(); }

void ModuleRtpRtcpImpl::SetTMMBRStatus(bool enable) { rtcp_sender_.SetTMMBRStatus(enable); }

int ModuleRtpRtcpImpl::SelectiveRetransmissions() const {
  return rtp_sender_->SelectiveRetransmissions();
}

int ModuleRtpRtcpImpl::SetSelectiveRetransmissions(uint8_t settings) {
  return rtp_sender_->SetSelectiveRetransmissions(settings);
}

int32_t ModuleRtpRtcpImpl::SendNACK(const uint16_t* nack_list, uint16_t size) {
  if (nack_list == nullptr || size == 0) return -1;
  // Counts the whole list as lost, including numbers beyond the limit that follows. A list of 300
  // adds 300 losses, while 253 numbers go out.
  for (uint16_t i = 0; i < size; ++i) receive_loss_stats_.AddLost(nack_list[i]);
  // At least 1, because an empty list has already returned; the index count - 1 in the log line
  // depends on that.
  const uint16_t count = std::min(size, kMaxNackListSize);
  ZAMO_LOG(kLogVerbose) << "audio_SendNACK start_sn " << nack_list[0] << " end_sn "
                        << nack_list[count - 1] << " size " << count;
  return rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpNack, count, nack_list);
}

// Sends the list without applying the limit of SendNACK, and does not report the result of the
// send.
void ModuleRtpRtcpImpl::SendNack(const std::vector<uint16_t>& sequence_numbers) {
  if (sequence_numbers.empty()) return;
  rtcp_sender_.SendRTCP(GetFeedbackState(), kRtcpNack,
                        static_cast<int32_t>(sequence_numbers.size()), sequence_numbers.data());
}

void ModuleRtpRtcpImpl::SetStorePacketsStatus(bool enable, uint16_t number_to_store) {
  rtp_sender_->SetStorePacketsStatus(enable, number_to_store);
}

bool ModuleRtpRtcpImpl::StorePackets() const { return rtp_sender_->StorePackets(); }

size_t ModuleRtpRtcpImpl::StoredPacketCapacity() const {
  return rtp_sender_ ? rtp_sender_->StoredPacketCapacity() : 0;
}

void ModuleRtpRtcpImpl::RegisterRtcpStatisticsCallback(RtcpStatisticsCallback* callback) {
  rtcp_receiver_.RegisterRtcpStatisticsCallback(callback);
}

RtcpStatisticsCallback* ModuleRtpRtcpImpl::GetRtcpStatisticsCallback() {
  return rtcp_receiver_.StatisticsCallback();
}

bool ModuleRtpRtcpImpl::SendFeedbackPacket(const rtcp::TransportFeedback& packet) {
  return rtcp_sender_.SendFeedbackPacket(packet);
}

bool ModuleRtpRtcpImpl::SendSnfsPacket(const rtcp::Snfs& packet) {
  return rtcp_sender_.SendSnfsPacket(packet);
}

void ModuleRtpRtcpImpl::SetVideoBitrateAllocation(const BitrateAllocation& bitrate) {
  rtcp_sender_.SetVideoBitrateAllocation(bitrate);
}

int32_t ModuleRtpRtcpImpl::SetAudioPacketSize(int /*packet_size_samples*/) {
  return audio_ ? 0 : -1;
}

int32_t ModuleRtpRtcpImpl::SendTelephoneEventOutband(uint8_t key, uint16_t time_ms, uint8_t level) {
  return rtp_sender_->SendTelephoneEvent(key, time_ms, level);
}

int32_t ModuleRtpRtcpImpl::SetAudioLevel(uint8_t level_dbov) {
  return rtp_sender_->SetAudioLevel(level_dbov);
}

int32_t ModuleRtpRtcpImpl::SetAudioRankingLevel(uint8_t level, float score) {
  return rtp_sender_->SetAudioRankingLevel(level, score);
}

void ModuleRtpRtcpImpl::SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) {
  rtp_sender_->SetUlpfecConfig(red_payload_type, ulpfec_payload_type);
}

void ModuleRtpRtcpImpl::SetRsfecConfig(int red_payload_type, int rsfec_payload_type) {
  rtp_sender_->SetRsfecConfig(red_payload_type, rsfec_payload_type);
}

bool ModuleRtpRtcpImpl::SetFecParameters(const FecProtectionParams& delta_params,
                                         const FecProtectionParams& key_params) {
  return rtp_sender_->SetFecParameters(delta_params, key_params);
}

// Stores any value without checking it; an unsupported one shows up later, when RequestKeyFrame
// returns -1.
int32_t ModuleRtpRtcpImpl::SetKeyFrameRequestMethod(int method) {
  key_frame_req_method_ = method;
  return 0;
}

int32_t ModuleRtpRtcpImpl::RequestKeyFrame() {
  // The method is loaded once, so a change from another thread during the call cannot mix two
  // choices.
  switch (key_frame_req_method_.load()) {
    case kKeyFrameRequestPli:
      return SendRTCP(kRtcpPli);
    case kKeyFrameRequestFir:
      return SendRTCP(kRtcpFir);
    default:
      return -1;
  }
}

void ModuleRtpRtcpImpl::OnPacketArrive(const std::vector<ArrivedPacket>& packets) {
  rtp_sender_->OnPacketArrive(packets);
}

bool ModuleRtpRtcpImpl::TakeLtrRecoveryRequest() {
  return rtp_sender_ && rtp_sender_->TakeLtrRecoveryRequest();
}

bool ModuleRtpRtcpImpl::IsHardwareEncoder() {
  return rtp_sender_ && rtp_sender_->IsHardwareEncoder();
}

void ModuleRtpRtcpImpl::SetTmmbn(std::vector<rtcp::TmmbItem> bounding_set) {
  rtcp_sender_.SetTmmbn(std::move(bounding_set));
}

// Handles a NACK from the remote side: counts the losses, then passes the numbers to the RTP
// sender together with a round-trip time.
void ModuleRtpRtcpImpl::OnReceivedNack(const std::vector<uint16_t>& nack_sequence_numbers) {
  if (!rtp_sender_) return;
  // Counted before the history check, so the loss statistics stay complete even when no packets
  // are stored and nothing can be resent.
  for (uint16_t number : nack_sequence_numbers) send_loss_stats_.AddLost(number);
  if (!rtp_sender_->StorePackets() || nack_sequence_numbers.empty()) return;
  int64_t rtt_ms;
  {
    // The lock covers only the copy and is released before the calls into the RTCP receiver and
    // the RTP sender.
    rtc::ScopedCriticalSection lock(&rtt_lock_);
    rtt_ms = rtt_ms_;
  }
  // 0 means the call statistics have supplied no value yet, so the receiver's average for the
  // remote SSRC is used instead. As rtt_ms is already 0, a lookup that writes nothing leaves it at
  // 0.
  if (rtt_ms == 0) {
    rtcp_receiver_.RTT(rtcp_receiver_.RemoteSSRC(), nullptr, &rtt_ms, nullptr, nullptr);
  }
  rtp_sender_->OnReceivedNACK(nack_sequence_numbers, rtt_ms);
}

// Converts the blocks for the RTP sender, carrying over just the media SSRC and the extended
// highest sequence number. Loss, jitter and the other fields are not filled in, so code behind
// this call cannot rely on them.
void ModuleRtpRtcpImpl::OnReceivedRtcpReportBlocks(const ReportBlockList& report_blocks) {
  if (!rtp_sender_) return;
  std::vector<rtcp::ReportBlock> blocks;
  blocks.reserve(report_blocks.size());
  for (const RTCPReportBlock& block : report_blocks) {
    rtcp::ReportBlock converted;
    converted.SetMediaSsrc(block.source_ssrc);
    converted.SetExtHighestSeqNum(block.extended_highest_sequence_number);
    blocks.push_back(converted);
  }
  rtp_sender_->OnReceivedRtcpReportBlocks(blocks);
}

void ModuleRtpRtcpImpl::OnRequestSendReport() { SendRTCP(kRtcpSr); }

// The acknowledgement repeats the message id and media SSRC of the received packet, so the remote
// side can match it to what it sent.
void ModuleRtpRtcpImpl::OnReceivedSnfs(const rtcp::Snfs& snfs) {
  RTCPSender::SnfsAck ack;
  ack.msg_id = snfs.msg_id();
  ack.media_ssrc = snfs.media_ssrc();
  rtcp_sender_.SendSnfsAck(ack);
}

std::vector<rtcp::TmmbItem> ModuleRtpRtcpImpl::BoundingSet(bool* tmmbr_owner) {
  return rtcp_receiver_.BoundingSet(tmmbr_owner);
}

// Builds a fresh snapshot for each RTCP send. Without an RTP sender the send figures keep their
// defaults, and the reception figures are still filled in.
RTCPSender::FeedbackState ModuleRtpRtcpImpl::GetFeedbackState() {
  RTCPSender::FeedbackState state;
  if (rtp_sender_) {
    StreamDataCounters rtp;
    StreamDataCounters rtx;
    rtp_sender_->GetDataCounters(&rtp, &rtx);
    state.send_payload_type = static_cast<uint8_t>(rtp_sender_->SendPayloadType());
    state.packets_sent = rtp.transmitted.packets + rtx.transmitted.packets;
    // Payload only, without headers and padding, which is how RTCP sender reports define their
    // octet count.
    state.media_bytes_sent = rtp.transmitted.payload_bytes + rtx.transmitted.payload_bytes;
    state.send_bitrate = rtp_sender_->BitrateSent();
  }
  // The RTCP sender is a member of this module, so the pointer remains valid for as long as that
  // sender exists.
  state.module = this;
  // Both start at 0, so remote_sr is 0 if the receiver writes no time, which in a report block
  // means that no sender report has been received.
  uint32_t received_ntp_secs = 0;
  uint32_t received_ntp_frac = 0;
  rtcp_receiver_.NTP(&received_ntp_secs, &received_ntp_frac, &state.last_rr_ntp_secs,
                     &state.last_rr_ntp_frac, nullptr);
  // Takes the middle 32 bits of the 64-bit NTP time, the form a report block uses for the last
  // sender report. Seconds 0x12345678 and fraction 0x9ABCDEF0 give 0x56789ABC. The remote side
  // subtracts this value to work out its round-trip time.
  state.remote_sr =
      ((received_ntp_secs & 0x0000ffff) << 16) + ((received_ntp_frac & 0xffff0000) >> 16);
  RTCPReceiver::ReceiveTimeInfo xr;
  state.has_last_xr_rr = rtcp_receiver_.LastReceivedXrReferenceTimeInfo(&xr);
  // The XR fields are copied only when a reference time was received; readers must check
  // has_last_xr_rr first.
  if (state.has_last_xr_rr) {
    state.last_xr_rr.ssrc = xr.ssrc;
    state.last_xr_rr.last_rr = xr.last_rr;
    state.last_xr_rr.delay_since_last_rr = xr.delay_since_last_rr;
  }
  return state;
}

void ModuleRtpRtcpImpl::SetRtcpReceiverSsrcs(uint32_t main_ssrc) {
  std::set<uint32_t> ssrcs = {main_ssrc};
  // RtxSendStatus returns 0 without an RTP sender, so this test also guards the pointer. With main
  // SSRC 1000 and RTX SSRC 2000 the receiver gets both numbers; with RTX off it gets 1000 alone.
  if (RtxSendStatus() != 0) ssrcs.insert(rtp_sender_->RtxSsrc());
  rtcp_receiver_.SetSsrcs(main_ssrc, ssrcs);
}

}  // namespace rtcore_qos
