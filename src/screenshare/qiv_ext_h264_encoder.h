// The extension's H.264 encoder: prepares each screen frame (scaled down, never up, to the
// requested size, cropped to a multiple of the block size around its centre, turned upright
// from the screen orientation, or letterboxed into the requested size), encodes it with the
// platform compression session in real time without reordering, and hands every encoded frame
// in Annex B form to its delegate as a packet with size, time stamp and encode cost. A change
// of the prepared size recreates the session, whose first frame is a key frame. A coded frame
// that is not delivered (an output error, or while not running) makes the next frame a key
// frame, and nothing is delivered before it.
//
// Threads: encodeSampleBuffer and the settings are called under the extension's lock; the
// delegate runs on the session's output thread.
#ifndef SCREENSHARE_QIV_EXT_H264_ENCODER_H_
#define SCREENSHARE_QIV_EXT_H264_ENCODER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/video/pixel_buffer.h"
#include "screenshare/qiv_broadcast_packet.h"

namespace platform {
class CompressionSession;
class SampleBuffer;
}  // namespace platform

class QivExtH264Encoder;

class QivExtH264EncoderDelegate {
 public:
  virtual ~QivExtH264EncoderDelegate() = default;
  virtual void encoder(QivExtH264Encoder* /*encoder*/, const QivBroadcastPacket& /*packet*/) {}
};

// How one source frame is prepared.
struct QivFramePlan {
  int64_t outWidth = 0, outHeight = 0;        // the target size
  double scale = 1.0;                         // applied first
  int64_t scaledWidth = 0, scaledHeight = 0;  // after scaling
  int64_t cropX = 0, cropY = 0;               // the kept window's origin after scaling
  int64_t width = 0, height = 0;              // the kept window
  int32_t orientation = 1;                    // applied last (1: none)
  int64_t finalWidth = 0, finalHeight = 0;    // the encoded size
  bool needsBuffer = false;                   // false: the source is encoded as it is
};

class QivExtH264Encoder {
 public:
  // Settings from the process configuration.
  explicit QivExtH264Encoder(QivExtH264EncoderDelegate* delegate);
  ~QivExtH264Encoder();

  void start() { isRunning = true; }
  void stop();
  void encodeSampleBuffer(const platform::SampleBuffer& sample);
  void requireKeyframe() { isKeyframeRequired = true; }
  void setBitrate(int64_t bps, int64_t fps);
  void setEncoderBitrate(int64_t bps, int64_t fps);
  void setExpectedProfileLevel(const std::string& profile_level);
  void setExpectedForceLancescape(bool force) { forceLandscape = force; }
  void setResolution(int64_t width, int64_t height);
  bool createCompressionSession(uint32_t width, uint32_t height, int64_t fps, int64_t bps);
  void destroyCompressionSession();

  static int32_t preferredOrientation(int32_t orientation);
  static bool isEdgeChangedForPreferredOrientation(int32_t orientation) {
    return orientation == 6 || orientation == 8;
  }
  static QivFramePlan PlanFrame(int64_t source_width, int64_t source_height, int64_t request_width,
                                int64_t request_height, int64_t block_size, int32_t orientation,
                                bool force_landscape);
  // The prepared frame as full-range NV12, or null when the source goes as it is (or the
  // buffer cannot be made).
  static platform::PixelBufferPtr RenderFrame(platform::PixelBuffer* source,
                                              const QivFramePlan& plan, bool force_landscape);

  std::atomic<bool> isRunning{true};
  std::atomic<bool> forceLandscape{false};
  std::atomic<bool> isKeyframeRequired{false};
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  platform::CompressionSession* compressionSession() const { return session_.get(); }
  int64_t SessionsCreatedForTesting() const { return sessions_created_; }

 private:
  static void OutputCallback(void* output_ref, void* frame_ref, int32_t status, uint32_t info_flags,
                             platform::SampleBuffer* sample);

  QivExtH264EncoderDelegate* const delegate_;
  int64_t framerate_;
  int64_t bitrate_;
  int64_t requestWith_;
  int64_t requestHeight_;
  std::string profileLevel_;
  int64_t blockSize_;
  int64_t width_ = 0;
  int64_t height_ = 0;
  int64_t sessions_created_ = 0;
  int64_t last_pts_ms_ = 0;
  // A coded frame was not delivered: outputs wait for a key frame (output thread only).
  std::atomic<bool> output_gap_{false};
  std::unique_ptr<platform::CompressionSession> session_;
};

#endif  // SCREENSHARE_QIV_EXT_H264_ENCODER_H_
