// The RTP header-extension kinds of the real-time stack: their type numbers, URIs, value sizes
// and the parse and write functions of their one-byte-form values. Parse functions check the
// value length and return false for a wrong length or an invalid value; write functions assume
// a value of the kind's size.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_HEADER_EXTENSIONS_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_HEADER_EXTENSIONS_H_

#include <cstddef>
#include <cstdint>

#include "qos_client/zamo/rtcore/common_types/common_types.h"

namespace rtcore_qos {

// Type numbers stored in packet slots and extension maps; 0 = none.
enum RTPExtensionType : int {
  kRtpExtensionNone = 0,
  kRtpExtensionTransmissionTimeOffset = 1,
  kRtpExtensionAudioLevel = 2,
  kRtpExtensionAbsoluteSendTime = 3,
  kRtpExtensionVideoRotation = 4,
  kRtpExtensionTransportSequenceNumber = 5,
  kRtpExtensionPlayoutDelay = 6,
  kRtpExtensionVideoContentType = 7,
  kRtpExtensionVideoTiming = 8,
  kRtpExtensionRtpStreamId = 9,
  kRtpExtensionRepairedRtpStreamId = 10,
  kRtpExtensionAudioRankingLevel = 11,
  kRtpExtensionPictureIdForFec = 12,
  kRtpExtensionMediaExtensionData = 13,
  kRtpExtensionNumberOfExtensions = 14,  // also "stop parsing" in a header parser's map
};

// Extension URIs. Our own ones share one reserved host; every peer uses these strings.
constexpr char kUriTransmissionOffset[] = "urn:ietf:params:rtp-hdrext:toffset";
constexpr char kUriAudioLevel[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";
constexpr char kUriAbsoluteSendTime[] = "http://morvo.invalid/experiments/rtp-hdrext/abs-send-time";
constexpr char kUriVideoOrientation[] = "urn:3gpp:video-orientation";
constexpr char kUriTransportSequenceNumber[] =
    "http://morvo.invalid/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr char kUriPlayoutDelay[] = "http://morvo.invalid/experiments/rtp-hdrext/playout-delay";
constexpr char kUriVideoContentType[] =
    "http://morvo.invalid/experiments/rtp-hdrext/video-content-type";
constexpr char kUriVideoTiming[] = "http://morvo.invalid/experiments/rtp-hdrext/video-timing";
constexpr char kUriRtpStreamId[] = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
constexpr char kUriRepairedRtpStreamId[] = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
constexpr char kUriAudioRankingLevel[] =
    "http://morvo.invalid/experiments/rtp-hdrext/audio_ranking_level_id";
constexpr char kUriPictureIdForFec[] = "http://morvo.invalid/experiments/rtp-hdrext/picture_id";
constexpr char kUriMediaExtensionData[] =
    "http://morvo.invalid/experiments/rtp-hdrext/media_extension_data";

// URI of a type 1..13; null otherwise.
const char* ExtensionUri(int type);

class TransmissionOffset {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionTransmissionTimeOffset;
  static constexpr size_t kValueSizeBytes = 3;
  static bool Parse(const uint8_t* data, size_t size, int32_t* offset);
  static size_t ValueSize(int32_t) { return kValueSizeBytes; }
  static bool Write(uint8_t* data, int32_t offset);
};

class AudioLevel {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionAudioLevel;
  static constexpr size_t kValueSizeBytes = 1;
  static bool Parse(const uint8_t* data, size_t size, bool* voice_activity, uint8_t* level);
  static size_t ValueSize(bool, uint8_t) { return kValueSizeBytes; }
  // Fatal for a level above 0x7f.
  static bool Write(uint8_t* data, bool voice_activity, uint8_t level);
};

class AbsoluteSendTime {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionAbsoluteSendTime;
  static constexpr size_t kValueSizeBytes = 3;
  static bool Parse(const uint8_t* data, size_t size, uint32_t* time_24bits);
  static size_t ValueSize(uint32_t) { return kValueSizeBytes; }
  static bool Write(uint8_t* data, uint32_t time_24bits);
};

class VideoOrientation {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionVideoRotation;
  static constexpr size_t kValueSizeBytes = 1;
  // Rotation in degrees: 0, 90, 180 or 270.
  static bool Parse(const uint8_t* data, size_t size, int* rotation);
  static size_t ValueSize(int) { return kValueSizeBytes; }
  static bool Write(uint8_t* data, int rotation);
};

class TransportSequenceNumber {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionTransportSequenceNumber;
  static constexpr size_t kValueSizeBytes = 2;
  static bool Parse(const uint8_t* data, size_t size, uint16_t* value);
  static size_t ValueSize(uint16_t) { return kValueSizeBytes; }
  static bool Write(uint8_t* data, uint16_t value);
};

class PlayoutDelayLimits {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionPlayoutDelay;
  static constexpr size_t kValueSizeBytes = 3;
  static constexpr int kGranularityMs = 10;
  static constexpr int kMaxMs = 0xfff * kGranularityMs;  // 40950
  static bool Parse(const uint8_t* data, size_t size, PlayoutDelay* delay);
  static size_t ValueSize(const PlayoutDelay&) { return kValueSizeBytes; }
  // Both limits must lie in 0..kMaxMs (caller's obligation).
  static bool Write(uint8_t* data, const PlayoutDelay& delay);
};

class VideoContentType {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionVideoContentType;
  static constexpr size_t kValueSizeBytes = 1;
  static bool Parse(const uint8_t* data, size_t size, uint8_t* content_type);
  static size_t ValueSize(uint8_t) { return kValueSizeBytes; }
  static bool Write(uint8_t* data, uint8_t content_type);
};

class VideoTimingExtension {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionVideoTiming;
  static constexpr size_t kValueSizeBytes = 12;
  static bool Parse(const uint8_t* data, size_t size, VideoTiming* timing);
  static size_t ValueSize(const VideoTiming&) { return kValueSizeBytes; }
  // The first four deltas, then four zero bytes.
  static bool Write(uint8_t* data, const VideoTiming& timing);
  // Stores one delta at byte 2 * index (index 0..5) of an already reserved value.
  static bool Write(uint8_t* data, uint16_t delta_ms, int index);
};

class RtpStreamId {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionRtpStreamId;
  static bool Parse(const uint8_t* data, size_t size, StreamId* id);
};

class RepairedRtpStreamId {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionRepairedRtpStreamId;
  static bool Parse(const uint8_t* data, size_t size, StreamId* id);
};

class AudioRankingLevel {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionAudioRankingLevel;
  static constexpr size_t kValueSizeBytes = 1;
  static bool Parse(const uint8_t* data, size_t size, bool* flag, uint8_t* level);
  static size_t ValueSize(bool, uint8_t) { return kValueSizeBytes; }
  // The level must fit 7 bits (caller's obligation).
  static bool Write(uint8_t* data, bool flag, uint8_t level);
};

// The makers' picture id for FEC; 8 bytes in the extended FEC mode, 6 otherwise.
class PictureIdForFecH264 {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionPictureIdForFec;
  static constexpr size_t kValueSizeBytes = 6;
  static constexpr size_t kExtendedValueSizeBytes = 8;
  static size_t ValueSize(const PictureIdForFecInfo&, int fec_mode) {
    return IsExtendedFecMode(fec_mode) ? kExtendedValueSizeBytes : kValueSizeBytes;
  }
  static bool Parse(const uint8_t* data, size_t size, PictureIdForFecInfo* info, int fec_mode);
  static bool Write(uint8_t* data, const PictureIdForFecInfo& info, int fec_mode);
};

class MediaExtensionData {
 public:
  static constexpr RTPExtensionType kId = kRtpExtensionMediaExtensionData;
  static constexpr size_t kValueSizeBytes = 8;
  // Copies the eight bytes in wire order.
  static bool Parse(const uint8_t* data, size_t size, uint8_t out[8]);
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_RTP_RTCP_SOURCE_RTP_HEADER_EXTENSIONS_H_
