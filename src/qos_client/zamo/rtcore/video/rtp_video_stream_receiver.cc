/*
 * Takes the RTP and RTCP packets of one received video stream and turns them into complete frames.
 * OnRtpPacket hands packets to ReceivePacket; RED and RTX go through
 * ParseAndHandleEncapsulatingHeader, and what is restored or recovered re-enters ReceivePacket.
 * Media payloads come back through OnReceivedPayloadData and pass the NACK module and the
 * parameter set tracker on their way to the packet buffer. Assembled frames go through the
 * reference finder and leave in OnCompleteFrame. FrameContinuous and FrameDecoded then release
 * what is held for older sequence numbers. Packets are dropped unless StartReceive has been
 * called.
 */
#include "qos_client/zamo/rtcore/video/rtp_video_stream_receiver.h"

#include <cstring>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/metrics.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/process_thread.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/pacing/packet_router.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remote_ntp_time_estimator.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rsfec_receiver.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtcp_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_payload_registry.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/ulpfec_receiver.h"
#include "qos_client/zamo/rtcore/modules/video_coding/frame_object.h"
#include "qos_client/zamo/rtcore/modules/video_coding/h264_sprop_parameter_sets.h"
#include "qos_client/zamo/rtcore/modules/video_coding/nack_module.h"
#include "qos_client/zamo/rtcore/modules/video_coding/nack_sender.h"
#include "qos_client/zamo/rtcore/modules/video_coding/receive_statistics_proxy.h"
#include "qos_client/zamo/rtcore/modules/video_coding/timing.h"
#include "qos_client/zamo/rtcore/modules/video_coding/vcm_received_packet.h"
#include "qos_client/zamo/rtcore/video/video_receive_stream_config.h"

namespace rtcore_qos {
namespace {

constexpr uint32_t kLocalSsrc = 1;
constexpr int kPliMethod = 0;
// Retransmitted packets arrive far behind the newest one, so with NACK a much larger step back
// still counts as reordering and not as a restarted stream.
constexpr int kReorderingThresholdWithNack = 450;
constexpr int kReorderingThresholdWithoutNack = 50;
constexpr int64_t kPacketLogPeriodMs = 60000;
constexpr int64_t kArrivalGapMs = 200;
constexpr int64_t kForcedReportPeriodMs = 1000;
// Checked before an RTX packet is restored into the shared buffer restored_packet_.
constexpr size_t kMaxRtxPacketLength = 1500;
constexpr int kVideoClockRate = 90000;
constexpr int64_t kSummarizeClearGapMs = 1500;
constexpr int64_t kHistogramMinAgeMs = 10000;
// One above the highest percentage, so that 100 is still a regular value of the histogram.
constexpr int kPercentBoundary = 101;
constexpr int kProfileIgnoreRsfecMedia = 2;  // media packets are not fed to the RS-FEC receiver
constexpr int kProfileNoFecRecovery = 3;     // FEC is counted but never used for recovery
// Arrival kinds of the receive loss record.
constexpr uint32_t kArrivalWithTransportSeq = 1;
constexpr uint32_t kArrivalWithoutTransportSeq = 2;
constexpr uint32_t kArrivalFec = 3;
constexpr uint32_t kArrivalRsfecRecovered = 4;
constexpr char kSourceLocation[] = "rtp_video_stream_receiver.cc:220";

bool IsH26x(int codec) { return codec == kVcmCodecH264 || codec == kVcmCodecHevc; }

}  // namespace

RtpVideoStreamReceiver::RtpVideoStreamReceiver(
    Transport* transport, RtcpRttStats* rtt_stats, PacketRouter* packet_router,
    const VideoReceiveStreamConfig* config, ReceiveStatisticsProxy* receive_stats_proxy,
    ProcessThread* process_thread, NackSender* nack_sender,
    KeyFrameRequestSender* keyframe_request_sender,
    video_coding::OnCompleteFrameCallback* complete_frame_callback, VCMTiming* timing)
    : clock_(config->clock ? config->clock : rtcore::Clock::SystemClock()),
      config_(*config),
      packet_router_(packet_router),
      process_thread_(process_thread),
      keyframe_request_sender_(keyframe_request_sender),
      complete_frame_callback_(complete_frame_callback),
      timing_(timing),
      create_ms_(clock_->NowMillis()) {
  ntp_estimator_ = std::make_unique<RemoteNtpTimeEstimator>(clock_);
  rtp_payload_registry_ = std::make_unique<RTPPayloadRegistry>();
  rtp_header_parser_ = RtpHeaderParser::Create(config_.fec_mode);
  rtp_receiver_.reset(
      RtpReceiver::CreateVideoReceiver(clock_, this, this, rtp_payload_registry_.get()));
  rtp_receive_statistics_ = ReceiveStatistics::Create(clock_);
  ulpfec_receiver_ = UlpfecReceiver::Create(config_.remote_ssrc, this);
  // Read once for the receiver's construction, whereas ReceivePacket reads the same switch again
  // for each media packet.
  const bool rsfec_thread = config_.settings && config_.settings->rs_fec_thread.load();
  rsfec_receiver_ = RsfecReceiver::Create(this, rsfec_thread, config_.fec_mode, clock_);

  RtpRtcp::Configuration module_config;
  module_config.audio = false;
  module_config.receiver_only = true;
  module_config.clock = clock_;
  module_config.receive_statistics = rtp_receive_statistics_.get();
  module_config.outgoing_transport = transport;
  module_config.report_callback_context = config_.notify_callback;
  module_config.rtt_stats = rtt_stats;
  module_config.rtcp_packet_type_counter_observer = receive_stats_proxy;
  module_config.transport_sequence_number_allocator = packet_router;
  module_config.fec_mode = config_.fec_mode;
  module_config.qos_state = config_.settings;
  rtp_rtcp_ = RtpRtcp::CreateRtpRtcp(module_config);
  rtp_rtcp_->SetRTCPStatus(RtcpMode::kCompound);

  if (packet_router_) packet_router_->AddReceiveRtpModule(rtp_rtcp_.get());
  rtp_receive_statistics_->RegisterRtpStatisticsCallback(receive_stats_proxy);
  rtp_receive_statistics_->RegisterRtcpStatisticsCallback(receive_stats_proxy);

  // SignalNetworkState goes back to this same mode when the network returns.
  rtp_rtcp_->SetRTCPStatus(static_cast<RtcpMode>(config_.rtcp_mode));
  rtp_rtcp_->SetSSRC(kLocalSsrc);
  rtp_rtcp_->SetRemoteSSRC(config_.remote_ssrc);
  rtp_rtcp_->SetKeyFrameRequestMethod(kPliMethod);

  for (const auto& extension : config_.extensions) {
    // The result is not needed: a refused extension has been logged and the others are still
    // registered.
    EnableReceiveRtpHeaderExtension(extension.uri, extension.id);
  }
  rtp_receive_statistics_->SetMaxReorderingThreshold(
      IsRetransmissionsEnabled() ? kReorderingThresholdWithNack : kReorderingThresholdWithoutNack);
  // An RTX SSRC of 0 means that the stream has no retransmission stream.
  if (config_.rtx_ssrc != 0) rtp_payload_registry_->SetRtxSsrc(config_.rtx_ssrc);

  // Payload types come from signaling: one that does not register leaves its path out.
  ulpfec_payload_type_ = config_.ulpfec_payload_type;
  if (ulpfec_payload_type_ >= 0 &&
      !RegisterFecCodec(ulpfec_payload_type_, kVideoCodecULPFEC, "ulpfec")) {
    // From here on -1 means no ULPFEC, which is what IsUlpfecEnabled reports.
    ulpfec_payload_type_ = -1;
  }
  if (config_.rsfec_payload_type >= 0) {
    // A failure needs no mark here: the packet paths look "rsfec" up by name in the registry and
    // skip the RS-FEC receiver when they get a negative type.
    RegisterFecCodec(config_.rsfec_payload_type, kVideoCodecRSFEC, "rsfec");
  }
  if (config_.red_payload_type >= 0 &&
      RegisterFecCodec(config_.red_payload_type, kVideoCodecRED, "red")) {
    // The RTX types are tied to RED, so they are mapped only once RED itself is registered. Either
    // of the two may be negative, meaning unused.
    for (int rtx : {config_.red_rtx_payload_type, config_.red_rtx_payload_type2}) {
      if (rtx >= 0) rtp_payload_registry_->SetRtxPayloadType(rtx, config_.red_payload_type);
    }
  }
  rtp_rtcp_->RegisterRtcpStatisticsCallback(receive_stats_proxy);

  // Without a NACK history there is no NACK module. The pointer then stays null, and every use of
  // it has to check.
  if (IsRetransmissionsEnabled()) {
    nack_module_ = std::make_unique<NackModule>(
        clock_, nack_sender, keyframe_request_sender,
        config_.settings ? &config_.settings->nack_interval_setting : nullptr);
    if (process_thread_) {
      process_thread_->RegisterModule(nack_module_.get(),
                                      rtc::Location("RtpVideoStreamReceiver", kSourceLocation));
    }
    ZAMO_LOG(kLogInfo) << "RtpVideoStreamReceiver NackModule enabled";
  }
  // The buffer and the reference finder both get this object as their callback: the buffer reports
  // assembled frames, the finder frames whose references are known.
  packet_buffer_ = video_coding::PacketBuffer::Create(config_.remote_ssrc, clock_,
                                                      video_coding::PacketBuffer::kStartSize,
                                                      video_coding::PacketBuffer::kMaxSize, this);
  reference_finder_ =
      std::make_unique<video_coding::RtpFrameReferenceFinder>(config_.remote_ssrc, this, clock_);
  recv_packet_statis_.SetMode(2);
}

RtpVideoStreamReceiver::~RtpVideoStreamReceiver() {
  // The modules leave the process thread and the packet router before they are destroyed, so
  // neither can call into a freed module.
  if (process_thread_) {
    if (nack_module_) process_thread_->DeRegisterModule(nack_module_.get());
    process_thread_->DeRegisterModule(rtp_rtcp_.get());
  }
  if (packet_router_) packet_router_->RemoveReceiveRtpModule(rtp_rtcp_.get());
  // Has to run before the ULPFEC receiver is released, because it reads that receiver's packet
  // counter.
  UpdateHistograms();
  // The finder and the buffer call back into this object: they go before the rest.
  reference_finder_.reset();
  packet_buffer_ = nullptr;
  nack_module_.reset();
  rtp_rtcp_.reset();
  rsfec_receiver_.reset();
  ulpfec_receiver_.reset();
}

// Without settings the profile is 0, which is neither of the two special profiles, so FEC recovery
// is used in full.
int RtpVideoStreamReceiver::client_profile() const {
  return config_.settings ? config_.settings->profile : 0;
}

// Registers one FEC or RED payload type under the name by which the packet paths look it up later.
// Callers pass only types of 0 and above. The upper limit is tested before registering, since 300
// stored in eight bits would become 44. A failure is logged and returned, and the stream carries
// on without that path.
bool RtpVideoStreamReceiver::RegisterFecCodec(int payload_type, int codec_type, const char* name) {
  VideoCodec codec;
  codec.codecType = static_cast<VideoCodecType>(codec_type);
  std::strncpy(codec.plName, name, VideoCodec::kPayloadNameSize - 1);
  codec.plType = static_cast<uint8_t>(payload_type);
  // A type out of the 7-bit range would be cut into another one.
  if (payload_type > 127 || !AddReceiveCodec(codec)) {
    ZAMO_LOG(kLogError) << "RtpVideoStreamReceiver: cannot register " << name << " payload type "
                        << payload_type << ", ssrc " << config_.remote_ssrc
                        << "; going on without it";
    return false;
  }
  return true;
}

bool RtpVideoStreamReceiver::AddReceiveCodec(const VideoCodec& codec) {
  int8_t old_payload_type = -1;
  // The codec may already be registered under another number. That entry goes first, so a codec
  // has one payload type at a time and a lookup by name has one answer.
  if (rtp_payload_registry_->ReceivePayloadType(codec, &old_payload_type) == 0) {
    rtp_payload_registry_->DeRegisterReceivePayload(old_payload_type);
  }
  return rtp_payload_registry_->RegisterReceivePayload(codec) == 0;
}

bool RtpVideoStreamReceiver::AddReceiveCodec(const VideoCodec& codec,
                                             const CodecParameters& params) {
  // emplace keeps an entry that already exists, so the first parameters given for a payload type
  // stay in force.
  pt_codec_params_.emplace(codec.plType, params);
  return AddReceiveCodec(codec);
}

// Registers one extension with the header parser and, where FEC recovery is in use, with the
// RS-FEC receiver, which parses packets of its own. The id is checked as an int before it is cut
// to eight bits: 256 would otherwise turn into 0.
bool RtpVideoStreamReceiver::EnableReceiveRtpHeaderExtension(const std::string& uri, int id) {
  const RTPExtensionType type = StringToRtpExtensionType(uri);
  // Signaled values: an unknown URI or an unusable id leaves that extension out.
  if (type == kRtpExtensionNone || id < 1 || id > 255 ||
      !rtp_header_parser_->RegisterExtension(type, static_cast<uint8_t>(id))) {
    ZAMO_LOG(kLogError) << "RtpVideoStreamReceiver: header extension " << uri << " id " << id
                        << " refused, ssrc " << config_.remote_ssrc;
    return false;
  }
  if (client_profile() != kProfileNoFecRecovery) {
    rsfec_receiver_->RegisterRtpHeaderExtension(type, static_cast<uint8_t>(id));
  }
  ZAMO_LOG(kLogVerbose) << "RtpVideoStreamReceiver::EnableReceiveRtpHeaderExtension "
                        << " ext_type " << static_cast<int>(type) << " uri " << uri << " id " << id;
  return true;
}

// Runs with receive_cs_ held, which guards the log times and the gap counter. Writes one full line
// for the first packet and then at most one a minute.
void RtpVideoStreamReceiver::LogArrival(const RtpPacketReceived& packet, const RTPHeader& header,
                                        int64_t now_ms) {
  if (last_packet_log_ms_ < 0 || now_ms - last_packet_log_ms_ > kPacketLogPeriodMs) {
    std::string extensions;
    if (header.extension.hasTransmissionTimeOffset) {
      extensions += ", toffset: " + std::to_string(header.extension.transmissionTimeOffset);
    }
    if (header.extension.hasAbsoluteSendTime) {
      extensions += ", abs send time: " + std::to_string(header.extension.absoluteSendTime);
    }
    ZAMO_LOG(kLogInfo) << "pkt_rcv ssrc: " << header.ssrc
                       << " pt: " << static_cast<int>(header.payloadType)
                       << ", tm: " << header.timestamp << ", sn: " << header.sequenceNumber
                       << ", m: " << header.markerBit << ", ar_tm: " << packet.arrival_time_ms()
                       << ", pl_sz:" << packet.payload_size() << ", pkt_sz:" << packet.size()
                       << ", iat_200:" << arrival_gap_count_ << extensions;
    last_packet_log_ms_ = now_ms;
    arrival_gap_count_ = 0;
  }
  // A last time of 0 means no packet yet. The count follows the periodic line above, which resets
  // it, so a gap that ends with this packet appears in the next periodic line.
  if (last_packet_ms_ != 0 && now_ms - last_packet_ms_ > kArrivalGapMs) {
    ++arrival_gap_count_;
    ZAMO_LOG(kLogVerbose) << "ssrc=" << header.ssrc
                          << ", on receive packet interval=" << (now_ms - last_packet_ms_)
                          << ", seq=" << header.sequenceNumber
                          << ", pt=" << static_cast<int>(header.payloadType);
  }
  last_packet_ms_ = now_ms;
}

bool RtpVideoStreamReceiver::IsPacketInOrder(const RTPHeader& header) const {
  StreamStatistician* statistician = rtp_receive_statistics_->GetStatistician(header.ssrc);
  // An SSRC without statistics yet gives false, so the first packet of a stream is not reported as
  // in order.
  return statistician && statistician->IsPacketInOrder(header.sequenceNumber);
}

bool RtpVideoStreamReceiver::IsPacketRetransmitted(const RTPHeader& header, bool in_order) const {
  // With RTX, retransmissions come on their own SSRC and are recognised there, so a late packet on
  // the media SSRC is taken as merely reordered.
  if (rtp_payload_registry_->RtxEnabled()) return false;
  StreamStatistician* statistician = rtp_receive_statistics_->GetStatistician(header.ssrc);
  if (!statistician || in_order) return false;
  // Stays 0 if the module has no round-trip time yet.
  int64_t min_rtt = 0;
  rtp_rtcp_->RTT(config_.remote_ssrc, nullptr, nullptr, &min_rtt, nullptr);
  return statistician->IsRetransmitOfOldPacket(header, min_rtt);
}

// Reports the sequence number carried in the picture id extension, when there is one. Called for
// packets from the network and for recovered ones, so the loss figures built on these numbers
// include what FEC brought back.
void RtpVideoStreamReceiver::ReportRealSequenceNumber(const RTPHeader& header) {
  const PictureIdForFecInfo& info = header.extension.pictureIdForFec;
  if (!header.extension.hasPictureIdForFec || !info.real_sn_present) return;
  // The element carries no stream id of its own: every stream counts as stream 0.
  rtp_receive_statistics_->RRIncomingPacket(info.real_sn, header.ssrc, 0);
}

void RtpVideoStreamReceiver::OnRtpPacket(const RtpPacketReceived& packet) {
  const int64_t now_ms = clock_->NowMillis();
  RTPHeader header;
  packet.GetHeader(&header);
  // Recovered packets never crossed the network in this form. They take the same path to the
  // decoder but are left out of the arrival log, the receive statistics and the loss record.
  const bool network_packet = !packet.recovered();
  {
    // The lock covers only the check and the log state; the packet is handled after its release.
    // The RTX path takes the lock again itself.
    rtc::ScopedCriticalSection lock(&receive_cs_);
    if (!receiving_) return;
    if (network_packet) LogArrival(packet, header, now_ms);
  }
  header.payload_type_frequency = kVideoClockRate;
  header.arrival_time_ms = now_ms;
  // Must be asked before IncomingPacket below updates the statistics, or the packet would be
  // compared with itself.
  const bool in_order = IsPacketInOrder(header);
  if (network_packet) rtp_payload_registry_->SetIncomingPayloadType(header);
  ReceivePacket(packet.data(), packet.size(), header, in_order);
  if (network_packet) {
    rtp_receive_statistics_->IncomingPacket(header, packet.size(),
                                            IsPacketRetransmitted(header, in_order));
    ReportRealSequenceNumber(header);
    // A transport sequence number of 0 is recorded as if the extension were missing.
    const bool has_transport_seq = header.extension.hasTransportSequenceNumber &&
                                   header.extension.transportSequenceNumber != 0;
    recv_packet_statis_.AddPacket(header.sequenceNumber, has_transport_seq
                                                             ? kArrivalWithTransportSeq
                                                             : kArrivalWithoutTransportSeq);
  }
  // The report is driven by arriving packets: at most one a second is sent from here, and none
  // while nothing arrives.
  if (now_ms - last_forced_report_ms_ >= kForcedReportPeriodMs) {
    rtp_rtcp_->SendRTCP(kRtcpReport);
    last_forced_report_ms_ = now_ms;
  }
}

// The common path for packets from the network and for restored ones. It touches no receive
// statistics, so a packet that comes through here a second time after unwrapping is not counted
// twice.
void RtpVideoStreamReceiver::ReceivePacket(const uint8_t* packet, size_t length,
                                           const RTPHeader& header, bool in_order) {
  const PictureIdForFecInfo& info = header.extension.pictureIdForFec;
  ZAMO_LOG(kLogVerbose) << " tm " << clock_->NowMillis() << " rcv seq_num " << header.sequenceNumber
                        << " ssrc " << header.ssrc << " mb " << header.markerBit << " pt "
                        << static_cast<int>(header.payloadType) << " tstamp " << header.timestamp
                        << " pkt_len " << length << " in_order " << in_order << " picid "
                        << info.picture_id << " tid " << static_cast<int>(info.temporal_id)
                        << " seq_ext " << static_cast<int>(info.real_sn_present) << " real_seq_num "
                        << info.real_sn;
  // RED and RTX packets end here; their contents return to this method as packets of their own.
  if (rtp_payload_registry_->IsEncapsulated(header)) {
    ParseAndHandleEncapsulatingHeader(packet, length, header);
    return;
  }
  Payload payload;
  if (!rtp_payload_registry_->PayloadTypeToPayload(header.payloadType, &payload) ||
      payload.typeSpecific.Video.videoCodecType == kRtpVideoNone) {
    ZAMO_LOG(kLogWarning) << "Receiving invalid payload type="
                          << static_cast<int>(header.payloadType) << ", ssrc=" << header.ssrc;
    return;
  }
  // The parser accepted the header, so it lies within the packet.
  rtp_receiver_->IncomingRtpPacket(header, packet + header.headerLength,
                                   length - header.headerLength, payload.typeSpecific, in_order);
  // Recovery needs the media packets that did arrive along with the FEC packets. Recovered packets
  // pass here too, so they can help to restore further ones. The registered type is looked up
  // because registration may have failed although a type is configured.
  if (client_profile() != kProfileIgnoreRsfecMedia && config_.rsfec_payload_type >= 0 &&
      config_.settings && config_.settings->rs_fec_thread.load()) {
    const int8_t rsfec = rtp_payload_registry_->GetPayloadTypeWithName("rsfec");
    if (rsfec >= 0) {
      rsfec_receiver_->AddReceivedPacket(header, packet, length, static_cast<uint8_t>(rsfec));
    }
  }
}

// Takes a complete RTP packet taken out of its FEC wrapping. Only bytes are passed, so the header
// is parsed again, and the arrival time is the moment of recovery, not that of any network packet.
void RtpVideoStreamReceiver::OnRestoredPacket(const uint8_t* packet, size_t length) {
  RTPHeader header;
  if (!rtp_header_parser_->Parse(packet, length, &header)) {
    ZAMO_LOG(kLogWarning) << "Failed to parse restored red packet ssrc=" << config_.remote_ssrc;
    return;
  }
  header.arrival_time_ms = clock_->NowMillis();
  header.payload_type_frequency = kVideoClockRate;
  ReceivePacket(packet, length, header, IsPacketInOrder(header));
}

// Adds the loss records for a packet rebuilt by FEC and then treats it like any restored one. The
// records come first and need the header, which OnRestoredPacket parses again for itself.
void RtpVideoStreamReceiver::OnRecoveredPacket(const uint8_t* packet, size_t length) {
  RTPHeader header;
  if (!rtp_header_parser_->Parse(packet, length, &header)) {
    ZAMO_LOG(kLogWarning) << "Failed to parse restored red packet ssrc=" << config_.remote_ssrc;
    return;
  }
  recv_packet_statis_.AddPacket(header.sequenceNumber, kArrivalRsfecRecovered);
  ReportRealSequenceNumber(header);
  OnRestoredPacket(packet, length);
}

void RtpVideoStreamReceiver::HandleRestoredRtxPacket(const uint8_t* packet, size_t length,
                                                     int64_t arrival_ms) {
  RTPHeader header;
  if (!rtp_header_parser_->Parse(packet, length, &header)) return;
  header.payload_type_frequency = kVideoClockRate;
  // Keeps the arrival time of the RTX packet that carried it instead of taking a new one.
  header.arrival_time_ms = arrival_ms;
  ReceivePacket(packet, length, header, IsPacketInOrder(header));
}

// Unwraps RED or RTX. For RED the configured payload types decide between ULPFEC and RS-FEC; with
// an RS-FEC type set, ULPFEC is not tried. For RTX the original packet is rebuilt in a shared
// buffer and processed before the next one may use it.
void RtpVideoStreamReceiver::ParseAndHandleEncapsulatingHeader(const uint8_t* packet, size_t length,
                                                               const RTPHeader& header) {
  if (rtp_payload_registry_->IsRed(header)) {
    // Leaves at least one payload byte, which the read of the block type below relies on.
    if (header.headerLength + header.paddingLength >= length) return;
    const uint8_t block_payload_type = packet[header.headerLength];
    const int8_t ulpfec = rtp_payload_registry_->GetPayloadTypeWithName("ulpfec");
    const int8_t rsfec = rtp_payload_registry_->GetPayloadTypeWithName("rsfec");
    // In the profile without recovery FEC blocks are still counted, but the RED packet goes to
    // neither FEC receiver.
    const bool recover = client_profile() != kProfileNoFecRecovery;
    if (config_.rsfec_payload_type < 0) {
      if (block_payload_type == ulpfec) NotifyFec(header, length);
      if (!recover || ulpfec < 0) return;
      // Decoding is tried only when the receiver has accepted the packet.
      if (ulpfec_receiver_->AddReceivedRedPacket(header, packet, length,
                                                 static_cast<uint8_t>(ulpfec)) == 0) {
        ulpfec_receiver_->DecodeAndDeliver();
      }
    } else {
      // The top bit of the byte is RED's flag for a further block and is masked off: 0xE2 & 0x7F
      // is 98.
      if ((block_payload_type & 0x7F) == rsfec) NotifyFec(header, length);
      if (recover && rsfec >= 0) {
        rsfec_receiver_->AddReceivedRedPacket(header, packet, length, static_cast<uint8_t>(rsfec));
      }
    }
    return;
  }
  if (!rtp_payload_registry_->IsRtx(header)) return;
  // A packet with only padding has no original to restore. The upper limit bounds what is written
  // into restored_packet_.
  if (length == header.headerLength + header.paddingLength || length < header.headerLength ||
      length > kMaxRtxPacketLength) {
    return;
  }
  // Held until the restored packet has been fully processed, because the buffer is shared.
  rtc::ScopedCriticalSection lock(&receive_cs_);
  // An RTX packet wrapped in another would come back here through ReceivePacket while the outer
  // one is still being read from the buffer. Dropping the inner one keeps the buffer intact.
  if (restored_packet_in_use_) {
    ZAMO_LOG(kLogWarning) << "Multiple RTX headers detected, dropping packet.";
    return;
  }
  // Passed by pointer as an in-out value: the packet's length goes in, the restored length comes
  // out and is the one used below.
  size_t restored_length = length;
  if (!rtp_payload_registry_->RestoreOriginalPacket(restored_packet_, packet, &restored_length,
                                                    config_.remote_ssrc, header)) {
    ZAMO_LOG(kLogWarning) << "Incoming RTX packet: Invalid RTP header ssrc: " << header.ssrc
                          << " payload type: " << static_cast<int>(header.payloadType);
    return;
  }
  restored_packet_in_use_ = true;
  HandleRestoredRtxPacket(restored_packet_, restored_length, header.arrival_time_ms);
  restored_packet_in_use_ = false;
}

// An FEC packet is recorded three times: in the loss record, in the receive statistics, and with
// the frame side, which must know that its sequence number is taken.
void RtpVideoStreamReceiver::NotifyFec(const RTPHeader& header, size_t length) {
  recv_packet_statis_.AddPacket(header.sequenceNumber, kArrivalFec);
  rtp_receive_statistics_->FecPacketReceived(header, length);
  NotifyReceiverOfFecPacket(header);
}

// FEC packets share the sequence numbers of the media. This passes one on as an empty payload, so
// the NACK module does not ask for it and the frame search sees no gap. It borrows the payload
// type of the last media packet to find the codec; before any media packet that is unknown and the
// call does nothing but log.
void RtpVideoStreamReceiver::NotifyReceiverOfFecPacket(const RTPHeader& header) {
  const int8_t last_media_payload_type = rtp_payload_registry_->last_received_payload_type();
  if (last_media_payload_type < 0) {
    ZAMO_LOG(kLogWarning) << "Failed to get last media payload type.";
    return;
  }
  RtCoreRTPHeader rtp_header;
  rtp_header.header = header;
  rtp_header.header.payloadType = static_cast<uint8_t>(last_media_payload_type);
  rtp_header.header.paddingLength = 0;
  Payload payload;
  if (!rtp_payload_registry_->PayloadTypeToPayload(last_media_payload_type, &payload)) {
    ZAMO_LOG(kLogWarning) << "Failed to get payload specifics.";
    return;
  }
  RtpVideoHeaderRecord& video = rtp_header.video;
  video.codec = static_cast<RtpVideoCodecTypes>(payload.typeSpecific.Video.videoCodecType);
  const RTPHeaderExtension& extension = header.extension;
  video.rotation = extension.hasVideoRotation ? extension.videoRotation : 0;
  video.content_type = extension.hasVideoContentType ? extension.videoContentType : 0;
  if (extension.has_video_timing) {
    video.video_timing = extension.video_timing;
    video.video_timing.is_timing_frame = true;
    video.timing_flags = 1;
  }
  // The last argument marks the empty payload as FEC. Without it the extended FEC mode would
  // discard it as the sender's padding.
  ReceivePayload(nullptr, 0, &rtp_header, true);
}

int32_t RtpVideoStreamReceiver::OnReceivedPayloadData(const uint8_t* payload, size_t size,
                                                      const RtCoreRTPHeader* rtp_header) {
  return ReceivePayload(payload, size, rtp_header, false);
}

// Handles one payload, or an empty one for padding and FEC. The first-packet reports come before
// the padding check, so padding can count as the first packet. The result is 0 on every path, also
// when the packet is dropped.
int32_t RtpVideoStreamReceiver::ReceivePayload(const uint8_t* payload, size_t size,
                                               const RtCoreRTPHeader* rtp_header, bool fec) {
  const int64_t now_ms = clock_->NowMillis();
  const RTPHeader& header = rtp_header->header;
  const auto log_first = [&](const char* what) {
    ZAMO_LOG(kLogInfo) << what << static_cast<int>(rtp_header->video.h264.nalu_type)
                       << " seq: " << header.sequenceNumber << " ts: " << header.timestamp
                       << " pid: " << rtp_header->video.h264.picture_id
                       << " ssrc: " << config_.remote_ssrc;
  };
  if (first_packet_pending_) {
    first_packet_pending_ = false;
    first_packet_ms_ = now_ms;
    if (config_.first_packet_observer) {
      zamo_qos::VideoFirstPacketInfo info;
      info.payload_type = header.payloadType;
      // Measured from the construction of this receiver, not from StartReceive.
      info.elapsed_ms = static_cast<int32_t>(now_ms - create_ms_);
      info.first_packet_time_ms = now_ms;
      config_.first_packet_observer->OnFirstPacket(config_.remote_ssrc, info);
    }
    log_first("[first_frame] is_first_packet nalu_type : ");
  }
  if (first_key_packet_pending_ && rtp_header->frameType == kRtpFrameVideoKey) {
    first_key_packet_pending_ = false;
    first_key_packet_ms_ = now_ms;
    if (config_.first_packet_observer) {
      zamo_qos::VideoFirstPacketInfo info;
      info.payload_type = header.payloadType;
      info.elapsed_ms = static_cast<int32_t>(now_ms - create_ms_);
      // Already set: the block above has run by now, possibly in this same call.
      info.first_packet_time_ms = first_packet_ms_;
      info.first_key_packet_time_ms = now_ms;
      config_.first_packet_observer->OnFirstKeyPacket(config_.remote_ssrc, info);
    }
    log_first("[first_frame] is_first_key_packet nalu_type : ");
  }

  // In the extended FEC mode the sender's padding on the media SSRC carries the number of the
  // next media packet without using it up: taken as that number, it would keep the media packet,
  // when lost, out of the NACK list, and when it arrives, out of the frame search for good. The
  // empty payload marks it: the handle's entry point strips the padding and its bit. An FEC
  // packet uses up its number and goes on, so the NACK module counts it as arrived.
  if (size == 0 && !fec && IsExtendedFecMode(config_.fec_mode)) return 0;

  RTPHeader header_with_ntp = header;
  const int64_t ntp_ms = ntp_estimator_->Estimate(header.timestamp);
  VCMReceivedPacket packet(payload, size, header_with_ntp, ntp_ms, rtp_header->frameType,
                           rtp_header->video);
  // The NACK module sees the packet before the tracker can drop it, so a dropped packet still
  // counts as arrived and is not requested again. Without the module the count is -1.
  packet.timesNacked = nack_module_ ? nack_module_->OnReceivedPacket(packet) : -1;
  packet.receive_time_ms = now_ms;

  // An empty payload only fills its sequence number. Both the finder and the buffer are told,
  // since each looks for unbroken runs of numbers.
  if (size == 0) {
    reference_finder_->PaddingReceived(packet.seqNum);
    packet_buffer_->OnPaddingPacket(packet.seqNum);
    return 0;
  }
  if (IsH26x(packet.codec)) {
    // Parameter sets from signaling go into the tracker when the payload type changes, ahead of
    // the first packet of that type, which may depend on them.
    if (packet.payloadType != last_payload_type_) {
      last_payload_type_ = packet.payloadType;
      InsertSpsPpsIntoTracker(packet.payloadType);
    }
    switch (tracker_.FixBitstream(&packet)) {
      case video_coding::SpsPpsTracker::kDrop:
        return 0;
      // The packet is lost as well here, so decoding can resume only with the key frame being
      // requested.
      case video_coding::SpsPpsTracker::kRequestKeyframe:
        keyframe_request_sender_->RequestKeyFrame();
        return 0;
      case video_coding::SpsPpsTracker::kInsert:
        break;
    }
  }
  ZAMO_LOG(kLogVerbose) << "vcm pkt: size: " << size << ", pad_len:" << header.paddingLength
                        << ", sn:" << header.sequenceNumber << ", tm:" << header.timestamp
                        << ", pid:" << rtp_header->video.h264.picture_id;
  packet_buffer_->InsertPacket(&packet);
  return 0;
}

// Feeds the tracker from the "sprop-parameter-sets" format parameter, which carries the H.264 SPS
// and PPS in base64. A payload type without parameters, a missing entry or one that does not
// decode leaves the tracker as it was.
void RtpVideoStreamReceiver::InsertSpsPpsIntoTracker(uint8_t payload_type) {
  auto params = pt_codec_params_.find(payload_type);
  if (params == pt_codec_params_.end()) return;
  ZAMO_LOG(kLogVerbose) << "Found out of band supplied codec parameters for"
                        << " payload type: " << static_cast<int>(payload_type);
  auto sprop = params->second.find("sprop-parameter-sets");
  if (sprop == params->second.end()) return;
  video_coding::SpropParameterSets sets;
  if (!sets.Decode(sprop->second)) return;
  tracker_.InsertSpsPps(sets.sps_nalu(), sets.pps_nalu());
}

void RtpVideoStreamReceiver::OnFrameAssembled(std::unique_ptr<video_coding::RtpFrameObject> frame) {
  // Decoding can start only at a key frame, so a stream joined in the middle asks for one. The
  // flag is set either way, so this request is made at most once.
  if (!has_received_frame_) {
    has_received_frame_ = true;
    if (frame->frame_type() != kVideoFrameKey) keyframe_request_sender_->RequestKeyFrame();
  }
  // A retransmitted frame arrives late by at least a round trip, which would distort the arrival
  // timing model, so it is left out.
  if (!frame->IsRetransmitted()) timing_->IncomingTimestamp(frame->timestamp, clock_->NowMillis());
  reference_finder_->ManageFrame(std::move(frame));
}

void RtpVideoStreamReceiver::OnCompleteFrame(std::unique_ptr<video_coding::RtpFrameObject> frame) {
  {
    rtc::ScopedCriticalSection lock(&last_seq_num_cs_);
    // Stored before the frame is handed on: the callback takes the frame away, and FrameContinuous
    // and FrameDecoded can find a picture only through this entry. The lock is released before the
    // callback runs.
    last_seq_num_for_pic_id_[frame->picture_id] = frame->last_seq_num();
  }
  complete_frame_callback_->OnCompleteFrame(std::move(frame));
}

void RtpVideoStreamReceiver::FrameContinuous(uint16_t picture_id) {
  if (!nack_module_) return;
  // -1 lies outside the 16-bit range, so it cannot be mistaken for a sequence number.
  int seq_num = -1;
  {
    rtc::ScopedCriticalSection lock(&last_seq_num_cs_);
    auto it = last_seq_num_for_pic_id_.find(picture_id);
    if (it != last_seq_num_for_pic_id_.end()) seq_num = it->second;
  }
  // Everything up to the frame's last packet is no longer needed, so its missing packets stop
  // being requested. The call is made without the map's lock.
  if (seq_num != -1) nack_module_->ClearUpTo(static_cast<uint16_t>(seq_num));
}

void RtpVideoStreamReceiver::FrameDecoded(uint16_t picture_id) {
  // Has to come before the erase below, because FrameContinuous looks up the same entry.
  if (QivGlobalConfig::qos_config.enable_down_nack_optimize_.load(std::memory_order_relaxed)) {
    FrameContinuous(picture_id);
  }
  uint16_t seq_num = 0;
  {
    rtc::ScopedCriticalSection lock(&last_seq_num_cs_);
    auto it = last_seq_num_for_pic_id_.find(picture_id);
    // An unknown picture changes nothing, and neither does a second call for the same one, as its
    // entry is gone by then.
    if (it == last_seq_num_for_pic_id_.end()) return;
    seq_num = it->second;
    // Removes this picture and all entries before it in the map's order: of 7, 8 and 9, decoding 8
    // leaves only 9. Pictures that were skipped are cleaned up this way too.
    last_seq_num_for_pic_id_.erase(last_seq_num_for_pic_id_.begin(), ++it);
  }
  recv_packet_statis_.SetPacketValue(picture_id, seq_num);
  const int64_t now_ms = clock_->NowMillis();
  // The flag tells the buffer that more than 1.5 seconds have passed since the previous decoded
  // frame. last_decoded_ms_ is therefore updated only after this call.
  packet_buffer_->ClearTo(seq_num, now_ms - last_decoded_ms_ > kSummarizeClearGapMs);
  reference_finder_->ClearTo(seq_num);
  last_decoded_ms_ = now_ms;
  if (first_decoded_ms_ == 0) {
    first_decoded_ms_ = now_ms;
    ZAMO_LOG(kLogInfo) << "1st_frame_decoded, pkt2IDR_cost:" << (now_ms - first_packet_ms_)
                       << " ssrc:" << config_.remote_ssrc << " picid:" << picture_id
                       << " pic_end_sn: " << seq_num;
  }
}

void RtpVideoStreamReceiver::UpdateNackRtt(int64_t rtt_ms) {
  if (nack_module_) nack_module_->UpdateRtt(rtt_ms);
}

// Processes an RTCP packet and then refreshes the mapping to the sender's NTP time. That takes
// both a round-trip time and a sender report; while either is missing, the estimator keeps what it
// had.
void RtpVideoStreamReceiver::DeliverRtcp(const uint8_t* packet, size_t length) {
  {
    rtc::ScopedCriticalSection lock(&receive_cs_);
    if (!receiving_) return;
  }
  rtp_rtcp_->IncomingRtcpPacket(packet, length);
  // Stays 0 until a round-trip time is known, whatever the call returns.
  int64_t rtt = 0;
  rtp_rtcp_->RTT(rtp_receiver_->SSRC(), &rtt, nullptr, nullptr, nullptr);
  if (rtt == 0) return;
  uint32_t ntp_secs = 0;
  uint32_t ntp_frac = 0;
  uint32_t rtp_timestamp = 0;
  if (rtp_rtcp_->RemoteNTP(&ntp_secs, &ntp_frac, nullptr, nullptr, &rtp_timestamp) != 0) return;
  ntp_estimator_->UpdateRtcpTimestamp(rtt, ntp_secs, ntp_frac, rtp_timestamp);
}

// Switches RTCP off while the network is down, so that no reports or requests are sent into it.
void RtpVideoStreamReceiver::SignalNetworkState(bool network_down) {
  rtp_rtcp_->SetRTCPStatus(network_down ? RtcpMode::kOff
                                        : static_cast<RtcpMode>(config_.rtcp_mode));
}

void RtpVideoStreamReceiver::SetRtpReceiverParam(MediaExtensionObserver* observer) {
  if (rtp_receiver_) rtp_receiver_->SetMediaExtensionObserver(observer);
}

// Opens the gate that OnRtpPacket and DeliverRtcp check first.
void RtpVideoStreamReceiver::StartReceive() {
  rtc::ScopedCriticalSection lock(&receive_cs_);
  receiving_ = true;
}

// Only packets that arrive later are refused. One that has already passed the check runs to its
// end, since the lock is not held during processing.
void RtpVideoStreamReceiver::StopReceive() {
  rtc::ScopedCriticalSection lock(&receive_cs_);
  receiving_ = false;
}

void RtpVideoStreamReceiver::RequestPacketRetransmit(
    const std::vector<uint16_t>& sequence_numbers) {
  std::string numbers;
  for (uint16_t seq : sequence_numbers) numbers += " " + std::to_string(seq) + " ";
  ZAMO_LOG(kLogVerbose) << "RequestPacketRetransmit sn: " << numbers;
  rtp_rtcp_->SendNack(sequence_numbers);
}

// Tells whether the payload type was registered, not merely configured.
bool RtpVideoStreamReceiver::IsUlpfecEnabled() const { return ulpfec_payload_type_ >= 0; }

bool RtpVideoStreamReceiver::IsRetransmissionsEnabled() const {
  return config_.nack_history_ms > 0;
}

std::optional<int64_t> RtpVideoStreamReceiver::LastReceivedPacketMs() const {
  return packet_buffer_->LastPacketTimeMs();
}

std::optional<int64_t> RtpVideoStreamReceiver::LastReceivedKeyframePacketMs() const {
  return packet_buffer_->LastKeyFramePacketTimeMs();
}

bool RtpVideoStreamReceiver::GetRecvPacketStatistics(RecvPacketStatisResult* result) {
  return recv_packet_statis_.GetStatistics(result) == 0;
}

int32_t RtpVideoStreamReceiver::RequestKeyFrame() { return rtp_rtcp_->RequestKeyFrame(); }

int32_t RtpVideoStreamReceiver::SendRpsi(uint64_t rpsi) {
  return rtp_rtcp_->SendRTCPReferencePictureSelection(rpsi);
}

int32_t RtpVideoStreamReceiver::SendVbcm(uint64_t vbcm) { return rtp_rtcp_->SendRTCPVbcm(vbcm); }

int32_t RtpVideoStreamReceiver::ResendPackets(const uint16_t* sequence_numbers, uint16_t length) {
  return rtp_rtcp_->SendNACK(sequence_numbers, length);
}

void RtpVideoStreamReceiver::OnRttUpdate(int64_t /*avg_rtt_ms*/, int64_t max_rtt_ms) {
  // The larger round-trip time is used and the average ignored, so repeated requests are spaced
  // for the slower case.
  if (nack_module_) nack_module_->UpdateRtt(max_rtt_ms);
}

void RtpVideoStreamReceiver::UpdateHistograms() {
  if (client_profile() != kProfileNoFecRecovery) return;
  const FecPacketCounter counter = ulpfec_receiver_->PacketCounter();
  // Without a first packet, or with less than ten seconds of them, the percentages would say
  // little and are not recorded.
  if (counter.first_packet_time_ms == -1 ||
      rtc::MonotonicMillis() - counter.first_packet_time_ms < kHistogramMinAgeMs) {
    return;
  }
  // Each test for a count above zero guards the division in its block. With 400 packets of which
  // 20 are FEC, 20 * 100 / 400 records 5.
  if (counter.num_packets > 0) {
    rtcore::histograms::Add(rtcore::histograms::GetEnumeration(
                                "RtCore.Video.ReceivedFecPacketsInPercent", kPercentBoundary),
                            static_cast<int>(counter.num_fec_packets * 100 / counter.num_packets));
  }
  // This share is taken of the FEC packets: 5 recovered for 20 FEC packets record 25. The division
  // truncates, so 1 of 3 gives 33.
  if (counter.num_fec_packets > 0) {
    rtcore::histograms::Add(
        rtcore::histograms::GetEnumeration("RtCore.Video.RecoveredMediaPacketsInPercentOfFec",
                                           kPercentBoundary),
        static_cast<int>(counter.num_recovered_packets * 100 / counter.num_fec_packets));
  }
}

}  // namespace rtcore_qos
