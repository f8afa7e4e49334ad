/*
 * Sits between a caller and a video encoder in both directions. On the way in, GenericEncoder
 * forwards the calls and, in mode 0, decides which pictures are requested as key frames; on the
 * way out, GenericVideoEncoderCallback reworks the payload and hands it to the receiver. The two
 * share the record of key frames (time and count), which the callback writes and GenericEncoder
 * reads, under the callback's mutex because an encoder may deliver on another thread. InitEncode
 * must come before Encode, as it stores the mode and interval the decision uses.
 */
#include "common/video/video_encoder/generic_encoder.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/sps_vui_rewriter.h"
#include "common/rtcore/rtc_base/color_space.h"
#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace avbase {

// Frame fields are compared with and set to the encoder constants below, so the values must agree.
static_assert(kEncodedFrameKey == EncodedVideoFrame::kKeyFrame, "key frame type");
static_assert(kEncodedFrameInfo == EncodedVideoFrame::kParameterSetFrame, "info frame type");
static_assert(kVideoCodecH264 == EncodedVideoFrame::kCodecH264, "H.264 codec type");
static_assert(kVideoCodecHevc == EncodedVideoFrame::kCodecHevc, "HEVC codec type");

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr size_t kTrailerSize = 8;
// Same length as a four-byte start code, which lets ConvertToLengthPrefixes overwrite one with the
// other in place.
constexpr size_t kLengthPrefixSize = 4;

bool HasFourByteStartCode(const uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// Payload size of a frame; 0 without payload.
size_t PayloadSize(const EncodedVideoFrame& frame) {
  return frame.Data() && frame.size_ > 0 ? static_cast<size_t>(frame.size_) : 0;
}

// A copy of `frame` over `size` bytes from `bytes`; null when the payload cannot be allocated.
std::shared_ptr<EncodedVideoFrame> CopyFrameWithBytes(const EncodedVideoFrame& frame,
                                                      const uint8_t* bytes, size_t size) {
  // Never copy into a failed or empty allocation, nor past what the size field can hold.
  if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    return nullptr;
  }
  uint8_t* payload = static_cast<uint8_t*>(std::malloc(size));
  if (!payload) return nullptr;
  std::memcpy(payload, bytes, size);
  return EncodedVideoFrame::CopyWithPayload(frame, payload, static_cast<int32_t>(size));
}

uint32_t ReadBigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void WriteBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

#define GENERIC_LOG(sev, tag)                                           \
  RTC_LOG_IF_ENABLED(sev, kGenericEncoderLogFile, __LINE__, ::rtc::sev) \
      << "<Video:"                                                      \
      << "encoder"                                                      \
      << "> ["                                                          \
      << "GenericEncoder"                                               \
      << ":" << static_cast<const void*>(this) << "] "                  \
      << "[Tag:" << tag << "] "

GenericVideoEncoderCallback::GenericVideoEncoderCallback(VideoEncoderCallback* receiver,
                                                         int32_t flags, int32_t vui_rewrite)
    : receiver_(receiver), flags_(flags), vui_rewrite_(vui_rewrite) {}

GenericVideoEncoderCallback::~GenericVideoEncoderCallback() = default;

void GenericVideoEncoderCallback::OnEncoderEvent(std::shared_ptr<VideoEncoderEventBase> event) {
  if (receiver_) receiver_->OnEncoderEvent(std::move(event));
}

// Records and decisions both take their time here, so their differences stay on one clock, also
// when a replacement clock is set.
int64_t GenericVideoEncoderCallback::NowMs() const {
  return clock_ ? clock_() : rtc::MonotonicMillis();
}

int32_t GenericVideoEncoderCallback::Deliver(std::shared_ptr<EncodedVideoFrame> frame) {
  return receiver_ ? receiver_->OnEncodedImage(std::move(frame)) : kVideoEncoderError;
}

// The order of steps matters: the VUI rewrite searches for start codes, so it runs before they
// become length prefixes, and the split reads length prefixes, so it runs last. The conversion
// changes the frame's payload in place.
int32_t GenericVideoEncoderCallback::OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) {
  if (!frame) return kVideoEncoderError;
  // Counted before any step can fail, so a key frame lost to a failed copy is still on record.
  if (frame->frame_type_ == kEncodedFrameKey) RecordKeyFrame();

  if (PayloadSize(*frame) > 0 && WantsVuiRewrite(frame->codec_type_, frame->color_space_.matrix(),
                                                 frame->color_space_.range())) {
    rtc::Buffer rewritten;
    if (RewriteVui(frame->Data(), PayloadSize(*frame), frame->color_space_, &rewritten)) {
      // Without memory for the copy the frame goes on as the encoder made it.
      if (auto copy = CopyFrameWithBytes(*frame, rewritten.data(), rewritten.size())) {
        frame = std::move(copy);
      }
    }
  }

  if ((flags_ & kConvertToLengthPrefixes) && PayloadSize(*frame) > 0) {
    const size_t size = PayloadSize(*frame);
    size_t effective = size;
    // The conversion keeps the length unless a trailer was cut off; then a shorter copy is made,
    // such as 1000 bytes from 1008. Without it the trailer would go out as picture data, so a
    // failed copy drops the frame.
    if (ConvertToLengthPrefixes(frame->MutableData(), size, &effective) && effective != size) {
      auto copy = CopyFrameWithBytes(*frame, frame->Data(), effective);
      if (!copy) return kVideoEncoderError;
      frame = std::move(copy);
    }
  }

  if ((flags_ & kSplitInfoFrame) && frame->frame_type_ == kEncodedFrameKey) {
    const size_t size = PayloadSize(*frame);
    const size_t info_size = InfoFrameSize(frame->Data(), size, frame->codec_type_);
    if (info_size > 0) {
      // Both copies exist before either is sent, so a failed allocation sends nothing. With 100
      // bytes and info_size 22, the info frame takes bytes 0 to 21 and the picture the other 78.
      auto info = CopyFrameWithBytes(*frame, frame->Data(), info_size);
      auto picture = CopyFrameWithBytes(*frame, frame->Data() + info_size, size - info_size);
      if (!info || !picture) return kVideoEncoderError;
      info->frame_type_ = kEncodedFrameInfo;
      // A failed info frame is only logged: the picture is still sent, and its result is the one
      // returned.
      if (Deliver(std::move(info)) != 0) GENERIC_LOG(kLogError, "api") << "Send info frame failed";
      return Deliver(std::move(picture));
    }
  }
  return Deliver(std::move(frame));
}

void GenericVideoEncoderCallback::RecordKeyFrame() {
  const int64_t now = NowMs();
  std::lock_guard<std::mutex> lock(mutex_);
  last_key_frame_ms_ = now;
  ++key_frames_;
}

void GenericVideoEncoderCallback::GetKeyFrameRecord(int64_t* last_key_frame_ms,
                                                    int64_t* key_frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  *last_key_frame_ms = last_key_frame_ms_;
  *key_frames = key_frames_;
}

bool GenericVideoEncoderCallback::WantsVuiRewrite(int32_t codec_type, uint8_t matrix,
                                                  int32_t range) const {
  return vui_rewrite_ != 0 && codec_type == kVideoCodecH264 && (matrix != 2 || range != 0);
}

// Copies the units one by one, replacing each SPS. `out` is set only on success: a payload without
// start codes or without an SPS, or one SPS that cannot be rewritten, returns false and the caller
// keeps the original.
bool GenericVideoEncoderCallback::RewriteVui(const uint8_t* data, size_t size,
                                             const ColorSpace& color_space, rtc::Buffer* out) {
  std::vector<rtcore::H264::NaluIndex> units = rtcore::H264::FindNaluIndices(data, size);
  if (units.empty()) {
    GENERIC_LOG(kLogError, "api") << "Start code is not found!";
    return false;
  }
  rtc::Buffer rewritten;
  rewritten.EnsureCapacity(size + rtcore::SpsVuiRewriter::kMaxVuiGrowth);
  int sps_rewritten = 0;
  for (const rtcore::H264::NaluIndex& unit : units) {
    // Each unit keeps its own start code: taking the first unit's length for every unit would
    // duplicate or drop a byte where 3- and 4-byte start codes mix.
    rewritten.AppendData(data + unit.start_offset, unit.payload_start_offset - unit.start_offset);
    const uint8_t* nalu = data + unit.payload_start_offset;
    if (unit.payload_size > 0 && rtcore::H264::ParseNaluType(nalu[0]) == rtcore::H264::kSps) {
      rewritten.AppendData(nalu, 1);
      std::optional<rtcore::SpsFields> sps;
      rtcore::SpsVuiRewriter::ParseResult result = rtcore::SpsVuiRewriter::RewriteSps(
          nalu + 1, unit.payload_size - 1, &sps, &rewritten, &color_space);
      if (result != rtcore::SpsVuiRewriter::kVuiRewritten) {
        GENERIC_LOG(kLogError, "api") << "Rewrite vui failed!";
        return false;
      }
      GENERIC_LOG(kLogInfo, "api") << "Rewrite vui succed!";
      ++sps_rewritten;
    } else {
      rewritten.AppendData(nalu, unit.payload_size);
    }
  }
  if (sps_rewritten == 0) return false;
  *out = std::move(rewritten);
  return true;
}

// A trailer is a little-endian 32-bit offset followed by four zero bytes, and it counts only if
// the offset points at a start code. For 108 bytes ending in 2A 00 00 00 00 00 00 00 the offset is
// 42, below 100; with a start code there the result is 100, otherwise 108.
size_t GenericVideoEncoderCallback::SizeWithoutTrailer(const uint8_t* data, size_t size) {
  // Only a payload longer than the trailer can carry one: reading the last 8 bytes of a
  // shorter payload would read before its start.
  if (size <= kTrailerSize) return size;
  const uint8_t* tail = data + size - kTrailerSize;
  if (tail[4] != 0 || tail[5] != 0 || tail[6] != 0 || tail[7] != 0) return size;
  const uint32_t offset = static_cast<uint32_t>(tail[0]) | (static_cast<uint32_t>(tail[1]) << 8) |
                          (static_cast<uint32_t>(tail[2]) << 16) |
                          (static_cast<uint32_t>(tail[3]) << 24);
  if (offset == 0 || offset >= size - kTrailerSize) return size;
  // offset < size - 8, so the four bytes at offset lie inside the payload.
  const uint8_t* p = data + offset;
  const bool start_code = HasFourByteStartCode(p) || (p[0] == 0 && p[1] == 0 && p[2] == 1);
  return start_code ? size - kTrailerSize : size;
}

// Walks backwards so that the end of each unit is known when its start code is found. For 00 00 00
// 01 AA BB 00 00 00 01 CC, the code at 6 becomes 11 - 6 - 4 = 1 and the one at 0 becomes 6 - 0 - 4
// = 2. Returns false, with the data untouched, unless the payload begins with a four-byte start
// code.
bool GenericVideoEncoderCallback::ConvertToLengthPrefixes(uint8_t* data, size_t size,
                                                          size_t* effective_size) {
  *effective_size = size;
  if (size < sizeof(kStartCode) || !HasFourByteStartCode(data)) {
    GENERIC_LOG(kLogInfo, "api") << "this frame is not AnnexB format to init encode";
    return false;
  }
  const size_t effective = SizeWithoutTrailer(data, size);
  *effective_size = effective;
  // Below five bytes `effective - 5` would wrap around.
  if (effective < 5) return true;
  size_t unit_end = effective;
  for (size_t i = effective - 5;; --i) {
    if (HasFourByteStartCode(data + i)) {
      WriteBigEndian32(data + i, static_cast<uint32_t>(unit_end - i - kLengthPrefixSize));
      unit_end = i;
    }
    // `i` is unsigned, so the loop has to stop here; a test for i >= 0 would always hold.
    if (i == 0) break;
  }
  return true;
}

// Takes the leading units as parameter sets by count: SPS and PPS for H.264, with a VPS before
// them for HEVC. H.264 units of 10 and 4 bytes give 4 + 10 + 4 + 4 = 22. Zero means do not split.
size_t GenericVideoEncoderCallback::InfoFrameSize(const uint8_t* data, size_t size,
                                                  int32_t codec_type) {
  const int units = codec_type == kVideoCodecHevc ? 3 : 2;
  size_t offset = 0;
  for (int i = 0; i < units; ++i) {
    // Bound every prefix by the payload: a corrupt length must not carry the split (and
    // the copies made from it) past the end.
    if (size - offset < kLengthPrefixSize) return 0;
    const uint32_t length = ReadBigEndian32(data + offset);
    offset += kLengthPrefixSize;
    // Subtracting avoids an overflow in offset + length; offset never exceeds size, so the
    // difference cannot wrap.
    if (length > size - offset) return 0;
    offset += length;
  }
  // Both parts must hold bytes: an empty picture part would be an empty payload copy.
  return offset < size ? offset : 0;
}

GenericEncoder::GenericEncoder(VideoEncoder* encoder, GenericVideoEncoderCallback* callback)
    : encoder_(encoder), callback_(callback) {
  GENERIC_LOG(kLogInfo, "api") << "ctor";
  encoder_->RegisterEncodeCompleteCallback(callback_);
}

GenericEncoder::~GenericEncoder() { GENERIC_LOG(kLogInfo, "api") << "dtor"; }

int32_t GenericEncoder::Release() {
  GENERIC_LOG(kLogInfo, "api") << "release";
  return encoder_->Release();
}

int32_t GenericEncoder::InitEncode(const VideoEncoderSettings& settings, int32_t mode) {
  GENERIC_LOG(kLogInfo, "api") << "start to init encode";
  key_frame_interval_ = static_cast<int32_t>(settings.key_frame_interval);
  periodic_key_frames_ = settings.periodic_key_frames;
  mode_ = mode;
  const int32_t result = encoder_->InitEncode(settings, mode);
  if (result != 0) GENERIC_LOG(kLogError, "info") << "encoder init error=" << result;
  return result;
}

// Modes other than 0 pass the request through. In mode 0 requests are ignored while periodic key
// frames run with a positive interval; otherwise one is granted if no key frame is on record or
// the last is at least kMinKeyFrameDistanceMs old. The interval can also ask for one by itself.
int32_t GenericEncoder::DecideFrameType(int32_t requested_type) {
  if (mode_ != 0) return requested_type;
  bool requested = requested_type == kVideoFrameRequestKey &&
                   (!periodic_key_frames_ || key_frame_interval_ <= 0);
  const int64_t now = callback_->NowMs();
  int64_t last_key_frame_ms = -1;
  int64_t key_frames = 0;
  callback_->GetKeyFrameRecord(&last_key_frame_ms, &key_frames);

  if (requested && last_key_frame_ms > 0) {
    if (now - last_key_frame_ms >= kMinKeyFrameDistanceMs) {
      recorded_key_frames_ = key_frames;
      return kVideoFrameRequestKey;
    }
    GENERIC_LOG(kLogInfo, "info") << "key frame required time < " << kMinKeyFrameDistanceMs
                                  << "ms, set key_frame = false";
    requested = false;
  }
  if (!requested) {
    // The settings carry the interval in seconds; the distance is in milliseconds.
    const int64_t interval_ms = static_cast<int64_t>(key_frame_interval_) * 1000;
    // The count must have grown since the last key frame asked for, so a slow encoder is not asked
    // again before it delivers. With interval 2 and a key frame at 10000, a picture at 12000 gets
    // a key request; one at 12040 stays normal if that key frame has not arrived.
    if (key_frame_interval_ > 0 && last_key_frame_ms > 0 && key_frames > recorded_key_frames_ &&
        now - last_key_frame_ms >= interval_ms) {
      recorded_key_frames_ = key_frames;
      return kVideoFrameRequestKey;
    }
    return kVideoFrameRequestNormal;
  }
  // Requested before any key frame was delivered.
  recorded_key_frames_ = key_frames;
  return kVideoFrameRequestKey;
}

int32_t GenericEncoder::Encode(std::shared_ptr<VideoFrame> frame, int32_t frame_type) {
  return encoder_->Encode(std::move(frame), DecideFrameType(frame_type));
}

int32_t GenericEncoder::SetRates(uint32_t bitrate_bps, uint32_t framerate) {
  return encoder_->SetRates(bitrate_bps, framerate);
}

int32_t GenericEncoder::SetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  return encoder_->SetOption(std::move(option));
}

int32_t GenericEncoder::GetOption(std::shared_ptr<VideoEncoderOptionBase> option) {
  return encoder_->GetOption(std::move(option));
}

#undef GENERIC_LOG

}  // namespace avbase
