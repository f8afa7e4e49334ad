/*
 * Receives one remote audio stream and turns its RTP packets into audio blocks on demand. Packets
 * enter through OnRtpPacket, are unpacked from RED or RTX where needed, pass ReceivePacket and the
 * RTP receiver, come back through OnReceivedPayloadData and end in the jitter buffer, from which
 * GetAudioFrame pulls. Beside that path, DeliverRtcp feeds the clock estimate and the resend
 * window, and Process turns gaps in the buffer into NACKs at a steady pace. GetStats gathers
 * figures from all of these and moves its own baselines on each call. The crit_ lock guards the
 * decode counters, the last audio format and the quality filter.
 */
#include "qos_client/zamo/rtcore/call/audio_receive_stream.h"

#include <algorithm>
#include <cstring>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/rate_limiter.h"
#include "qos_client/zamo/rtcore/call/rtp_stream_receiver_controller.h"
#include "qos_client/zamo/rtcore/common_types/call_stats.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_frame.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/statistics_calculator.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_delay_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_red.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/remote_ntp_time_estimator.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_parser.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_received.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp.h"

namespace rtcore_qos {
namespace {

constexpr char kSourceName[] = "qos_client/zamo/rtcore/call/audio_receive_stream";
constexpr int64_t kProcessIntervalMs = 20;
constexpr int64_t kQualityWindowMs = 5000;
constexpr int64_t kBitrateMinIntervalMs = 500;
constexpr int kBadPayloadTypeLogEvery = 200;
// Size of the buffer that an RTX packet is restored into; larger RTX packets are dropped.
constexpr size_t kMaxRestoredPacket = 1500;
constexpr int kDefaultPlayoutDelayMs = 10;
// One in Q14 fixed point, that is 2 to the power of 14: a raw rate of 8192 divided by this gives
// 0.5.
constexpr float kQ14 = 16384.0f;

// Header-extension types a received audio stream understands, by URI prefix.
RTPExtensionType ReceiveExtensionType(const std::string& uri) {
  const std::pair<const char*, RTPExtensionType> kTypes[] = {
      {kUriAudioLevel, kRtpExtensionAudioLevel},
      {kUriAudioRankingLevel, kRtpExtensionAudioRankingLevel},
      {kUriTransportSequenceNumber, kRtpExtensionTransportSequenceNumber},
  };
  for (const auto& entry : kTypes) {
    // Searching at position 0 only makes this a prefix test, so a URI with extra text at its end
    // still matches. The first matching row wins, which makes the table order matter.
    if (uri.rfind(entry.first, 0) == 0) return entry.second;
  }
  return kRtpExtensionNone;
}

// Relaxed order is enough because a switch stands alone and publishes no other data. The value may
// change between two reads, so code that needs one consistent answer should keep it in a local.
bool SwitchOn(const std::atomic<bool>& value) { return value.load(std::memory_order_relaxed); }

}  // namespace

// Lines of this file carry the module's own source name.
#define STREAM_LOG(sev) \
  RTC_LOG_IF_ENABLED(sev, kSourceName, __LINE__, ::rtc::sev) << ::rtcore_qos::kZamoLogPrefix

// Maps a concealment percentage to a level where 0 means the least concealment. The bounds are
// exclusive: 10 gives 0, 11 gives 1, 35 gives 2, 36 gives 3, and 51 or more gives 4.
int AudioReceiveStream::AudioQualityLevel(int32_t best) {
  if (best < 11) return 0;
  if (best < 21) return 1;
  if (best < 36) return 2;
  if (best < 51) return 3;
  return 4;
}

// Converts a Q14 rate to whole percent and cuts off the fraction: 8192 gives 50, while 1638 is
// 9.998 % and gives 9.
int32_t AudioReceiveStream::AudioQualitySample(uint16_t expand_rate_q14) {
  return static_cast<int32_t>(expand_rate_q14 / kQ14 * 100);
}

int AudioReceiveStream::BufferedPackets() const {
  int current = 0;
  int max = 0;
  audiojb_->GetPacketBufferCounts(&current, &max);
  return current;
}

// A muted block is counted under its speech type as well, so decoded_muted overlaps the other
// counters and must not be added to them. A speech type outside the four cases raises only
// calls_to_audiojb. The counters have no lock of their own; GetAudioFrame calls this under crit_.
void DecodeCallStatistics::Update(int speech_type, bool muted) {
  ++calls_to_audiojb;
  if (muted) ++decoded_muted;
  switch (speech_type) {
    case AudioFrame::kNormalSpeech:
      ++decoded_normal;
      break;
    case AudioFrame::kPLC:
      ++decoded_plc;
      break;
    case AudioFrame::kCNG:
      ++decoded_cng;
      break;
    case AudioFrame::kPLCCNG:
      ++decoded_plc_cng;
      break;
    default:
      break;
  }
}

// Builds and wires the parts, then joins the demuxer as the last step. Members are initialised in
// the order the class declares them, so clock_ must stay declared ahead of the members that are
// built from it.
AudioReceiveStream::AudioReceiveStream(RtpStreamReceiverController* demuxer,
                                       PacketRouter* /*packet_router*/,
                                       const AudioReceiveStreamConfig& config)
    : config_(config),
      engine_config_(config.engine_config),
      clock_(config.clock ? config.clock : rtcore::Clock::SystemClock()),
      context_(std::make_unique<AudioReceiveStreamContext>(config.decode_handle)),
      audio_quality_filter_(kQualityWindowMs, 0, clock_->NowMillis()),
      header_parser_(RtpHeaderParser::Create(config.protocol_version)),
      receive_statistics_(ReceiveStatistics::Create(clock_)),
      rtp_receiver_(RtpReceiver::CreateAudioReceiver(clock_, this, this, &payload_registry_)),
      red_receiver_(std::make_unique<AudioRedReceiver>()),
      rtt_proxy_(std::make_unique<RtcpRttStatsProxy>()),
      retransmission_rate_limiter_(std::make_unique<rtcore::RateLimiter>(clock_, 1000)),
      ntp_estimator_(std::make_unique<RemoteNtpTimeEstimator>(clock_)),
      created_ms_(clock_->NowMillis()),
      receiver_controller_(demuxer) {
  audio_quality_filter_.Reset(0, created_ms_);
  const QosConfig& switches = QivGlobalConfig::qos_config;

  AudioJb::Config jb_config;
  jb_config.sample_rate_hz = 16000;
  jb_config.enable_post_decode_vad = true;
  // With 20 ms packets, 50 slots hold 1 s of audio and 200 hold 4 s.
  jb_config.max_packets_in_buffer =
      SwitchOn(switches.enable_audio_packet_buffer_size_200_opt) ? 200 : 50;
  jb_config.max_delay_ms = 2000;
  jb_config.background_noise_mode = 2;
  // Read once, when the stream is built, and false without an engine config. The playout mode
  // chosen below therefore does not follow a later change of the engine's setting.
  jb_settings_.stream_mode = engine_config_ && engine_config_->stream_mode.load();
  jb_config.playout_mode =
      jb_settings_.stream_mode ? AudioJbPlayoutMode::Streaming : AudioJbPlayoutMode::On;
  jb_config.enable_fast_accelerate = SwitchOn(switches.enable_audio_play_fast_accelerate);
  jb_config.enable_muted_state = true;
  jb_config.channel_count = config_.channel_count;
  // The jitter buffer gets a pointer to a member, so jb_settings_ has to stay in place for as long
  // as audiojb_ exists.
  jb_config.stream_settings = &jb_settings_;

  for (const auto& extension : config_.extensions) {
    const RTPExtensionType type = ReceiveExtensionType(extension.first);
    // Extensions with an unknown URI are passed over without an error and are not registered with
    // the parser.
    if (type == kRtpExtensionNone) continue;
    // A later entry of the same type wins.
    header_parser_->DeregisterExtension(type);
    header_parser_->RegisterExtension(type, extension.second);
  }

  RtpRtcp::Configuration module_config;
  module_config.audio = true;
  module_config.clock = clock_;
  module_config.receive_statistics = receive_statistics_.get();
  module_config.bandwidth_callback = this;
  // Through this observer the RTCP module reports its packet counts to
  // RtcpPacketTypesCounterUpdated, where GetStats picks up the NACK totals.
  module_config.rtcp_packet_type_counter_observer = this;
  module_config.rtt_stats = rtt_proxy_.get();
  module_config.outgoing_transport = config_.rtcp_send_transport;
  module_config.fec_mode = config_.protocol_version;
  module_config.qos_state = engine_config_;
  rtp_rtcp_ = RtpRtcp::CreateRtpRtcp(module_config);
  // This module serves a received stream: it sends reports and NACKs over the RTCP transport but
  // no media.
  rtp_rtcp_->SetSendingMediaStatus(false);

  // The decoder factory works on context_ through a raw pointer, so the context must outlive the
  // jitter buffer. The destructor keeps that order.
  audiojb_.reset(AudioJb::Create(jb_config, CreateExternAudioDecoderFactory(context_.get())));
  audiojb_->FlushBuffers();
  audiojb_->SetMinimumDelay(0);
  audiojb_->SetMaximumDelay(0);

  if (config_.nack_history_ms != 0) {
    // Turns the history into a packet count on the assumption of 20 ms per packet: 1000 ms gives
    // 50. The NACK list and the reordering threshold of the receive statistics share this number
    // so that both look back equally far.
    const int packets = config_.nack_history_ms / 20;
    audiojb_->EnableNack(static_cast<size_t>(std::max(packets, 0)));
    receive_statistics_->SetMaxReorderingThreshold(packets);
  } else {
    audiojb_->DisableNack();
  }

  recv_packet_statis_.SetMode(1);
  rtp_rtcp_->SetRTCPStatus(RtcpMode::kCompound);

  // The registry and the jitter buffer get the same map. ReceivePacket looks up the payload type
  // in the first and InsertPacket in the second, so a type known to only one of them would not get
  // through to playout.
  payload_registry_.SetAudioReceivePayloads(config_.decoder_map);
  audiojb_->SetCodecs(config_.decoder_map);

  // Packets can arrive from this line on, so the setup above has to be complete. The demuxer may
  // be null, in which case the owner must call OnRtpPacket itself.
  if (receiver_controller_) receiver_controller_->AddSink(config_.remote_ssrc, this);
}

AudioReceiveStream::~AudioReceiveStream() {
  // No packet may reach the stream once its parts start going.
  if (receiver_controller_) receiver_controller_->RemoveSink(this);
  // The jitter buffer goes before the context that its decoder factory points to. The RTP module
  // goes while the receive statistics and the RTT proxy it was given still exist, as those are
  // released only after this body.
  audiojb_.reset();
  context_.reset();
  rtp_rtcp_.reset();
  rtp_receiver_.reset();
}

// Starts the quality window afresh at the current time. The lock is needed because GetStats
// updates the same filter.
void AudioReceiveStream::ResetAudioQuality() {
  rtc::ScopedCriticalSection lock(&crit_);
  audio_quality_filter_.Reset(0, clock_->NowMillis());
}

void AudioReceiveStream::SetReceiveObserver(MediaExtensionObserver* observer) {
  rtp_receiver_->SetMediaExtensionObserver(observer);
}

// Keeps the RTCP module aimed at the SSRC that is actually arriving, since its reports and NACKs
// name that source.
void AudioReceiveStream::OnIncomingSSRCChanged(uint32_t ssrc) { rtp_rtcp_->SetRemoteSSRC(ssrc); }

// Entry point from the demuxer. The outer header is read once here, and its arrival time is
// carried over to whatever is later unpacked from RED or RTX, as those inner headers are parsed
// from bytes that hold no such time.
void AudioReceiveStream::OnRtpPacket(const RtpPacketReceived& packet) {
  RTPHeader header;
  packet.GetHeader(&header);
  header.arrival_time_ms = packet.arrival_time_ms();
  const bool dtx_and_vad = SwitchOn(QivGlobalConfig::qos_config.enable_dtx_and_vad);
  if (dtx_and_vad) audiojb_->SetNewSeqNumAndTimestamp(header.sequenceNumber, header.timestamp);
  // Counted by the outer sequence number before any check of the payload type, so a packet that is
  // dropped further on still counts as having arrived.
  recv_packet_statis_.AddPacket(header.sequenceNumber, RecvPacketStatis::kFirstTransmission);

  const bool plain = AudioRedReceiver::PayloadTypeIsNot127(packet.data(), packet.size());
  STREAM_LOG(kLogVerbose) << "zamo audio recv_Stream"
                          << ", ssrc=" << header.ssrc << ", seq=" << header.sequenceNumber
                          << ", pkt.t=" << (plain ? 1 : 0) << ", pkt.s=" << packet.size();
  if (plain) {
    ReceivePacket(packet.data(), packet.size(), header, false);
    return;
  }
  ReceiveRedPacket(packet, header);
}

// Splits a RED packet into entries that are each a full RTP packet with a header of their own, and
// sends them down the same path as plain packets. If unpacking fails, the whole packet is dropped.
void AudioReceiveStream::ReceiveRedPacket(const RtpPacketReceived& packet,
                                          const RTPHeader& original) {
  std::vector<rtc::scoped_refptr<AudioRedReceiver::Packet>> entries;
  if (red_receiver_->InsertPacket(packet.data(), packet.size(), &entries) != 0) return;

  if (SwitchOn(QivGlobalConfig::qos_config.enable_dtx_and_vad) && !entries.empty()) {
    bool found = false;
    uint16_t newest_sequence_number = 0;
    uint32_t newest_timestamp = 0;
    // This pass comes before any insertion, so the jitter buffer learns the newest position first.
    // An entry that does not parse is skipped here.
    for (const auto& entry : entries) {
      RTPHeader header;
      if (!header_parser_->Parse(entry->data, entry->length, &header)) {
        STREAM_LOG(kLogInfo) << "Incoming packet: invalid RTP header";
        continue;
      }
      // The comparison allows for wrap-around, so a timestamp of 100 counts as newer than
      // 0xFFFFFF00.
      if (!found || IsNewerTimestamp(header.timestamp, newest_timestamp)) {
        found = true;
        newest_sequence_number = header.sequenceNumber;
        newest_timestamp = header.timestamp;
      }
    }
    if (found) audiojb_->SetNewSeqNumAndTimestamp(newest_sequence_number, newest_timestamp);
  }

  for (const auto& entry : entries) {
    RTPHeader header;
    if (!header_parser_->Parse(entry->data, entry->length, &header)) {
      STREAM_LOG(kLogError) << "Incoming packet: invalid RTP header";
      // A bad entry ends the packet: entries ahead of it have already been delivered, and those
      // behind it are not.
      return;
    }
    header.arrival_time_ms = original.arrival_time_ms;
    // The entry with the outer sequence number is the regular one; others are redundant copies of
    // earlier packets. If packet 100 carries 98, 99 and 100, then 98 and 99 count as recovered.
    const bool recovered = header.sequenceNumber != original.sequenceNumber;
    ReceivePacket(entry->data, entry->length, header, recovered);
    if (recovered) {
      recv_packet_statis_.AddPacket(header.sequenceNumber, RecvPacketStatis::kFecRestored);
    }
  }
}

// Tells a resent packet from one that was merely reordered. A packet in order is not a resend, and
// with RTX enabled resends travel as RTX packets, so only a late packet without RTX is compared
// with the smallest round trip.
bool AudioReceiveStream::IsPacketRetransmitted(const RTPHeader& header, bool in_order) const {
  if (in_order || payload_registry_.RtxEnabled()) return false;
  StreamStatistician* statistician = receive_statistics_->GetStatistician(header.ssrc);
  if (!statistician) return false;
  // Starts at 0 so that the comparison has a defined value even if RTT() writes nothing.
  int64_t min_rtt = 0;
  rtp_rtcp_->RTT(config_.remote_ssrc, nullptr, nullptr, &min_rtt, nullptr);
  return statistician->IsRetransmitOfOldPacket(header, min_rtt);
}

// Common path for plain packets, RED entries and restored RTX packets. The packet bytes are only
// borrowed for the call. Recovered packets stay out of the receive statistics, so the loss
// reported there remains the loss on the network.
void AudioReceiveStream::ReceivePacket(const uint8_t* packet, size_t size,
                                       const RTPHeader& header_in, bool recovered) {
  RTPHeader header = header_in;
  header.payload_type_frequency = payload_registry_.GetPayloadTypeFrequency(header.payloadType);
  // A negative frequency means that the payload type is not registered. The packet is dropped, and
  // only every 200th drop is logged so that a misconfigured sender does not flood the log.
  if (header.payload_type_frequency < 0) {
    ++bad_payload_type_count_;
    if (bad_payload_type_count_ % kBadPayloadTypeLogEvery == 0) {
      STREAM_LOG(kLogWarning) << "Recv error payload type: " << static_cast<int>(header.payloadType)
                              << " ssrc:" << header.ssrc << " cnt:" << bad_payload_type_count_;
    }
    return;
  }
  StreamStatistician* statistician = receive_statistics_->GetStatistician(header.ssrc);
  // Must be read before IncomingPacket takes this packet into the statistics, or the packet would
  // be compared with itself. Without a statistician, as for the first packet of a source, the
  // result is false.
  const bool in_order = statistician && statistician->IsPacketInOrder(header.sequenceNumber);
  if (!recovered) {
    receive_statistics_->IncomingPacket(header, size, IsPacketRetransmitted(header, in_order));
  }

  payload_registry_.SetIncomingPayloadType(header);
  if (payload_registry_.IsRtx(header)) {
    // The restored packet must fit the stream's buffer and hold the header it claims.
    if (size > kMaxRestoredPacket || size < header.headerLength || restoring_) return;
    // The buffer is a member that the nested ReceivePacket call still reads. That is why
    // restoring_ turns away an RTX packet found inside another one: restoring it would overwrite
    // the bytes in use.
    restored_packet_.assign(kMaxRestoredPacket, 0);
    size_t restored_length = size;
    if (!payload_registry_.RestoreOriginalPacket(restored_packet_.data(), packet, &restored_length,
                                                 config_.remote_ssrc, header)) {
      return;
    }
    RTPHeader restored_header;
    if (!header_parser_->Parse(restored_packet_.data(), restored_length, &restored_header)) {
      return;
    }
    // The restored header is parsed from bytes, so the arrival time has to be copied from the RTX
    // packet.
    restored_header.arrival_time_ms = header.arrival_time_ms;
    restoring_ = true;
    ReceivePacket(restored_packet_.data(), restored_length, restored_header, true);
    restoring_ = false;
    return;
  }
  // A header and padding longer than the packet would make the payload length wrap.
  if (header.headerLength + header.paddingLength > size) return;
  // With 40 bytes, a header of 12 and padding of 30, this would be 40 - 42 and wrap to a huge
  // size. An exact fit gives 0 and goes on as an empty packet.
  const size_t payload_length = size - header.headerLength - header.paddingLength;
  Payload payload;
  PayloadUnion specifics{};
  if (payload_registry_.PayloadTypeToPayload(header.payloadType, &payload)) {
    specifics = payload.typeSpecific;
  }
  rtp_receiver_->IncomingRtpPacket(header, packet + header.headerLength, payload_length, specifics,
                                   in_order);
}

// Called back by rtp_receiver_ with the bare payload. An empty payload only causes a warning and
// is still passed on, so that the jitter buffer can note its sequence number.
int32_t AudioReceiveStream::OnReceivedPayloadData(const uint8_t* payload, size_t size,
                                                  const RtCoreRTPHeader* rtp_header) {
  if (size == 0 || payload == nullptr) STREAM_LOG(kLogWarning) << "audio pkt is invalid";
  const RTPHeader& header = rtp_header->header;
  // Zero means that no packet has arrived yet, so the event fires once per stream. Its first
  // argument is the time since the stream was built.
  if (first_packet_ms_ == 0) {
    const int64_t now_ms = clock_->NowMillis();
    first_packet_ms_ = now_ms;
    STREAM_LOG(kLogInfo) << "[first_frame] is_first packet audio receive tm" << now_ms << " ssrc "
                         << header.ssrc << " seq " << header.sequenceNumber << " ts "
                         << header.timestamp;
    if (config_.event_callback) {
      config_.event_callback->OnSubAudioFirstPacket(now_ms - created_ms_, now_ms, header.ssrc);
    }
  }
  if (InsertPacket(header, size == 0 ? nullptr : payload, size) != 0) return -1;
  // Kept for Process, which reads it when it asks for the NACK list. It is refreshed only after a
  // successful insert.
  nack_list_rtt_ms_.store(SendSideRttMs());
  return 0;
}

// Returns 0 for a packet that was taken or deliberately ignored and -1 for one that could not be
// used.
int32_t AudioReceiveStream::InsertPacket(const RTPHeader& header, const uint8_t* payload,
                                         size_t size) {
  if (size == 0) {
    audiojb_->NoteEmptyPacket(header);
    return 0;
  }
  uint32_t receive_timestamp = 0;
  {
    rtc::ScopedCriticalSection lock(&crit_);
    std::optional<SdpAudioFormat> format = audiojb_->GetDecoderFormat(header.payloadType);
    if (format && strcasecmp(format->name.c_str(), "red") == 0 && payload) {
      // A RED payload starts with the payload type of its first block in the low seven bits; the
      // top bit tells whether more blocks follow. A first byte of 0xEF therefore means type 111.
      format = audiojb_->GetDecoderFormat(payload[0] & 0x7F);
    }
    // Without a format there is no clock rate to stamp the packet with.
    if (!format) {
      STREAM_LOG(kLogError) << "AcmReceiver::InsertPacket " << static_cast<int>(header.payloadType)
                            << " Failed to insert packet";
      return -1;
    }
    // Arrival time in ticks of the codec clock. Keeping the low 26 bits of the milliseconds holds
    // the product within 32 bits for up to 64 ticks per ms: at 48000 Hz the largest value is
    // 67108863 * 48 = 3221225424.
    receive_timestamp =
        static_cast<uint32_t>((clock_->NowMillis() & 0x3FFFFFF) * (format->clockrate_hz / 1000));
    // Comfort noise does not replace the remembered format, because the check below needs the
    // format of the last real audio. Noise that arrives before any audio passes through.
    if (strcasecmp(format->name.c_str(), "cn") != 0) {
      last_audio_format_ = format;
      last_packet_sample_rate_hz_ = format->clockrate_hz;
    } else if (last_audio_format_ && last_audio_format_->num_channels > 1) {
      return 0;  // comfort noise of a stereo stream has no decoder
    }
  }
  if (audiojb_->InsertPacket(header, payload, size, receive_timestamp) < 0) {
    STREAM_LOG(kLogError) << "AcmReceiver::InsertPacket " << static_cast<int>(header.payloadType)
                          << " Failed to insert packet";
    return -1;
  }
  return 0;
}

// Fills one block and returns the jitter buffer's own result. Decoding and counting share one
// lock, so GetStats does not see a block counted by half.
int AudioReceiveStream::GetAudioFrame(AudioFrame* frame, bool* muted) {
  int result;
  bool decoded_some;
  {
    rtc::ScopedCriticalSection lock(&crit_);
    result = audiojb_->GetAudio(frame, muted);
    decode_stats_.Update(frame->speech_type_, *muted);
    // The list is empty when no packet was decoded for this block, so concealment at the start
    // does not count as the first frame.
    decoded_some = !audiojb_->GetLastDecodedTimestamps().empty();
  }
  if (first_frame_ms_ == 0 && decoded_some) {
    first_frame_ms_ = clock_->NowMillis();
    STREAM_LOG(kLogInfo) << "[first_frame] is_first frame audio output tm " << first_frame_ms_
                         << " ssrc " << config_.remote_ssrc;
    // The callback runs after crit_ is released, so it does not hold up others that wait for the
    // lock.
    if (config_.event_callback) {
      config_.event_callback->OnSubAudioFirstFrame(first_frame_ms_ - created_ms_,
                                                   config_.remote_ssrc);
    }
  }
  return result;
}

// The report blocks only decide whether a round trip is used at all; its value comes from the
// sending side through the engine config. While it is 0, neither the resend window nor the clock
// estimate is touched. The return value is true in each case.
bool AudioReceiveStream::DeliverRtcp(const uint8_t* packet, size_t length) {
  rtp_rtcp_->IncomingRtcpPacket(packet, length);
  std::vector<RTCPReportBlock> blocks;
  int64_t rtt = 0;
  if (rtp_rtcp_->RTCP() != RtcpMode::kOff && rtp_rtcp_->RemoteRTCPStat(&blocks) == 0 &&
      !blocks.empty()) {
    rtt = SendSideRttMs();
  }
  if (rtt == 0) return true;
  // The window follows the round trip within limits: 10 ms becomes 30, 200 stays 200, and 1500
  // becomes 1000.
  const int64_t window_ms = std::clamp<int64_t>(rtt, 30, 1000);
  retransmission_rate_limiter_->SetWindowSize(window_ms);
  retransmission_window_ms_.store(window_ms);
  uint32_t ntp_secs = 0;
  uint32_t ntp_frac = 0;
  uint32_t rtp_timestamp = 0;
  if (rtp_rtcp_->RemoteNTP(&ntp_secs, &ntp_frac, nullptr, nullptr, &rtp_timestamp) == 0) {
    // The estimator has its own lock, so RTCP handling does not wait at this point for a decode
    // that holds crit_.
    rtc::ScopedCriticalSection lock(&ntp_crit_);
    ntp_estimator_->UpdateRtcpTimestamp(rtt, ntp_secs, ntp_frac, rtp_timestamp);
  }
  return true;
}

// Callers take 0 as "not known", so a missing engine config and the unset value -1 both map to it.
int32_t AudioReceiveStream::SendSideRttMs() const {
  if (!engine_config_) return 0;
  const int32_t rtt = engine_config_->send_side_rtt_ms.load();
  return rtt == -1 ? 0 : rtt;
}

// Before the first Process call next_process_ms_ is -1, which yields 0 here, so the stream is due
// at once.
int64_t AudioReceiveStream::TimeUntilNextProcess() {
  return std::max<int64_t>(0, next_process_ms_ - clock_->NowMillis());
}

void AudioReceiveStream::Process() {
  const std::vector<uint16_t> nack_list = audiojb_->GetNackList(nack_list_rtt_ms_.load());
  if (!nack_list.empty()) rtp_rtcp_->SendNack(nack_list);
  const int64_t now_ms = clock_->NowMillis();
  if (next_process_ms_ == -1) {
    next_process_ms_ = now_ms + kProcessIntervalMs;
  } else {
    // Stays on the 20 ms grid instead of drifting with late calls. If the stream was due at 100
    // and runs at 107, the next time is 107 + 20 - 7 = 120; if it runs at 145, the next is 160.
    next_process_ms_ =
        now_ms + kProcessIntervalMs - ((now_ms - next_process_ms_) % kProcessIntervalMs);
  }
}

// Gives the synchroniser nothing until a packet has supplied both a timestamp and an arrival time.
// A sender report is needed as well, unless enable_avsync_opt is on; in that case the NTP fields
// may not come from a report.
std::optional<Syncable::Info> AudioReceiveStream::GetInfo() const {
  Info info;
  if (!rtp_receiver_->Timestamp(&info.latest_received_capture_timestamp) ||
      !rtp_receiver_->LastReceivedTimeMs(&info.latest_receive_time_ms)) {
    return std::nullopt;
  }
  const bool have_report =
      rtp_rtcp_->RemoteNTP(&info.capture_time_ntp_secs, &info.capture_time_ntp_frac, nullptr,
                           nullptr, &info.capture_time_source_clock) == 0;
  if (!have_report && !SwitchOn(QivGlobalConfig::qos_config.enable_avsync_opt)) {
    return std::nullopt;
  }
  info.current_delay_ms = GetDelayEstimate(false);
  return info;
}

// Adds the device's playout delay to the filtered buffer delay unless the caller excludes it.
// Without an engine config or a reader, or if the reader fails, 10 ms is assumed: a buffer delay
// of 80 gives 90.
int AudioReceiveStream::GetDelayEstimate(bool exclude_playout) const {
  int delay_ms = audiojb_->FilteredCurrentDelayMs();
  if (exclude_playout) return delay_ms;
  int playout_ms = 0;
  if (!engine_config_ || !config_.playout_delay_reader ||
      !config_.playout_delay_reader(engine_config_->engine, &playout_ms)) {
    playout_ms = kDefaultPlayoutDelayMs;
  }
  return delay_ms + playout_ms;
}

void AudioReceiveStream::SetMinimumPlayoutDelay(int delay_ms) {
  audiojb_->SetMinimumDelay(delay_ms);
}

// Counts for other sources are ignored. The values are running totals held in atomics, so GetStats
// can read them without crit_ and work out the differences.
void AudioReceiveStream::RtcpPacketTypesCounterUpdated(uint32_t ssrc,
                                                       const RtcpPacketTypeCounter& counter) {
  if (ssrc != config_.remote_ssrc) return;
  nack_packets_.store(counter.nack_packets);
  nack_requests_.store(counter.nack_requests);
}

// Each call moves the baselines for bitrate, NACK and packet deltas, so two pollers would split
// the deltas between them. Those baselines are changed outside crit_, which means that calls must
// not overlap.
AudioReceiveStream::Stats AudioReceiveStream::GetStats() {
  Stats stats;
  stats.remote_ssrc = config_.remote_ssrc;

  StreamStatistician* statistician = receive_statistics_->GetStatistician(config_.remote_ssrc);
  // There is no statistician until the source has been seen; the counters then keep their
  // defaults.
  if (statistician) {
    size_t bytes = 0;
    statistician->GetDataCounters(&bytes, &stats.packets_rcvd);
    stats.bytes_rcvd = static_cast<int64_t>(bytes);
    RtcpStatistics rtcp;
    statistician->GetStatistics(&rtcp, false);
    stats.packets_lost = static_cast<int32_t>(rtcp.cumulative_lost);
    // RTCP carries the fraction as a count of 256ths: 64 means 0.25.
    stats.fraction_lost = static_cast<float>(rtcp.fraction_lost) / 256.0f;
  }

  const int64_t now_ms = clock_->NowMillis();
  const int64_t elapsed_ms = now_ms - context_->last_time_ms;
  // Calls that come 500 ms or less after the last measurement repeat the old bitrate, as a short
  // interval would give a jumpy value. Bytes times 8000 over milliseconds is bits per second: 8000
  // bytes in 1000 ms give 64000.
  if (elapsed_ms > kBitrateMinIntervalMs) {
    context_->last_bitrate_bps = (stats.bytes_rcvd - context_->last_bytes) * 8000 / elapsed_ms;
    context_->last_bytes = stats.bytes_rcvd;
    context_->last_time_ms = now_ms;
  }
  stats.bitrate_bps = context_->last_bitrate_bps;
  const int64_t nack_packets = nack_packets_.load();
  const int64_t nack_requests = nack_requests_.load();
  // A total that falls back yields 0 rather than a negative delta, and the baseline then follows
  // it down.
  stats.nack_packets_delta = std::max<int64_t>(0, nack_packets - context_->last_nack_packets);
  stats.nack_requests_delta = std::max<int64_t>(0, nack_requests - context_->last_nack_requests);
  context_->last_nack_packets = nack_packets;
  context_->last_nack_requests = nack_requests;

  NetworkStatistics network;
  audiojb_->GetNetworkStatistics(&network);
  stats.current_buffer_ms = network.current_buffer_size_ms;
  stats.target_buffer_ms = network.preferred_buffer_size_ms;
  stats.delay_ms = static_cast<uint32_t>(GetDelayEstimate(false));
  stats.eq_iat = audiojb_->TakeMaxArrivalGapMs();
  stats.expand_rate = network.expand_rate / kQ14;
  stats.speech_expand_rate = network.speech_expand_rate / kQ14;
  stats.exp_ct = network.max_consecutive_expands;
  stats.stut = network.stutter_total_ms;
  stats.secondary_decoded_rate = network.secondary_decoded_rate / kQ14;
  stats.accelerate_rate = network.accelerate_rate / kQ14;
  stats.preemptive_rate = network.preemptive_rate / kQ14;
  {
    rtc::ScopedCriticalSection lock(&crit_);
    stats.decoded_muted = decode_stats_.decoded_muted;
    stats.calls_to_audiojb = decode_stats_.calls_to_audiojb;
    stats.decoded_normal = decode_stats_.decoded_normal;
    stats.decoded_plc = decode_stats_.decoded_plc;
    stats.decoded_cng = decode_stats_.decoded_cng;
    stats.decoded_plc_cng = decode_stats_.decoded_plc_cng;
    stats.decoded_unused = decode_stats_.unused;
  }

  RecvPacketStatisResult window;
  // The shares and loss figures are filled only when the window yields a result. The sequence
  // numbers that ReceiveRedPacket recorded as kFecRestored enter this window too.
  if (recv_packet_statis_.GetStatistics(&window) == 0) {
    stats.kind_fractions[0] = window.kind1_share;
    stats.kind_fractions[1] = window.kind2_share;
    stats.kind_fractions[2] = window.kind3_share;
    stats.kind_fractions[3] = window.kind4_share;
    stats.loss_before_restore = window.loss_before_repair;
    stats.loss_after_kind2 = window.loss_after_retransmission;
    stats.loss_after_restore = window.loss_after_fec;
    stats.seq_span = window.expected;
  }
  stats.max_iat = static_cast<uint32_t>(window.largest_gap_ms);

  stats.jitter_peaks_found = network.jitter_peaks_found != 0;
  stats.packet_loss_rate = network.packet_loss_rate / kQ14;
  stats.packet_discard_rate = network.packet_discard_rate / kQ14;
  stats.mean_waiting_ms = network.mean_waiting_time_ms;
  stats.median_waiting_ms = network.median_waiting_time_ms;
  stats.min_waiting_ms = network.min_waiting_time_ms;
  stats.max_waiting_ms = network.max_waiting_time_ms;
  stats.ranking_level = network.min_ranking_level;
  stats.dec_pch = network.voice_activity_sum;
  stats.eq_mod = network.last_mode;
  stats.rmd_dly = network.auto_adjust_target_delay_ms;
  stats.rmd_lvl = network.auto_adjust_delay_level;

  int max_ms = 0;
  int min_ms = 0;
  int avg_ms = 0;
  AudioDelayStatistics::Instance().GetStreamDelay(config_.remote_ssrc, &max_ms, &min_ms, &avg_ms);
  // Adds the stream's average from the shared delay statistics to the local delay; the average is
  // 0 if nothing was written for this SSRC.
  stats.total_delay_ms = static_cast<int32_t>(stats.delay_ms) + avg_ms;

  {
    rtc::ScopedCriticalSection lock(&crit_);
    // The sample goes in before the best value is read, so this call already counts. The filter
    // spans 5000 ms; a best value of 12 % gives level 1.
    audio_quality_filter_.Update(AudioQualitySample(network.expand_rate), now_ms);
    stats.audio_quality = AudioQualityLevel(audio_quality_filter_.GetBest());
  }

  // The difference must be taken before the baseline moves: 100 packets at one call and 150 at the
  // next report 50.
  stats.packets_rcvd_delta = static_cast<int32_t>(stats.packets_rcvd - last_packets_received_);
  last_packets_received_ = stats.packets_rcvd;

  STREAM_LOG(kLogVerbose) << "AudioReceive stats: exp=" << stats.expand_rate
                          << ", max_iat=" << stats.max_iat << ", tar=" << stats.target_buffer_ms
                          << ", cur=" << stats.current_buffer_ms
                          << ", alldelay=" << stats.total_delay_ms << ", delayms=" << stats.delay_ms
                          << ", waitms=" << stats.mean_waiting_ms
                          << ", pktloss=" << stats.packet_loss_rate
                          << ", discard=" << stats.packet_discard_rate
                          << ", pkrcv=" << stats.packets_rcvd << ", pkloss=" << stats.packets_lost
                          << ", audioQ=" << stats.audio_quality;
  return stats;
}

}  // namespace rtcore_qos
