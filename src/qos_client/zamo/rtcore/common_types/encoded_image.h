// The records that describe one encoded video frame on both sides of the real-time stack: the
// image (bitstream and metadata), the codec-specific information and, on the send side, the
// fragmentation record listing the NAL units of the bitstream. Plain records; no locks.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ENCODED_IMAGE_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ENCODED_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qos_client/zamo/rtcore/common_types/common_types.h"

namespace rtcore_qos {

enum FrameType : int {
  kVideoFrameKey = 3,
  kVideoFrameDelta = 4,
};

class EncodedImage {
 public:
  // Timing points, in order of `timing_ms`.
  enum TimingPoint {
    kEncodeStart = 0,
    kEncodeFinish,
    kPacketizationFinish,
    kPacerExit,
    kNetworkTimestamp,
    kNetwork2Timestamp,
    kReceiveStart,
    kReceiveFinish,
    kTimingPoints
  };

  EncodedImage() = default;
  // Copies own a copy of the used bytes.
  EncodedImage(const EncodedImage& other);
  EncodedImage& operator=(const EncodedImage& other);
  EncodedImage(EncodedImage&&) = default;
  EncodedImage& operator=(EncodedImage&&) = default;

  // Replaces the buffer by an owned one of `size` zero bytes; the length becomes 0.
  void Allocate(size_t size);

  uint32_t _encodedWidth = 0;
  uint32_t _encodedHeight = 0;
  uint32_t _timeStamp = 0;       // RTP, 90 kHz
  int64_t ntp_time_ms_ = 0;      // sender NTP time of the frame
  int64_t capture_time_ms_ = 0;  // on the sending device
  int64_t pull_time_us_ = 0;     // wall clock when the receive-side buffer handed it out
  int64_t reserved_ = 0;
  int encode_time_ms_ = -1;  // the encoder's reported cost; -1 unknown
  FrameType _frameType = kVideoFrameDelta;
  std::unique_ptr<uint8_t[]> _buffer;  // Annex-B for H.264 and HEVC
  size_t _length = 0;                  // used
  size_t _size = 0;                    // allocated
  int rotation_ = 0;
  uint8_t content_type_ = 0;
  bool _completeFrame = false;
  int qp_ = -1;                 // -1 unknown
  PlayoutDelay playout_delay_;  // -1/-1: none
  uint8_t timing_present_ = 0;
  int64_t timing_ms_[kTimingPoints] = {};
  int64_t arrival_time_ms_ = 0;  // receive side: earliest packet arrival
};

struct CodecSpecificInfoH264 {
  int32_t leading;
  uint8_t temporal_id;
  uint16_t picture_id;
  uint8_t ref_pic_id_delta;
  uint8_t extension_flag;
  uint8_t scc;
  uint8_t rcc;
  uint8_t key_frame;
  uint8_t extension_byte;  // HEVC
};

struct CodecSpecificInfoVP8 {
  int16_t pictureId;
  bool nonReference;
  uint8_t simulcastIdx;
  uint8_t temporalIdx;
  bool layerSync;
  int tl0PicIdx;
  int8_t keyIdx;
};

struct CodecSpecificInfoVP9 {
  int16_t picture_id;
  bool inter_pic_predicted;
  bool flexible_mode;
  bool ss_data_available;
  int tl0_pic_idx;
  uint8_t temporal_idx;
  uint8_t spatial_idx;
  bool temporal_up_switch;
  bool inter_layer_predicted;
  uint8_t gof_idx;
};

struct CodecSpecificInfoGeneric {
  uint8_t simulcast_idx;
};

union CodecSpecificInfoUnion {
  CodecSpecificInfoH264 H264;
  CodecSpecificInfoVP8 VP8;
  CodecSpecificInfoVP9 VP9;
  CodecSpecificInfoGeneric generic;
};

// The union member in use follows the codec type (H.264 and HEVC share theirs). Zeroed at
// construction.
struct CodecSpecificInfo {
  CodecSpecificInfo();

  VideoCodecType codecType = kVideoCodecUnknown;
  uint64_t reserved = 0;
  CodecSpecificInfoUnion codecSpecific;
};

// The NAL units of one send-side bitstream: offsets point behind each start code.
class RTPFragmentationHeader {
 public:
  // Grows to `size` entries (new ones zero); never shrinks.
  void VerifyAndAllocateFragmentationHeader(size_t size);
  uint16_t fragmentationVectorSize = 0;
  std::vector<uint64_t> fragmentationOffset;
  std::vector<uint64_t> fragmentationLength;
  std::vector<uint16_t> fragmentationTimeDiff;
  std::vector<uint8_t> fragmentationPlType;
  uint8_t stream_kind = 0;  // the published stream's kind
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ENCODED_IMAGE_H_
