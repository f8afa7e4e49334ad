/*
 * Splits encoded video frames into RTP packets and hands them to the RTP sender, with optional
 * forward error correction. SendVideo first decides whether to drop the frame, then takes a
 * snapshot of the configuration through ConfigureFrame, packetizes, and sends each packet either
 * plain or wrapped as RED, with any finished repair packets following it. `crit_` guards the
 * configuration, the generators and the packet counters, while `stats_crit_` guards the two
 * bitrate meters. Packets are built and numbered under `crit_` in the RED paths but sent after it
 * is released. Payload types and protection parameters must be set before a frame for that frame
 * to use them.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender_video.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/byte_io.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rs_codec.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rsfec_generator.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_format.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_sender.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/ulpfec_generator.h"

namespace rtcore_qos {
namespace {

// One sent packet on the trace, by its RTP timestamp and sequence number.
void TraceSent(const char* name, uint32_t timestamp, uint16_t seq) {
  rtcore::tracing::TraceInstant(kRtcpTraceCategory, name, "timestamp", timestamp, "seqnum", seq);
}

constexpr int kNoRsGeneratorMode = 2;  // `vyx_mode` without Reed-Solomon coding
constexpr uint8_t kScreenContent = 1;
constexpr int kTimingPacketizationIndex = 2;  // third 16-bit value of the timing element
// Within this limit the index and the count of packets still to come are at most 253, so each fits
// in its single byte.
constexpr size_t kMaxFramePositions = 254;    // frames longer carry no frame position
constexpr size_t kPlainHeaderSize = 12;
constexpr size_t kVideoRepairHeaderSize = 24;  // with the picture-id-for-FEC element
constexpr size_t kExtendedRepairHeaderSize = 28;

bool IsH26x(int codec) { return codec == kRtpVideoH264 || codec == kRtpVideoHevc; }

// Zero and negative payload types both count as "not configured", so type 0 cannot be used for RED
// or FEC here.
bool Configured(int payload_type) { return payload_type > 0; }

// A reference delta of 0 on a frame that is not a key frame marks recovery from a long-term
// reference. An unset delta is -1 and does not match.
bool LtrRecovery(const RtpVideoHeaderRecord& header) {
  return header.h264.ref_pic_id_delta == 0 && header.h264.key_frame == 0;
}

// The range check keeps the index inside the four counters; an unset layer (-1) is simply not
// counted.
void CountUnderTid(uint32_t* counters, int tid) {
  if (tid >= 0 && tid <= 3) ++counters[tid];
}

RsfecVideoInfo ToRsfecVideoInfo(const RtpVideoHeaderRecord& header) {
  RsfecVideoInfo info;
  info.codec = header.codec;
  info.tid = header.h264.temporal_id;
  info.ref_pic_delta = header.h264.ref_pic_id_delta;
  info.two_bit_value = header.aux_code;
  return info;
}

// In the source header -1 means "not set". Such a field is skipped and its present flag left at
// the default, so that -1 is not cast into a plausible value such as 255.
PictureIdForFecInfo ToPictureIdInfo(const RtpVideoHeaderRecord& header) {
  PictureIdForFecInfo info;
  const RtpVideoHeaderH264& h = header.h264;
  // Keeps the low 16 bits: picture 70000 is written as 4464.
  if (h.picture_id != -1) info.picture_id = static_cast<uint16_t>(h.picture_id);
  if (h.temporal_id != -1) {
    info.temporal_id_present = 1;
    info.temporal_id = static_cast<uint8_t>(h.temporal_id);
  }
  if (h.ref_pic_id_delta != -1) {
    info.ref_delta_present = 1;
    info.ref_pic_id_delta = static_cast<uint8_t>(h.ref_pic_id_delta);
  }
  info.hw_encoder = header.hw_encoder;
  info.non_stand_scc = h.scc;
  info.non_stand_rcc = h.rcc;
  info.key_frame = h.key_frame;
  info.aux_code = header.aux_code;
  return info;
}

}  // namespace

// Returns true to the first caller and false to all later ones. The lock makes the read and the
// write one step, so two threads cannot both be told they are first.
bool FirstPacketFlag::TestAndSet() {
  rtc::ScopedCriticalSection lock(&crit_);
  const bool was_set = set_;
  set_ = true;
  return !was_set;
}

// The mode is read once here to decide whether a Reed-Solomon generator exists, while other
// methods read it again on each use. The pointer can therefore be null even when the current mode
// calls for it, which is why they test it as well. The scale of 8000 in the meters turns bytes per
// millisecond into bits per second: 1 byte/ms is 8000 bit/s.
RTPSenderVideo::RTPSenderVideo(rtcore::Clock* clock, RTPSender* rtp_sender, rtc::Thread* fec_thread,
                               EngineConfig* shared_state)
    : rtp_sender_(rtp_sender),
      clock_(clock),
      shared_state_(shared_state),
      ulpfec_generator_(std::make_unique<UlpfecGenerator>()),
      fec_bitrate_(kRateWindowMs, 8000),
      video_bitrate_(kRateWindowMs, 8000) {
  if (shared_state_->vyx_mode.load() != kNoRsGeneratorMode) {
    // The generator codes over the process-wide field tables: hold them while it lives.
    InitGf16Tables();
    // Without a shared FEC thread the generator codes on a thread of its own.
    rsfec_generator_ = std::make_unique<RsfecGenerator>(fec_thread == nullptr, fec_thread,
                                                        rtp_sender->FecMode(), shared_state_);
  }
}

RTPSenderVideo::~RTPSenderVideo() {
  if (rsfec_generator_) {
    // The generator goes first because it codes over the tables freed next. The enclosing test
    // matches the constructor, so the tables are released just when this object took them.
    rsfec_generator_.reset();
    FreeGf16Tables();
  }
}

// Matches the codec by prefix, ignoring case, so "h264" and "H264-x" both select H264. An
// unrecognised name still yields a record, with its codec type left at the default.
std::unique_ptr<RtpPayloadRecord> RTPSenderVideo::CreateVideoPayload(const std::string& name) {
  auto record = std::make_unique<RtpPayloadRecord>();
  // Copies at most one character less than the field holds: a longer name is cut and the final
  // byte keeps its initial value.
  strncpy(record->name, name.c_str(), sizeof(record->name) - 1);
  const char* n = name.c_str();
  if (strncasecmp(n, "VP8", 3) == 0) {
    record->video_codec_type = kRtpVideoVp8;
  } else if (strncasecmp(n, "VP9", 3) == 0) {
    record->video_codec_type = kRtpVideoVp9;
  } else if (strncasecmp(n, "H264", 4) == 0) {
    record->video_codec_type = kRtpVideoH264;
  } else if (strncasecmp(n, "HEVC", 4) == 0) {
    record->video_codec_type = kRtpVideoHevc;
  }
  return record;
}

// Refuses FEC in one combination: the process-wide switch is 0 and the H5 compatibility flag is
// set. Either the switch being on or the flag being clear is enough to allow it.
bool RTPSenderVideo::FecAllowed() const {
  return QivGlobalConfig::qos_config.qos_optimize_h5.load(std::memory_order_relaxed) != 0 ||
         shared_state_->h5_compatible_flag.load() == 0;
}

// Decides before any packet or sequence number is used, so a dropped frame leaves no gap in the
// numbering. Higher temporal layers are given up first, since lower ones do not depend on them;
// with a non-empty payload, layer 0 passes every test here.
bool RTPSenderVideo::DropFrame(const RtpVideoHeaderRecord& header, size_t size) {
  const int tid = header.h264.temporal_id;
  if (size == 0 || (shared_state_->drop_t2_frames.load() && tid >= 2)) {
    ZAMO_LOG(kLogWarning) << "SendVideo frame fail: payload_size:" << size
                          << ", ssrc:" << rtp_sender_->SSRC() << ", pid:" << header.h264.picture_id;
    return true;
  }
  // Screen content has its own queue level and returns from this branch, so the network state and
  // the camera thresholds below do not affect it.
  if (header.content_type == kScreenContent) {
    const int level = shared_state_->screen_pacer_queue_level_ms.load();
    if (level > 500 && tid > 0) {
      ZAMO_LOG(kLogInfo) << "SendScreen drop frame  screen_buffer_ms" << level;
      return true;
    }
    return false;
  }
  if (shared_state_->network_ok.load()) return false;
  // Raises both thresholds together. With a drop level of 0 the limits are 250 ms for layers 2 and
  // up and 350 ms for layers 1 and up; with a drop level of 1 they become 500 and 700 ms.
  const int scale =
      QivGlobalConfig::qos_config.layer_drop_level.load(std::memory_order_relaxed) + 1;
  const int queue_ms = shared_state_->pacer_queue_ms.load();
  const int level_ms = shared_state_->pacer_queue_level_ms.load();
  // The two tests read different measurements: the queue time removes the upper layers, the
  // smoothed-out or otherwise separate level value removes layer 1 too.
  if ((queue_ms > 250 * scale && tid >= 2) || (level_ms > 350 * scale && tid >= 1)) {
    ZAMO_LOG(kLogInfo) << "SendVideo drop frame  Video_buffer_ms" << level_ms;
    return true;
  }
  return false;
}

// Does all per-frame work that needs the lock in one go: the extensions of the last packet, the
// protection parameters, and a snapshot of which path to take. SendVideo then uses the snapshot
// for the whole frame, so a configuration change halfway does not alter the packet sizes already
// planned.
RTPSenderVideo::FramePaths RTPSenderVideo::ConfigureFrame(int frame_type,
                                                          const RtpVideoHeaderRecord& header,
                                                          RtpPacketToSend* last_packet) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (frame_type == kVideoFrameKey) {
    last_packet->SetExtension<VideoOrientation>(header.rotation);
    last_rotation_ = header.rotation;
    if (header.content_type != 0) last_packet->SetExtension<VideoContentType>(header.content_type);
  } else {
    // A delta frame carries its rotation if this frame or the previous one is rotated. Going from
    // rotated to upright, the first upright frame still sends 0, so that the receiver learns of
    // the change; the next one sends nothing.
    if (header.rotation != 0 || last_rotation_ != 0) {
      last_packet->SetExtension<VideoOrientation>(header.rotation);
    }
    last_rotation_ = header.rotation;
  }
  if (header.timing_flags != 0) {
    VideoTiming timing = header.video_timing;
    timing.is_timing_frame = true;
    last_packet->SetExtension<VideoTimingExtension>(timing);
  }

  // With `ltr` set, a delta frame whose reference delta is 0 gets the key frame's protection
  // parameters, as later frames build on it in the same way.
  const bool use_key = frame_type == kVideoFrameKey ||
                       (frame_type == kVideoFrameDelta && header.h264.ref_pic_id_delta == 0 &&
                        ltr.load(std::memory_order_relaxed));
  const FecProtectionParams& params = use_key ? key_params_ : delta_params_;
  const bool no_rs_mode = shared_state_->vyx_mode.load() == kNoRsGeneratorMode;
  const bool allowed = FecAllowed();
  if (no_rs_mode) {
    // The ULPFEC branch looks at the H5 flag alone; the process-wide switch in FecAllowed has no
    // say here. FecPacketOverheadLocked uses the same test, and the two must stay in step for the
    // reserved space to match.
    if (shared_state_->h5_compatible_flag.load() == 0 && Configured(ulpfec_payload_type_)) {
      ulpfec_generator_->SetFecParameters(params);
    }
  } else if (allowed && Configured(rsfec_payload_type_) && rsfec_generator_) {
    rsfec_generator_->SetFecParamters(params);
  }

  FramePaths paths;
  // The variant that expects the lock to be held, since `crit_` was taken at the top.
  paths.overhead = FecPacketOverheadLocked();
  if (!no_rs_mode) {
    paths.red = allowed && Configured(red_payload_type_);
    paths.rsfec = allowed && Configured(rsfec_payload_type_) && rsfec_generator_ != nullptr;
  }
  paths.retransmission_settings = retransmission_settings_;
  return paths;
}

// Returns true once every packet has been passed to a send method. A refusal by the transport or
// pacer is logged there and does not change this result. If packetizing or numbering fails
// partway, false is returned although earlier packets of the frame have already gone out.
bool RTPSenderVideo::SendVideo(int video_type, int frame_type, int payload_type,
                               uint32_t rtp_timestamp, int64_t capture_time_ms,
                               const uint8_t* payload, size_t size,
                               const RTPFragmentationHeader* fragmentation,
                               const RtpVideoHeaderRecord* video_header) {
  // The header carries the temporal layer and the FEC element: a frame without one is refused.
  if (video_header == nullptr) return false;
  const RtpVideoHeaderRecord& header = *video_header;
  const int64_t start_ms = clock_->NowMillis();
  if (DropFrame(header, size)) return false;
  if (header.content_type != kScreenContent) {
    ZAMO_LOG(kLogVerbose) << "SendVideo frame_type " << frame_type << " byte " << size
                          << " ref_picId_delta " << header.h264.ref_pic_id_delta << " tid "
                          << header.h264.temporal_id << " handle " << shared_state_;
  }

  const int fec_mode = rtp_sender_->FecMode();
  std::unique_ptr<RtpPacketToSend> packet = rtp_sender_->AllocatePacket();
  if (IsH26x(header.codec)) {
    // Added blank at this point so that the header sizes below already include the element. The
    // real values differ per packet and are filled in inside the loop.
    packet->SetExtension<PictureIdForFecH264>(PictureIdForFecInfo{});
  }
  packet->SetPayloadType(static_cast<uint8_t>(payload_type));
  packet->SetTimestamp(rtp_timestamp);
  packet->set_capture_time_ms(capture_time_ms);
  packet->set_frame_type(static_cast<uint32_t>(frame_type));
  // The last packet is split off before ConfigureFrame adds rotation, content type and timing to
  // it, so the other packets do not pay for those extensions.
  auto last_packet = std::make_unique<RtpPacketToSend>(*packet);

  const FramePaths paths = ConfigureFrame(frame_type, header, last_packet.get());

  // The two extra bytes are the original sequence number that RTX puts in front of the payload
  // when a packet is resent.
  const size_t reserved = paths.overhead + (rtp_sender_->RtxStatus() != 0 ? 2 : 0);
  // A packet size too small for the headers would wrap the payload size around.
  if (rtp_sender_->MaxRtpPacketSize() <= reserved + last_packet->headers_size()) return false;
  // With a 1200-byte limit, 2 reserved bytes and headers of 24 and 32 bytes, the capacity is 1198,
  // an ordinary payload may take 1174 bytes, and the last is reduced by 8 to 1166. The check above
  // leaves at least one payload byte for the last packet.
  const size_t capacity = rtp_sender_->MaxRtpPacketSize() - reserved;
  const size_t max_payload = capacity - packet->headers_size();
  const size_t last_reduction = last_packet->headers_size() - packet->headers_size();

  std::unique_ptr<RtpPacketizer> packetizer =
      RtpPacketizer::Create(static_cast<RtpVideoCodecTypes>(video_type), max_payload,
                            last_reduction, &header.h264, static_cast<FrameType>(frame_type));
  // No payload format for this codec (VP8, VP9): nothing can be sent.
  if (!packetizer) return false;
  const StorageType storage =
      static_cast<StorageType>(packetizer->PacketStorage(paths.retransmission_settings));
  // The number of packets is known before any is built; the loop needs it to find the last one and
  // to write frame positions.
  const size_t n = packetizer->SetPayloadData(payload, size, fragmentation);
  if (n == 0) return false;

  // Tested after the drop checks and packetizing have succeeded, so a frame that was refused does
  // not use up the "first frame" mark.
  const bool first_frame = first_frame_.TestAndSet();
  {
    rtc::ScopedCriticalSection lock(&crit_);
    auto counters = [](const uint32_t* c) {
      return std::to_string(c[0]) + " " + std::to_string(c[1]) + " " + std::to_string(c[2]) + " " +
             std::to_string(c[3]);
    };
    ZAMO_LOG(kLogVerbose) << "SendVideo "
                          << " ft " << frame_type << " pt " << payload_type << " rtp_ts "
                          << rtp_timestamp << " cap_ts " << capture_time_ms << " pl_sz " << size
                          << " num_pkts " << n << " first_frame " << first_frame << " red_e "
                          << paths.red << " rsfec_e " << paths.rsfec << " sent_mpkts "
                          << counters(sent_media_packets_) << " sent_fpkts "
                          << counters(sent_fec_packets_) << " sent_frames "
                          << counters(sent_frames_);
    // Counted after the log line, which therefore shows the frames before this one.
    CountUnderTid(sent_frames_, header.h264.temporal_id);
  }

  for (size_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    // Ordinary packets are fresh copies of the template; the prepared last packet is moved, as it
    // is needed once.
    std::unique_ptr<RtpPacketToSend> out =
        last ? std::move(last_packet) : std::make_unique<RtpPacketToSend>(*packet);
    if (!packetizer->NextPacket(out.get())) {
      ZAMO_LOG(kLogVerbose) << "SendVideo failed to get NextPacket";
      return false;
    }
    // Numbered after the payload has been written, so a packetizer failure does not consume a
    // sequence number.
    if (!rtp_sender_->AssignSequenceNumber(out.get())) {
      ZAMO_LOG(kLogVerbose) << "SendVideo failed to assign seq_num";
      return false;
    }
    bool protect = packetizer->PacketProtection() == 1;
    // Timing was added to the last packet alone, so this finds nothing on the others.
    const ByteView<const uint8_t> timing = out->FindExtension(kRtpExtensionVideoTiming);
    if (!timing.empty()) {
      const int64_t delta = clock_->NowMillis() - capture_time_ms;
      // The field has 16 bits. A delay of 70000 ms is stored as 65535, and a capture time ahead of
      // the clock as 0, instead of wrapping to a misleading value.
      const uint16_t clamped = static_cast<uint16_t>(std::clamp<int64_t>(delta, 0, 0xFFFF));
      ByteView<uint8_t> raw = out->ReserveExtensionByType(kRtpExtensionVideoTiming, timing.size);
      if (!raw.empty()) VideoTimingExtension::Write(raw.data, clamped, kTimingPacketizationIndex);
      // Timing packets are not protected: the receiver reads their send times as sent.
      protect = false;
    }
    PictureIdForFecInfo info = ToPictureIdInfo(header);
    info.real_sn_present = 1;
    // One number per media packet, drawn from a separate counter. Repair packets built in
    // SendFecPkt draw from the ordinary sequence but not from this one.
    info.real_sn = rtp_sender_->AllocateRealSequenceNumber(1);
    // Writes the packets before and after this one in the frame. For three packets the pairs are
    // (0, 2), (1, 1) and (2, 0).
    if (IsExtendedFecMode(fec_mode) && n <= kMaxFramePositions) {
      info.extra_present = 1;
      info.extra_byte1 = static_cast<uint8_t>(i);
      info.extra_byte2 = static_cast<uint8_t>(n - 1 - i);
    }
    // Just H264 and HEVC packets had the element added above; for other codecs the collected
    // values are discarded.
    if (out->HasExtension(kRtpExtensionPictureIdForFec)) {
      out->SetExtension<PictureIdForFecH264>(info);
    }
    out->set_temporal_layer_id(header.h264.temporal_id);
    out->set_is_ltr_recovery(LtrRecovery(header));
    ZAMO_LOG(kLogVerbose) << " sendvideopkt "
                          << " handle_p " << shared_state_ << " tm " << clock_->NowMillis()
                          << " tosend seq_num " << out->SequenceNumber() << " ssrc " << out->Ssrc()
                          << " need_pro " << protect << " mark " << out->Marker() << " pt "
                          << int{out->PayloadType()} << " tstamp " << out->Timestamp() << " ft "
                          << frame_type << " pktlen " << out->size() << " storage " << storage
                          << " hdrlen " << out->headers_size() << " pldlen " << out->payload_size()
                          << " padlen " << out->padding_size() << " picid "
                          << header.h264.picture_id << " tid " << header.h264.temporal_id
                          << " rpicdelta " << header.h264.ref_pic_id_delta << " fbeg "
                          << header.is_first_packet_in_frame << " codec " << header.codec
                          << " non_stand_scc " << int{header.h264.scc} << " non_stand_rcc "
                          << int{header.h264.rcc};
    // The choice comes from the snapshot, so it is the same for all packets of the frame. Without
    // RED the packet keeps its own payload type and no generator sees it.
    if (!paths.red) {
      SendVideoPacketWithFrameInfo(std::move(out), storage, frame_type, header);
    } else if (paths.rsfec) {
      SendFecPkt(std::move(out), storage, frame_type, header, n);
    } else {
      SendVideoPacketAsRed(std::move(out), storage, protect);
    }
    if (first_frame && i == 0) {
      ZAMO_LOG(kLogVerbose) << "Sent first RTP packet of the first video frame (pre-pacer)";
    }
    if (first_frame && last) {
      ZAMO_LOG(kLogVerbose) << "Sent last RTP packet of the first video frame (pre-pacer)";
    }
  }
  if (first_frame) {
    const int64_t end_ms = clock_->NowMillis();
    ZAMO_LOG(kLogInfo) << "[first_frame] FIRST_FRAME (this:" << this
                       << "): video packetize consume:" << end_ms - start_ms
                       << ", capture_ms:" << capture_time_ms << ", packetize_start:" << start_ms
                       << ", packetize_end:" << end_ms;
  }
  rtcore::tracing::TraceInstant("rtcore", "Video", "timestamp", rtp_timestamp);
  return true;
}

void RTPSenderVideo::SendVideoPacketWithFrameInfo(std::unique_ptr<RtpPacketToSend> packet,
                                                  StorageType storage, int frame_type,
                                                  const RtpVideoHeaderRecord& header) {
  ZAMO_LOG(kLogVerbose) << " send normal pkt seq_num " << packet->SequenceNumber() << " ts "
                        << packet->Timestamp() << " ssrc " << packet->Ssrc() << " mb "
                        << packet->Marker() << " pt " << int{packet->PayloadType()};
  // Read now because the packet is moved into SendToNetwork, yet the trace and the statistics need
  // these values afterwards.
  const uint16_t seq = packet->SequenceNumber();
  const uint32_t timestamp = packet->Timestamp();
  const size_t bytes = packet->size();
  if (rtp_sender_->SendToNetwork(std::move(packet), storage, kPriority, frame_type,
                                 header.content_type == kScreenContent)) {
    CountVideo(bytes);
    TraceSent("Video::PacketRed", timestamp, seq);
  } else {
    ZAMO_LOG(kLogWarning) << "Failed to send video packet, sn " << seq;
  }
}

// Copies the media packet with its sequence number, timestamp and extensions, and puts a one-byte
// RED header before the payload. The RED packet replaces the media packet on the wire, so both may
// share the number. Returns null when the extra byte does not fit.
std::unique_ptr<RtpPacketToSend> RTPSenderVideo::BuildRedPacket(const RtpPacketToSend& media,
                                                                int red_type) {
  auto red = std::make_unique<RtpPacketToSend>(media);
  auto media_payload = media.payload();
  uint8_t* out = red->SetPayloadSize(media.payload_size() + 1);
  // The copy has the media packet's capacity; one more byte may not fit.
  if (out == nullptr) return nullptr;
  // The low seven bits keep the original payload type, and the clear top bit marks the last RED
  // block. Type 96 is written as 0x60.
  out[0] = media.PayloadType() & 0x7F;
  // The source is the untouched media packet, so the one-byte shift needs no overlapping copy.
  if (media.payload_size() > 0) memcpy(out + 1, media_payload.data, media.payload_size());
  red->SetPayloadType(static_cast<uint8_t>(red_type));
  return red;
}

// Builds the RED packet and collects finished ULPFEC packets under the lock, then sends them after
// releasing it, media first.
void RTPSenderVideo::SendVideoPacketAsRed(std::unique_ptr<RtpPacketToSend> packet,
                                          StorageType storage, bool protect) {
  std::unique_ptr<RtpPacketToSend> red;
  std::vector<std::unique_ptr<RedPacket>> fec_packets;
  StorageType fec_storage = kDontRetransmit;
  {
    rtc::ScopedCriticalSection lock(&crit_);
    red = BuildRedPacket(*packet, red_payload_type_);
    if (shared_state_->vyx_mode.load() == kNoRsGeneratorMode &&
        shared_state_->h5_compatible_flag.load() == 0 && Configured(ulpfec_payload_type_)) {
      if (protect) {
        // The generator is fed the media packet rather than its RED copy, so a repaired packet
        // comes back without the RED byte.
        ulpfec_generator_->AddRtpPacketAndGenerateFec(packet->data(), packet->payload_size(),
                                                      packet->headers_size());
      }
      const size_t k = ulpfec_generator_->NumAvailableFecPackets();
      if (k > 0) {
        // Reserves a run of k consecutive numbers, which follow the media packet's own because
        // that was numbered earlier.
        const uint16_t first = rtp_sender_->AllocateSequenceNumber(static_cast<uint16_t>(k));
        fec_packets = ulpfec_generator_->GetUlpfecPacketsAsRed(
            red_payload_type_, ulpfec_payload_type_, first, packet->headers_size());
        fec_storage = static_cast<StorageType>(retransmission_settings_ & 1);
      }
    }
  }
  // Size and number are saved before the move; a null RED packet gives zeros and falls into the
  // failure branch below.
  const size_t red_bytes = red ? red->size() : 0;
  const uint16_t red_seq = red ? red->SequenceNumber() : 0;
  if (red && rtp_sender_->SendToNetwork(std::move(red), storage, kPriority)) {
    CountVideo(red_bytes);
    TraceSent("Video::PacketRed", packet->Timestamp(), red_seq);
  } else {
    ZAMO_LOG(kLogWarning) << "Failed to send RED packet " << packet->SequenceNumber();
  }
  // Repair packets are sent even if the RED packet was not, since they may still help to restore
  // it or other packets.
  for (const auto& fec : fec_packets) {
    auto out = std::make_unique<RtpPacketToSend>(*packet);
    // Replaces the copied packet's contents with the FEC packet's bytes. The capture time is not
    // part of those bytes and is set again afterwards.
    if (!out->Parse(fec->data(), fec->length())) continue;
    out->set_capture_time_ms(packet->capture_time_ms());
    const uint16_t seq = out->SequenceNumber();
    const uint32_t timestamp = out->Timestamp();
    if (rtp_sender_->SendToNetwork(std::move(out), fec_storage, kPriority)) {
      CountFec(fec->length());
      TraceSent("Video::PacketUlpfec", timestamp, seq);
    } else {
      ZAMO_LOG(kLogWarning) << "Failed to send ULPFEC packet " << seq;
    }
  }
}

// Sends the packet as RED, feeds the original to the Reed-Solomon generator and sends whatever
// repair packets that call hands back, which may be none. Coding, numbering and header rewriting
// happen under `crit_`; the sends wait until it is released.
void RTPSenderVideo::SendFecPkt(std::unique_ptr<RtpPacketToSend> packet, StorageType storage,
                                int frame_type, const RtpVideoHeaderRecord& header,
                                size_t frame_packets) {
  std::unique_ptr<RtpPacketToSend> red;
  std::vector<std::unique_ptr<RtpPacketToSend>> repairs;
  const int fec_mode = rtp_sender_->FecMode();
  {
    rtc::ScopedCriticalSection lock(&crit_);
    red = BuildRedPacket(*packet, red_payload_type_);
    if (red) red->set_frame_type(static_cast<uint32_t>(frame_type));
    if (IsH26x(header.codec)) CountUnderTid(sent_media_packets_, header.h264.temporal_id);
    // The conditions are checked again because the lock was released since ConfigureFrame, so the
    // configuration may have changed in between.
    if (red && shared_state_->vyx_mode.load() != kNoRsGeneratorMode && FecAllowed() &&
        Configured(rsfec_payload_type_) && rsfec_generator_) {
      const RsfecVideoInfo video = ToRsfecVideoInfo(header);
      std::vector<std::unique_ptr<RedPacket>> ready =
          rsfec_generator_->GenerateFecAsyncMaybeWithEncoded(
              packet->data(), packet->payload_size(), packet->headers_size(), &video, 1.0f,
              static_cast<int>(frame_packets), &network_params_, frame_type);
      const size_t k = ready.size();
      // Numbers are reserved for all entries at once, and none when there are no entries, so the
      // ordinary sequence moves on just when repairs exist.
      const uint16_t first =
          k > 0 ? rtp_sender_->AllocateSequenceNumber(static_cast<uint16_t>(k)) : 0;
      // The generator's output does not state its header length, so it is derived here from codec
      // and FEC mode. The value must agree with how the generator lays out its packets, or header
      // and payload would be split at the wrong byte.
      const size_t h = !IsH26x(header.codec)         ? kPlainHeaderSize
                       : IsExtendedFecMode(fec_mode) ? kExtendedRepairHeaderSize
                                                     : kVideoRepairHeaderSize;
      for (const auto& entry : ready) {
        if (entry == nullptr || entry->length() == 0) continue;
        auto fec = std::make_unique<RtpPacketToSend>(&fec_extensions_, fec_mode);
        // The payload's sn_base field (bytes 3-4) is rewritten below: it must be there.
        if (entry->length() < h + 5 || !fec->Parse(entry->data(), h, true)) {
          ZAMO_LOG(kLogError) << "Failed to parse fec_packet len: " << entry->length();
          continue;
        }
        // Counts the repairs kept, not the loop index, so a skipped entry leaves no hole between
        // them. With first = 200 and the second of three entries skipped, 200 and 201 are used.
        const uint16_t seq = static_cast<uint16_t>(first + repairs.size());
        fec->SetSequenceNumber(seq);
        const size_t payload_size = entry->length() - h;
        uint8_t* payload = fec->SetPayloadSize(payload_size);
        if (payload == nullptr) {
          ZAMO_LOG(kLogError) << "Failed to parse fec_packet len: " << entry->length();
          continue;
        }
        memcpy(payload, entry->data() + h, payload_size);
        // Turns the absolute base number into its distance back from this packet's number, modulo
        // 65536. For sequence number 5 and base 65530 the stored value is 11. It must run after
        // the number is chosen.
        WriteBe16(payload + 3, static_cast<uint16_t>(seq - ReadBe16(payload + 3)));
        fec->set_fec_packet_count(static_cast<uint8_t>(k));
        fec->set_frame_type(static_cast<uint32_t>(frame_type));
        fec->set_temporal_layer_id(header.h264.temporal_id);
        fec->set_is_ltr_recovery(LtrRecovery(header));
        fec->set_capture_time_ms(packet->capture_time_ms());
        CountUnderTid(sent_fec_packets_, header.h264.temporal_id);
        repairs.push_back(std::move(fec));
      }
    }
  }
  const bool is_screen = header.content_type == kScreenContent;
  bool red_sent = false;
  if (red) {
    ZAMO_LOG(kLogVerbose) << " SendRedPkt sn= " << red->SequenceNumber()
                          << " ,media_ssrc= " << red->Ssrc()
                          << " ,red pt= " << int{red->PayloadType()}
                          << " ,media pt= " << int{packet->PayloadType()}
                          << " ,tmstamp= " << red->Timestamp()
                          << " ,pkt_headers_size= " << red->headers_size()
                          << " ,pkt_payload_size= " << red->payload_size()
                          << " ,pkt_size= " << red->size() << " handle_p " << shared_state_;
    const size_t bytes = red->size();
    const uint16_t red_seq = red->SequenceNumber();
    red_sent =
        rtp_sender_->SendToNetwork(std::move(red), storage, kPriority, frame_type, is_screen);
    if (red_sent) {
      CountVideo(bytes);
      TraceSent("Video::PacketRed", packet->Timestamp(), red_seq);
    }
  }
  // Covers both a RED packet that could not be built and one that was refused. The repairs are
  // sent in either case.
  if (!red_sent) {
    ZAMO_LOG(kLogWarning) << "Failed to send RED packet, sn " << packet->SequenceNumber();
  }
  // Repairs are kept for retransmission when the process-wide setting is on; otherwise a lost
  // repair packet is not resent.
  const StorageType fec_storage =
      QivGlobalConfig::qos_config.enable_video_adapt_nack_rs.load(std::memory_order_relaxed) != 0
          ? kAllowRetransmission
          : kDontRetransmit;
  for (auto& fec : repairs) {
    ZAMO_LOG(kLogVerbose) << " SendFecPkt: sn= " << fec->SequenceNumber()
                          << " ,media_ssrc= " << fec->Ssrc() << " ,pt= " << int{fec->PayloadType()}
                          << " ,ts= " << fec->Timestamp()
                          << " ,payload_size= " << fec->payload_size()
                          << " ,pkt_size= " << fec->size() << " ,handle_p= " << shared_state_;
    const uint16_t seq = fec->SequenceNumber();
    const int pt = fec->PayloadType();
    const uint32_t ts = fec->Timestamp();
    const size_t hdr = fec->headers_size();
    const size_t pld = fec->payload_size();
    const size_t pkt = fec->size();
    if (rtp_sender_->SendToNetwork(std::move(fec), fec_storage, kPriority, frame_type, is_screen)) {
      // Adds the payload bytes alone to the FEC rate, leaving out the RTP header.
      CountFec(pld);
      TraceSent("Video::PacketUlpfec", ts, seq);
    } else {
      ZAMO_LOG(kLogWarning) << "Failed to send RSFEC packet sn " << seq << " pt " << pt
                            << " tmstamp " << ts << " hdrsz " << hdr << " pldsz " << pld
                            << " pktsz " << pkt;
    }
  }
}

// Uses its own lock, so reading or updating the rates does not wait for FEC coding, which runs
// under `crit_`. Callers update the meter after a successful send.
void RTPSenderVideo::CountVideo(size_t bytes) {
  rtc::ScopedCriticalSection lock(&stats_crit_);
  video_bitrate_.Update(static_cast<int64_t>(bytes), clock_->NowMillis());
}

void RTPSenderVideo::CountFec(size_t bytes) {
  rtc::ScopedCriticalSection lock(&stats_crit_);
  fec_bitrate_.Update(static_cast<int64_t>(bytes), clock_->NowMillis());
}

void RTPSenderVideo::SetUlpfecConfig(int red_payload_type, int ulpfec_payload_type) {
  rtc::ScopedCriticalSection lock(&crit_);
  red_payload_type_ = red_payload_type;
  ulpfec_payload_type_ = ulpfec_payload_type;
  // Both parameter sets are replaced, so anything given earlier to SetFecParameters is lost and
  // must be set again after this call.
  delta_params_ = FecProtectionParams{0, 1, 0};
  key_params_ = FecProtectionParams{0, 1, 0};
}

void RTPSenderVideo::GetUlpfecConfig(int* red_payload_type, int* ulpfec_payload_type) {
  rtc::ScopedCriticalSection lock(&crit_);
  *red_payload_type = red_payload_type_;
  *ulpfec_payload_type = ulpfec_payload_type_;
}

// The RED payload type is shared with SetUlpfecConfig, so the later of the two calls decides it.
// Unlike that method, this one leaves the protection parameters alone.
void RTPSenderVideo::SetRsfecConfig(int red_payload_type, int rsfec_payload_type) {
  rtc::ScopedCriticalSection lock(&crit_);
  red_payload_type_ = red_payload_type;
  rsfec_payload_type_ = rsfec_payload_type;
  if (rsfec_generator_) rsfec_generator_->SetRsParams(red_payload_type, rsfec_payload_type);
}

void RTPSenderVideo::GetRsfecConfig(int* red_payload_type, int* rsfec_payload_type) {
  rtc::ScopedCriticalSection lock(&crit_);
  *red_payload_type = red_payload_type_;
  *rsfec_payload_type = rsfec_payload_type_;
}

// Stores the values; they reach a generator when ConfigureFrame runs for the next frame.
void RTPSenderVideo::SetFecParameters(const FecProtectionParams& delta_params,
                                      const FecProtectionParams& key_params) {
  rtc::ScopedCriticalSection lock(&crit_);
  delta_params_ = delta_params;
  key_params_ = key_params;
}

// The id goes to the generator, which writes the repair headers, and to the map with which
// SendFecPkt parses them, so both must hold the same ids. The return value reports on the map
// alone: 0 if it took the id, otherwise -1.
int32_t RTPSenderVideo::RegisterFecRtpHeaderExtension(RTPExtensionType type, uint8_t id) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (rsfec_generator_) rsfec_generator_->RegisterRtpHeaderExtension(type, id);
  return fec_extensions_.RegisterByType(id, type) ? 0 : -1;
}

int32_t RTPSenderVideo::DeregisterFecRtpHeaderExtension(RTPExtensionType type) {
  rtc::ScopedCriticalSection lock(&crit_);
  if (rsfec_generator_) rsfec_generator_->DeregisterRtpHeaderExtension(type);
  return fec_extensions_.Deregister(type) ? 0 : -1;
}

size_t RTPSenderVideo::FecPacketOverhead() {
  rtc::ScopedCriticalSection lock(&crit_);
  return FecPacketOverheadLocked();
}

// Gives the bytes to keep free in each media packet so that its RED or repair form still fits the
// size limit. The caller must hold `crit_`.
size_t RTPSenderVideo::FecPacketOverheadLocked() {
  // Whatever the header has beyond its fixed 12 bytes, such as CSRCs and extensions: a 32-byte
  // header gives 20. This part is protected along with the payload, so repair packets need room
  // for it.
  const size_t extra_header = rtp_sender_->RtpHeaderLength() - kPlainHeaderSize;
  if (shared_state_->vyx_mode.load() == kNoRsGeneratorMode) {
    if (shared_state_->h5_compatible_flag.load() != 0 || !Configured(ulpfec_payload_type_)) {
      return 0;
    }
    return ulpfec_generator_->MaxPacketOverhead() + extra_header;
  }
  if (!FecAllowed()) return 0;
  // One byte for the RED header written by BuildRedPacket. With RED set up but no Reed-Solomon
  // type, this is the whole overhead.
  size_t overhead = Configured(red_payload_type_) ? 1 : 0;
  if (Configured(rsfec_payload_type_) && rsfec_generator_) {
    overhead += static_cast<size_t>(rsfec_generator_->MaxPacketOverhead()) + extra_header;
  }
  return overhead;
}

uint32_t RTPSenderVideo::VideoBitrateSent() {
  rtc::ScopedCriticalSection lock(&stats_crit_);
  // Reports 0 while the meter has too little data to give a rate.
  return video_bitrate_.Rate(clock_->NowMillis()).value_or(0);
}

uint32_t RTPSenderVideo::FecOverheadRate() {
  rtc::ScopedCriticalSection lock(&stats_crit_);
  return fec_bitrate_.Rate(clock_->NowMillis()).value_or(0);
}

int RTPSenderVideo::SelectiveRetransmissions() {
  rtc::ScopedCriticalSection lock(&crit_);
  return retransmission_settings_;
}

int RTPSenderVideo::SetSelectiveRetransmissions(int settings) {
  rtc::ScopedCriticalSection lock(&crit_);
  // Takes effect with the next frame, through the snapshot that SendVideo passes to the
  // packetizer.
  retransmission_settings_ = settings;
  return 0;
}

void RTPSenderVideo::OnChangedNetworkParameters(const NetworkParameters& params) {
  rtc::ScopedCriticalSection lock(&crit_);
  // Kept until SendFecPkt hands it to the generator along with the next media packet.
  network_params_ = params;
  ZAMO_LOG(kLogVerbose) << "RTPSenderVideo::OnChangedNetworkParameters "
                        << " bitrate_bps " << params.bitrate_bps << " congestion loss rate "
                        << int{params.congestion_loss_rate} << " background loss rate "
                        << int{params.background_loss_rate} << " downlink loss rate "
                        << int{params.downlink_loss_rate} << " is more like congestion "
                        << int{params.is_more_like_congestion} << " rtt " << params.rtt;
}

}  // namespace rtcore_qos
