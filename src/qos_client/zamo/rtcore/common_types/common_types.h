// Plain records that the whole real-time stack passes around: the parsed RTP header with its
// extension values, the picture-id-for-FEC value, per-stream data counters, the RTP stream id,
// the video codec settings, the spatial-by-temporal bitrate table and the payload-name to
// codec-type mapping. Value types; no locks.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_COMMON_TYPES_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_COMMON_TYPES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace rtcore_qos {

// Video codec types of the real-time stack (7 is never produced).
enum VideoCodecType : int {
  kVideoCodecVP8 = 0,
  kVideoCodecVP9 = 1,
  kVideoCodecH264 = 2,
  kVideoCodecHEVC = 3,
  kVideoCodecI420 = 4,
  kVideoCodecRED = 5,
  kVideoCodecULPFEC = 6,
  kVideoCodecGeneric = 8,
  kVideoCodecUnknown = 9,
  kVideoCodecRSFEC = 10,
};

// FEC type whose picture-id extension carries two extra bytes.
constexpr int kExtendedFecMode = 4;
bool IsExtendedFecMode(int fec_type);

// Case-insensitive "VP8", "VP9", "H264", "HEVC", "I420", "RED", "ULPFEC", "Generic", "RSFEC";
// empty for any other name.
std::optional<VideoCodecType> PayloadNameToCodecType(const std::string& name);

// The makers' picture-id-for-FEC extension value. Default: none (picture id 0xFFFF, temporal
// id 0xFF, reference delta 0xFF, the rest 0).
struct PictureIdForFecInfo {
  static constexpr uint16_t kNoPictureId = 0xFFFF;
  static constexpr uint8_t kNoTemporalId = 0xFF;
  static constexpr uint8_t kNoRefDelta = 0xFF;

  uint16_t picture_id = kNoPictureId;  // 15 bits used
  uint8_t temporal_id_present = 0;
  uint8_t temporal_id = kNoTemporalId;  // 2 bits
  uint8_t ref_delta_present = 0;
  uint8_t ref_pic_id_delta = kNoRefDelta;  // 4 bits
  uint8_t real_sn_present = 0;
  uint16_t real_sn = 0;
  uint8_t hw_encoder = 0;  // bit 6 of the flags byte
  uint8_t non_stand_scc = 0;
  uint8_t non_stand_rcc = 0;
  uint8_t key_frame = 0;  // bit 5 of the flags byte
  uint8_t aux_code = 0;   // bits 4..3 of the flags byte
  // Extended FEC mode only.
  uint8_t extra_present = 0;
  uint8_t extra_byte1 = 0;
  uint8_t extra_byte2 = 0;
};

// RTP stream id (extension types 9 and 10): 16 bytes, NUL-terminated when shorter.
class StreamId {
 public:
  static constexpr size_t kMaxSize = 16;

  bool empty() const { return value_[0] == 0; }
  const char* data() const { return value_; }
  // Number of bytes held (up to the terminator, at most kMaxSize).
  size_t size() const;
  // Copies `size` bytes; fatal when size > kMaxSize.
  void Set(const char* data, size_t size);

 private:
  char value_[kMaxSize] = {};
};

struct VideoTiming {
  uint16_t encode_start_delta_ms = 0;
  uint16_t encode_finish_delta_ms = 0;
  uint16_t packetization_finish_delta_ms = 0;
  uint16_t pacer_exit_delta_ms = 0;
  uint16_t network_timestamp_delta_ms = 0;
  uint16_t network2_timestamp_delta_ms = 0;
  bool is_timing_frame = false;
};

struct PlayoutDelay {
  int32_t min_ms = -1;  // -1: not set
  int32_t max_ms = -1;
};

// Values of the RTP header extensions; every present flag starts false.
struct RTPHeaderExtension {
  bool hasTransmissionTimeOffset = false;
  int32_t transmissionTimeOffset = 0;  // signed 24 bits
  bool hasAbsoluteSendTime = false;
  uint32_t absoluteSendTime = 0;  // 24 bits
  bool hasTransportSequenceNumber = false;
  uint16_t transportSequenceNumber = 0;

  // Makers' audio ranking (type 11): flag = bit 7, level = low 7 bits. The mark and value are
  // filled by the audio receive stream.
  bool hasAudioRankingLevel = false;
  bool audioRankingFlag = false;
  bool audioRankingMark = false;
  uint8_t audioRankingLevel = 0;
  uint16_t audioRankingValue = 0;

  bool hasAudioLevel = false;
  bool voiceActivity = false;
  uint8_t audioLevel = 0;  // -dBov, 0..127

  bool hasVideoRotation = false;
  int videoRotation = 0;  // degrees: 0, 90, 180, 270

  bool hasVideoContentType = false;
  uint8_t videoContentType = 0;  // 1 = screen share

  bool has_video_timing = false;
  VideoTiming video_timing;

  PlayoutDelay playout_delay;

  bool hasPictureIdForFec = false;
  PictureIdForFecInfo pictureIdForFec;

  bool hasMediaExtData = false;
  uint8_t mediaExtData[8] = {};  // wire order

  StreamId stream_id;
  StreamId repaired_stream_id;
};

// The Reed-Solomon FEC header that the FEC header parser fills.
struct RsfecExtension {
  uint8_t n_k = 0;
  uint8_t i = 0;
  uint16_t sn_base = 0;  // host order
  uint8_t num = 0;
  uint8_t flags = 0;
  uint8_t mask[48] = {};
};

// One parsed RTP header.
struct RTPHeader {
  static constexpr int kRtpCsrcSize = 15;

  bool markerBit = false;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t numCSRCs = 0;
  uint32_t arrOfCSRCs[kRtpCsrcSize] = {};
  size_t paddingLength = 0;
  size_t headerLength = 0;  // payload offset
  int payload_type_frequency = 0;
  RTPHeaderExtension extension;
  RsfecExtension rsfec_extension;
  int64_t arrival_time_ms = 0;
  bool gap_fill = false;       // false when filled from a received packet
  int64_t origin_time_ms = 0;  // 0: unset; copied from the received packet
};

// Byte and packet sums of one kind of sent or received packets.
struct RtpPacketCounter {
  // Adds one packet of the given part sizes.
  void AddPacket(size_t header, size_t payload, size_t padding);
  void Add(const RtpPacketCounter& other);

  size_t header_bytes = 0;
  size_t payload_bytes = 0;
  size_t padding_bytes = 0;
  uint32_t packets = 0;
  size_t qiv_media_bytes = 0;    // whole packets that carry payload (or no padding)
  size_t qiv_padding_bytes = 0;  // whole padding-only packets
};

struct StreamDataCounters {
  int64_t first_packet_time_ms = -1;
  RtpPacketCounter transmitted;
  RtpPacketCounter retransmitted;
  RtpPacketCounter fec;
  RtpPacketCounter padding_resend;  // stored packets sent again as padding
};

// Codec-specific settings, read through the accessors of VideoCodec; plain members so that
// they can share a union, zeroed by VideoCodec.
struct VideoCodecVP8 {
  int32_t complexity;
  int32_t resilience;
  uint8_t numberOfTemporalLayers;
  bool denoisingOn;
  bool automaticResizeOn;
  bool frameDroppingOn;
  int32_t keyFrameInterval;
};

struct VideoCodecVP9 {
  int32_t complexity;
  bool resilienceOn;
  uint8_t numberOfTemporalLayers;
  bool denoisingOn;
  bool frameDroppingOn;
  int32_t keyFrameInterval;
  bool adaptiveQpMode;
  bool automaticResizeOn;
  uint8_t numberOfSpatialLayers;
  bool flexibleMode;
};

struct VideoCodecH264 {
  bool frameDroppingOn;
  int32_t keyFrameInterval;
  const uint8_t* spsData;
  size_t spsLen;
  const uint8_t* ppsData;
  size_t ppsLen;
  int32_t profile;
  int32_t packetizationMode;  // 0 non-interleaved, 1 single NAL unit
};

union VideoCodecUnion {
  VideoCodecVP8 VP8;
  VideoCodecVP9 VP9;
  VideoCodecH264 H264;
};

struct SimulcastStream {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t numberOfTemporalLayers = 0;
  uint32_t maxBitrate = 0;  // kbps
  uint32_t targetBitrate = 0;
  uint32_t minBitrate = 0;
  uint32_t qpMax = 0;
};

struct SpatialLayer {
  uint16_t width = 0;
  uint16_t height = 0;
  uint8_t numberOfTemporalLayers = 0;
  uint32_t maxBitrate = 0;  // kbps
  uint32_t targetBitrate = 0;
  uint32_t minBitrate = 0;
  uint32_t qpMax = 0;
  bool active = false;
};

// Video codec settings. Every field other than the codec type (unknown) starts at zero.
class VideoCodec {
 public:
  static constexpr int kMaxSimulcastStreams = 4;
  static constexpr int kMaxSpatialLayers = 5;
  static constexpr int kPayloadNameSize = 32;

  VideoCodec();

  VideoCodecVP8* VP8() { return &codec_specific_.VP8; }
  const VideoCodecVP8& VP8() const { return codec_specific_.VP8; }
  VideoCodecVP9* VP9() { return &codec_specific_.VP9; }
  const VideoCodecVP9& VP9() const { return codec_specific_.VP9; }
  VideoCodecH264* H264() { return &codec_specific_.H264; }
  const VideoCodecH264& H264() const { return codec_specific_.H264; }
  const VideoCodecUnion& CodecSpecific() const { return codec_specific_; }

  VideoCodecType codecType = kVideoCodecUnknown;
  char plName[kPayloadNameSize] = {};
  uint8_t plType = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t startBitrate = 0;  // kbps
  uint32_t maxBitrate = 0;
  uint32_t minBitrate = 0;
  uint32_t targetBitrate = 0;
  uint32_t maxFramerate = 0;
  uint32_t qpMax = 0;
  uint8_t numberOfSimulcastStreams = 0;
  SimulcastStream simulcastStream[kMaxSimulcastStreams];
  SpatialLayer spatialLayers[kMaxSpatialLayers];
  int32_t mode = 0;
  bool expect_encode_from_texture = false;

 private:
  VideoCodecUnion codec_specific_;
};

// Bitrates in bps by [spatial layer][temporal layer] and their sum; the sum always equals the
// sum of the entries.
class BitrateAllocation {
 public:
  static constexpr size_t kMaxSpatialLayers = 5;
  static constexpr size_t kMaxTemporalStreams = 4;

  BitrateAllocation() = default;

  // False, and nothing changes, when the new sum would exceed 2^32 - 1. Indices out of range
  // are fatal.
  bool SetBitrate(size_t spatial_index, size_t temporal_index, uint32_t bitrate_bps);
  uint32_t GetBitrate(size_t spatial_index, size_t temporal_index) const;
  uint32_t get_sum_bps() const { return sum_; }

 private:
  uint32_t sum_ = 0;
  uint32_t bitrates_[kMaxSpatialLayers][kMaxTemporalStreams] = {};
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_COMMON_TYPES_H_
