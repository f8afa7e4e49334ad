// The RTP video header that the video sender and receiver exchange with the payload formats:
// picture size, first-packet flag, codec and the H.264 codec header (which HEVC shares).
// Plain records; no locks.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_VIDEO_HEADER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_VIDEO_HEADER_H_

#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/common_types/common_types.h"

namespace rtcore_qos {

// Codec types of the RTP video payloads.
enum RtpVideoCodecTypes : int {
  kRtpVideoNone = 0,
  kRtpVideoGeneric = 1,
  kRtpVideoVp8 = 2,
  kRtpVideoVp9 = 3,
  kRtpVideoH264 = 4,
  kRtpVideoHevc = 5,
};

// H.264 packetization modes of the RTP video header.
enum class H264PacketizationMode : int32_t {
  NonInterleaved = 0,  // single NAL unit, STAP-A and FU-A packets
  SingleNalUnit = 1,   // every NAL unit in a packet of its own
};

// How one received packet carries its NAL units.
enum H264PacketizationTypes : uint8_t {
  kH264SingleNalu = 0,
  kH264StapA = 1,
  kH264FuA = 2,
};

struct NaluEntry {
  uint8_t type = 0;
  int32_t sps_id = -1;  // -1: none
  int32_t pps_id = -1;
  uint8_t nal_ref_idc = 0;  // the two NRI bits of the header
};

// The NAL units a received packet keeps track of; later ones are not recorded.
constexpr size_t kMaxNalusPerPacket = 10;

struct RtpVideoHeaderH264 {
  uint8_t nalu_type = 0;  // STAP-A: of the first unit; FU-A: of the fragmented unit
  uint8_t packetization_type = kH264SingleNalu;
  NaluEntry nalus[kMaxNalusPerPacket];
  size_t nalus_length = 0;
  H264PacketizationMode packetization_mode = H264PacketizationMode::NonInterleaved;
  bool frame_begin = false;  // the packet begins a new frame
  // This system's own stream fields, from the picture-id header extension; -1: absent.
  int16_t picture_id = -1;
  int16_t temporal_id = -1;
  int16_t ref_pic_id_delta = -1;
  bool stream_id_present = false;
  uint8_t stream_id = 0;
  uint8_t extension_flag = 0;
  uint8_t scc = 0;
  uint8_t rcc = 0;
  uint8_t key_frame = 0;
  uint8_t extension_byte = 0;  // HEVC only
  // Packets of the same frame before and after this one, when the extension carries them.
  bool frame_offset_present = false;
  uint8_t start_offset = 0;
  uint8_t end_offset = 0;

  // Records `entry` unless kMaxNalusPerPacket are held already (then logs a warning).
  void AddNalu(const NaluEntry& entry);
};

struct RtpVideoHeaderRecord {
  uint16_t width = 0;
  uint16_t height = 0;
  bool is_first_packet_in_frame = false;
  RtpVideoCodecTypes codec = kRtpVideoNone;
  RtpVideoHeaderH264 h264;
  // Receive side: the values of the matching header extensions.
  int rotation = 0;
  PlayoutDelay playout_delay;
  uint8_t content_type = 0;
  VideoTiming video_timing;
  uint8_t timing_flags = 0;  // 0: the packet carries no send timing
  // Send side: carried to the receiver in the picture-id-for-FEC element.
  uint8_t hw_encoder = 0;
  uint8_t aux_code = 0;  // 2 bits

  // Starts the header of a received packet: no size yet, not known to begin a frame.
  void Reset(RtpVideoCodecTypes new_codec, bool first_packet);
  // Takes a parsed picture size when it fits the 16-bit fields; a larger one would be
  // truncated into a wrong size, so the size then stays unknown (0).
  void SetSize(uint32_t new_width, uint32_t new_height);
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_VIDEO_HEADER_H_
