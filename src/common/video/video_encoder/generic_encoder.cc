#include "common/video/video_encoder/generic_encoder.h"

#include <chrono>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/logging.h"

namespace avbase {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr size_t kTrailerSize = 8;
constexpr size_t kLengthPrefixSize = 4;

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool HasFourByteStartCode(const uint8_t* p) {
  return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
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

int64_t GenericVideoEncoderCallback::NowMs() const { return clock_ ? clock_() : MonotonicMs(); }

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

bool GenericVideoEncoderCallback::RewriteVui(const uint8_t* data, size_t size,
                                             const rtcore::SpsColorSpace& color_space,
                                             std::vector<uint8_t>* out) {
  std::vector<rtcore::H264::NaluIndex> units = rtcore::H264::FindNaluIndices(data, size);
  if (units.empty()) {
    GENERIC_LOG(kLogError, "api") << "Start code is not found!";
    return false;
  }
  std::vector<uint8_t> rewritten;
  rewritten.reserve(size + rtcore::SpsVuiRewriter::kMaxVuiGrowth);
  int sps_rewritten = 0;
  for (const rtcore::H264::NaluIndex& unit : units) {
    // Each unit keeps its own start code: taking the first unit's length for every unit would
    // duplicate or drop a byte where 3- and 4-byte start codes mix.
    rewritten.insert(rewritten.end(), data + unit.start_offset, data + unit.payload_start_offset);
    const uint8_t* nalu = data + unit.payload_start_offset;
    if (unit.payload_size > 0 && rtcore::H264::ParseNaluType(nalu[0]) == rtcore::H264::kSps) {
      rewritten.push_back(nalu[0]);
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
      rewritten.insert(rewritten.end(), nalu, nalu + unit.payload_size);
    }
  }
  if (sps_rewritten == 0) return false;
  out->swap(rewritten);
  return true;
}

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

bool GenericVideoEncoderCallback::ConvertToLengthPrefixes(uint8_t* data, size_t size,
                                                          size_t* effective_size) {
  *effective_size = size;
  if (size < sizeof(kStartCode) || !HasFourByteStartCode(data)) {
    GENERIC_LOG(kLogInfo, "api") << "this frame is not AnnexB format to init encode";
    return false;
  }
  const size_t effective = SizeWithoutTrailer(data, size);
  *effective_size = effective;
  if (effective < 5) return true;
  size_t unit_end = effective;
  for (size_t i = effective - 5;; --i) {
    if (HasFourByteStartCode(data + i)) {
      WriteBigEndian32(data + i, static_cast<uint32_t>(unit_end - i - kLengthPrefixSize));
      unit_end = i;
    }
    if (i == 0) break;
  }
  return true;
}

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
