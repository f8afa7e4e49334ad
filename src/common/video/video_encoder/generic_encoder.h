// The front through which the video encoder plugin drives a VideoEncoder. In mode 0 it
// decides key frames itself (a requested key frame is honoured at most every 600 ms); in any
// other mode requests pass unchanged. Its callback sits between the encoder and the plugin:
// it records delivered key frames, can rewrite the VUI of H.264 sequence parameter sets,
// turns Annex B into 4-byte big-endian length prefixes and can split the parameter sets
// off key frames into an information frame. Encode runs on the plugin's queue; the callback
// on the encoder's delivery thread; the key-frame record is shared under a mutex.
#ifndef COMMON_VIDEO_VIDEO_ENCODER_GENERIC_ENCODER_H_
#define COMMON_VIDEO_VIDEO_ENCODER_GENERIC_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/rtcore/rtc_base/buffer.h"
#include "common/video/video_encoder/video_encoder.h"

namespace avbase {

class ColorSpace;

// Source file name of the generic encoder's log lines.
inline constexpr char kGenericEncoderLogFile[] = "generic_encoder.cc";

class GenericVideoEncoderCallback : public VideoEncoderCallback {
 public:
  // Flag bits.
  static constexpr int32_t kConvertToLengthPrefixes = 1;
  static constexpr int32_t kSplitInfoFrame = 2;

  // `receiver` is the next callback (not owned, may be null).
  GenericVideoEncoderCallback(VideoEncoderCallback* receiver, int32_t flags, int32_t vui_rewrite);
  ~GenericVideoEncoderCallback() override;

  // Records a key frame, rewrites the VUI when asked, converts to length prefixes (flag bit 0)
  // and splits the parameter sets off key frames into an information frame delivered first
  // (flag bit 1). The receiver's result (of the picture part after a split); -1 without a
  // receiver or a frame, or when a needed copy cannot be allocated.
  int32_t OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override;
  void OnEncoderEvent(std::shared_ptr<VideoEncoderEventBase> event) override;

  // Key-frame record: a delivered key frame sets the last key-frame time to now and counts.
  void RecordKeyFrame();
  void GetKeyFrameRecord(int64_t* last_key_frame_ms, int64_t* key_frames);
  // Monotonic milliseconds of the runtime, or of the clock set for a test.
  int64_t NowMs() const;
  void SetClockForTesting(std::function<int64_t()> clock) { clock_ = std::move(clock); }

  // Whether a frame of this codec and colour space has its SPS VUI rewritten.
  bool WantsVuiRewrite(int32_t codec_type, uint8_t matrix, int32_t range) const;

  // Rewrites the VUI of every SPS of an Annex B access unit into `out`. False (frame to go on
  // unchanged) without a start code or when any SPS is not rewritten.
  bool RewriteVui(const uint8_t* data, size_t size, const ColorSpace& color_space,
                  rtc::Buffer* out);

  // Turns 00 00 00 01 start codes into 4-byte big-endian lengths in place. False, with the
  // payload untouched, when it does not start with 00 00 00 01. `effective_size` receives the
  // size without an 8-byte trailer.
  bool ConvertToLengthPrefixes(uint8_t* data, size_t size, size_t* effective_size);

  // Size of a payload without its 8-byte trailer: zero in the last four bytes, and before
  // them a little-endian offset of a start code inside the picture.
  static size_t SizeWithoutTrailer(const uint8_t* data, size_t size);

  // Bytes of the parameter sets in front of a length-prefixed key frame (VPS, SPS and PPS for
  // HEVC; SPS and PPS otherwise). 0 when the prefixes run past the payload or nothing would
  // remain of the picture.
  static size_t InfoFrameSize(const uint8_t* data, size_t size, int32_t codec_type);

  int32_t flags() const { return flags_; }
  VideoEncoderCallback* receiver() const { return receiver_; }

 private:
  int32_t Deliver(std::shared_ptr<EncodedVideoFrame> frame);

  int64_t last_key_frame_ms_ = -1;
  int64_t key_frames_ = 0;
  std::mutex mutex_;  // guards the two members above
  VideoEncoderCallback* const receiver_;
  const int32_t flags_;
  const int32_t vui_rewrite_;
  std::function<int64_t()> clock_;
};

class GenericEncoder {
 public:
  // Neither is owned. Registers `callback` with `encoder`.
  GenericEncoder(VideoEncoder* encoder, GenericVideoEncoderCallback* callback);
  ~GenericEncoder();

  GenericEncoder(const GenericEncoder&) = delete;
  GenericEncoder& operator=(const GenericEncoder&) = delete;

  int32_t Release();
  int32_t InitEncode(const VideoEncoderSettings& settings, int32_t mode);
  int32_t Encode(std::shared_ptr<VideoFrame> frame, int32_t frame_type);
  int32_t SetRates(uint32_t bitrate_bps, uint32_t framerate);
  int32_t SetOption(std::shared_ptr<VideoEncoderOptionBase> option);
  int32_t GetOption(std::shared_ptr<VideoEncoderOptionBase> option);

  // Smallest distance between two requested key frames in mode 0.
  static constexpr int32_t kMinKeyFrameDistanceMs = 600;

 private:
  int32_t DecideFrameType(int32_t requested_type);

  VideoEncoder* const encoder_;
  GenericVideoEncoderCallback* const callback_;
  int32_t key_frame_interval_ = 0;  // seconds
  bool periodic_key_frames_ = false;
  int64_t recorded_key_frames_ = 0;  // callback's count when a key frame was last forced
  int32_t mode_ = 0;
};

}  // namespace avbase

#endif  // COMMON_VIDEO_VIDEO_ENCODER_GENERIC_ENCODER_H_
