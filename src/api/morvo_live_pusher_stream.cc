// Stream mode of the pusher: the host, not the camera, supplies the pushed picture and sound
// (raw frames and PCM from a Linux host; encoded frames and sample buffers inside the kit), and
// may mix extra streams into any push. Every host block is copied once into a block the engine
// takes over; pixel buffers travel by reference. In a push fed sample buffers, the sample
// repeater (MorvoSampleRepeater) resends the last one while the screen is still, so the push
// keeps its frame rate.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "api/morvo_live_pusher_core.h"
#include "api/morvo_live_pusher_engine_config.h"
#include "api/morvo_live_pusher_log.h"
#include "api/morvo_stream_engine_call.h"
#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_records/media_frame.h"
#include "engine/pusher/native_live_pusher.h"
#include "morvo/morvo_live_push_config.h"
#include "morvo/morvo_live_transcoding_config.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video_compression/sample_buffer.h"
#include "plugins/custom_video_plugin.h"

namespace {

// The public format codes are the engine's own.
static_assert(static_cast<int>(MorvoLivePushVideoFormatI420) ==
              static_cast<int>(avcore::kImageFormatI420));
// Format codes go from the public config into the engine's record and into the plane table lookup
// by plain casts. A code that drifted apart would select another plane layout without any error,
// so the build stops instead.
static_assert(static_cast<int>(MorvoLivePushVideoFormatYV12) ==
              static_cast<int>(avcore::kImageFormatYV12));
static_assert(static_cast<int>(MorvoLivePushVideoFormatNV12) ==
              static_cast<int>(avcore::kImageFormatNV12));
static_assert(static_cast<int>(MorvoLivePushVideoFormatRGBA) ==
              static_cast<int>(avcore::kImageFormatRGBA));
static_assert(static_cast<int>(MorvoLivePushVideoFormatTextureOES) ==
              static_cast<int>(avcore::kImageFormatTextureOES));

// Returned for a missing sample, picture or destination, and for the transcoding call that this
// mode does not serve.
constexpr int32_t kErrMissing = -1;
constexpr int32_t kErrNoMemory = -1;
constexpr int32_t kErrCapacity = -2;
// The one start result for which startStreaming writes no "startPush" report.
constexpr int32_t kErrRealTimeAudioOrVideoOnly = -5;
constexpr int32_t kMixVideoFps = 25;
// The sample format given to the engine when the microphone is registered as a mixed input.
constexpr int32_t kPcm16 = 1;
// The two sample types sendAudioSampleBuffer accepts: application sound becomes the main audio,
// the microphone a mixed input. Blocks of another type are dropped.
constexpr int64_t kAudioTypeApplication = 2;
constexpr int64_t kAudioTypeMicrophone = 3;

// Bytes of a packed raw frame of `format`; 1 for formats without rows (textures).
int64_t PackedFrameBytes(int64_t format, int32_t width, int32_t height) {
  // Looks the format up in the engine's plane table and adds up its planes. Factors are rounded up
  // per plane, so odd sizes keep their last column and row: with factors of 0.5 both ways, a plane
  // of a 5x3 frame counts 3 * 2 = 6 bytes.
  for (const avcore::ImageFormatPlanes& row : avcore::kImageFormatPlaneTable) {
    if (row.format != format) continue;
    int64_t total = 0;
    // The second condition caps the index at four planes whatever the table's count says.
    for (int i = 0; i < row.plane_count && i < 4; ++i) {
      const auto columns = static_cast<int64_t>(std::ceil(row.width_factors[i] * width));
      const auto rows = static_cast<int64_t>(std::ceil(row.height_factors[i] * height));
      // Summed in 64 bits, because width times height of a size given by the host can exceed 32
      // bits.
      total += columns * rows;
    }
    return total;
  }
  // sendVideoData has already refused sizes of 0 and below when it compares, so 1 lets through a
  // texture frame of whatever size the host states.
  return 1;
}

// A malloc'ed copy of the host's block for the engine, or null.
uint8_t* CopyBlock(const void* data, int32_t size) {
  // The size must be positive: a negative one would become a huge size_t here. The callers
  // therefore check it first. The block comes from malloc because its taker releases it with free,
  // as the tap path of CallStreamEngine does.
  auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size)));
  if (copy) std::memcpy(copy, data, static_cast<size_t>(size));
  return copy;
}

// Time stamp in ms; false for an invalid time (its timescale would divide by zero).
bool PtsMs(const platform::SampleBuffer& sample, int64_t* ms) {
  const platform::MediaTime pts = sample.GetPresentationTimeStamp();
  // On false *ms is left as it was, so callers must not use it. The division truncates: a value of
  // 3003 at a timescale of 90000 gives 33 ms.
  if (!pts.IsValid()) return false;
  *ms = pts.value * 1000 / pts.timescale;
  return true;
}

// Bytes per row the converter copies from `plane`: the picture's width in pixels, never more
// than the plane's own row holds (three-plane layouts have narrower chroma rows).
size_t ConvertedRowBytes(const platform::PixelBuffer& image, int plane) {
  // For a 640-pixel-wide picture, a chroma plane of 320 one-byte samples gives 320 bytes, while
  // one of 320 two-byte samples gives 640. Row padding is left out in both cases.
  const size_t own = static_cast<size_t>(image.PlaneWidth(plane)) *
                     static_cast<size_t>(image.BytesPerSample(plane));
  return std::min(static_cast<size_t>(image.Width()), own);
}

}  // namespace

bool MorvoLivePusherCore::isStreamMode() const { return stream_mode_; }

// The common way to the engine for stream input. Without a tap, `engine` runs with the block it
// then owns: `handed_over` if the caller already made one, else a fresh copy of call.data, or null
// for a call without data. The host's own memory is never given away, so the host may reuse it
// after the return.
int32_t MorvoLivePusherCore::CallStreamEngine(MorvoStreamEngineCall& call,
                                              const std::function<int32_t(uint8_t* block)>& engine,
                                              uint8_t* handed_over) {
  if (stream_tap_) {
    // The tap sees call.data as the caller set it, without a copy. It has to copy whatever it
    // wants to keep, because the block may be freed right below.
    const int32_t result = stream_tap_(call);
    // The tap stands for the engine, which takes over what it is given.
    if (call.pixel_buffer) call.pixel_buffer->Release();
    // Null when the caller had no block of its own, which free ignores.
    std::free(handed_over);
    return result;
  }
  uint8_t* block = handed_over;
  // A caller that hands over a block also sets call.data to it. Without the first condition the
  // block would be copied again and the original lost.
  if (!block && call.data) {
    block = CopyBlock(call.data, call.size);
    // The engine is not called in this case. No pixel buffer reference is lost by that, because
    // pixel buffer calls carry no data and never reach this copy.
    if (!block) return kErrNoMemory;
  }
  // Runs before this function returns, which is why the callers' lambdas can capture their locals
  // by reference.
  return engine(block);
}

// ---- construction and teardown ----

bool MorvoLivePusherCore::initWithStreamingConfig(void (*callback)(int,
                                                                   avcore::LivePusherCallbackData&,
                                                                   void*)) {
  // Set before the translation below, so that the record is built from a config that already has
  // this profile. It also overwrites the profile in the pusher's own config.
  config_->audioEncoderProfile = MorvoLivePushAudioEncoderProfileAACLC;
  avcore::LivePusherConfig record = transMorvoLivePushConfigToNativeLivePusherConfig(*config_);
  // The host's formats are written into the record after the translation, so they replace whatever
  // it put there.
  record.videoFormat = static_cast<int32_t>(config_->externVideoFormat);
  record.audioFormat = static_cast<int32_t>(config_->externAudioFormat);
  native_pusher_ = std::make_unique<engine::NativeLivePusher>();
  // The engine gets gate_ as a raw pointer; ownership stays with this object.
  native_pusher_->InitStream(record, callback, gate_.get());
  FinishConstruction();
  return true;
}

void MorvoLivePusherCore::destoryStreaming() {
  stopBGMAsync();
  // The repeater sends through the engine: it stops before the engine goes.
  repeater_.Stop();
  // Stopped first, then forgotten, so that the held sample is not dropped under a repeater that is
  // still sending it.
  repeater_.Forget();
  if (native_pusher_) native_pusher_->DestroyStream();
}

// ---- push start and stop ----

int32_t MorvoLivePusherCore::startStreaming(const std::string& url) {
  // Tells the screen extension how to encode before the engine starts, so the information is out
  // even when the start below fails.
  publishScreenFrameInfo();
  start_push_report_result_ = false;
  // Without an engine the start counts as done: no URL is stored, nothing is reported and the
  // repeater stays off.
  if (!native_pusher_) return 0;
  const int32_t result = native_pusher_->StartPushStream(url.c_str());
  // Stored whatever the start returned, so after a failed start the current URL is the one that
  // was tried.
  SetCurrentUrl(url);
  if (result != kErrRealTimeAudioOrVideoOnly)
    reporter_.Report(kPusherReportAction, {{"value", "startPush"}});
  // Last, and only after a successful start, because the repeater sends into the running stream by
  // itself from then on.
  if (result == 0) repeater_.Start(timer_factory_);
  return result;
}

// The repeater stops before the engine does, so it cannot resend into a stopped stream. Forgetting
// the held sample ends its use with this push.
void MorvoLivePusherCore::stopStreaming() {
  repeater_.Stop();
  if (native_pusher_) native_pusher_->StopPushStream();
  repeater_.Forget();
  // The push stop that called this reports "stopPush" with the totals: a second report here
  // would count every stream-mode stop twice.
}

// ---- host input ----

void MorvoLivePusherCore::ChangeStreamResolution(int32_t width, int32_t height, bool turned) {
  // Sends two calls: first the size to push, then the size of the incoming frames. With the
  // input-size resolution, a 1280x720 frame turned by 90 degrees is pushed as 720x1280 and
  // described as 1280x720. With another resolution both calls carry the configured push size.
  // There is no check of native_pusher_ here, so the caller has to make it.
  MorvoStreamEngineCall call("ChangeResolution");
  if (config_->resolution() == MorvoLivePushResolutionInputSize) {
    call.width = turned ? height : width;
    call.height = turned ? width : height;
  } else {
    const MorvoSize size = config_->getPushResolution();
    call.width = static_cast<int32_t>(size.width);
    call.height = static_cast<int32_t>(size.height);
  }
  CallStreamEngine(call, [&](uint8_t*) {
    native_pusher_->ChangeResolution(call.width, call.height);
    return 0;
  });
  // Host frames that take their size from the stream's record are described at the host's
  // own size, before any turn.
  call.op = "ChangeCustomVideoResolution";
  // In the other case width and height still hold the push size from the first call, and are sent
  // again as they are.
  if (config_->resolution() == MorvoLivePushResolutionInputSize) {
    call.width = width;
    call.height = height;
  }
  CallStreamEngine(call, [&](uint8_t*) {
    native_pusher_->ChangeCustomVideoResolution(call.width, call.height);
    return 0;
  });
}

void MorvoLivePusherCore::sendEncodedVideoDate(const uint8_t* data, int32_t width, int32_t height,
                                               int32_t size, uint64_t pts, uint64_t dts,
                                               int32_t package_type) {
  if (!native_pusher_) return;
  // The copy reads `size` bytes: a size <= 0 would turn into a huge or empty allocation.
  if (!data || size <= 0) {
    LOG_ERROR("sendEncodedVideoDate invalid data, size %d", size);
    return;
  }
  // The tap is shown the data, size, picture size and pts. The dts and the package type reach the
  // engine only through the lambda below.
  MorvoStreamEngineCall call("InputEncodedVideoData");
  call.data = data;
  call.size = size;
  call.width = width;
  call.height = height;
  call.pts = static_cast<int64_t>(pts);
  CallStreamEngine(call, [&](uint8_t* copy) {
    native_pusher_->InputEncodedVideoData(copy, size, call.pts, static_cast<int64_t>(dts),
                                          package_type, width, height);
    return 0;
  });
}

void MorvoLivePusherCore::sendVideoData(const uint8_t* data, int32_t width, int32_t height,
                                        int32_t size, uint64_t pts, int32_t rotation) {
  // A shared lock, so several host threads can send at once, while a thread that wants engine_mu_
  // exclusively waits until they are through and native_pusher_ stays valid meanwhile.
  std::shared_lock<std::shared_mutex> engine_lock(engine_mu_);
  if (!native_pusher_) return;
  // The host's size is all we know of its block: it must hold the packed frame it describes.
  if (!data || width <= 0 || height <= 0 || size <= 0 ||
      size < PackedFrameBytes(config_->externVideoFormat, width, height)) {
    LOG_ERROR("sendVideoData invalid frame %dx%d, size %d", width, height, size);
    return;
  }
  // The stream's size is set again only when the rotation differs from the last one, not for each
  // frame. During screen capture it is left alone, because there the size comes from fitting the
  // screen.
  if (rotation != m_last_video_rotation_ && !screen_group_.active()) {
    m_last_video_rotation_ = rotation;
    // Only a quarter turn swaps the sides; 0 and 180 degrees keep them.
    ChangeStreamResolution(width, height, rotation == 90 || rotation == -90);
  }
  MorvoStreamEngineCall call("InputStreamVideoData");
  call.data = data;
  call.size = size;
  call.width = width;
  call.height = height;
  // The frame is packed, so a row is as long as the picture is wide, and the same width is passed
  // to the engine as the stride.
  call.strides[0] = width;
  call.rotation = rotation;
  call.pts = static_cast<int64_t>(pts);
  CallStreamEngine(call, [&](uint8_t* copy) {
    native_pusher_->InputStreamVideoData(copy, size, call.pts, width, height, width, rotation);
    return 0;
  });
}

void MorvoLivePusherCore::sendPCMData(const uint8_t* data, int32_t size, int32_t sample_rate,
                                      int32_t channel, uint64_t pts) {
  std::shared_lock<std::shared_mutex> engine_lock(engine_mu_);
  if (!native_pusher_) return;
  // Checked before the copy, whose allocation and memcpy take the size as unsigned.
  if (!data || size <= 0) {
    LOG_ERROR("sendPCMData invalid data, size %d", size);
    return;
  }
  MorvoStreamEngineCall call("InputStreamAudioData");
  call.data = data;
  call.size = size;
  call.sample_rate = sample_rate;
  call.channels = channel;
  call.pts = static_cast<int64_t>(pts);
  CallStreamEngine(call, [&](uint8_t* copy) {
    native_pusher_->InputStreamAudioData(copy, size, sample_rate, channel, call.pts);
    return 0;
  });
}

// Sends one sample's picture without copying it. Returns false for a sample that has no picture,
// and nothing is sent then. It takes no lock itself: sendVideoSampleBuffer already holds
// engine_mu_ when it calls this, and a thread must not lock a shared_mutex it already holds.
bool MorvoLivePusherCore::SendSampleToEngine(const platform::SampleBuffer& sample, int64_t pts_ms,
                                             bool track_size) {
  platform::PixelBuffer* image = sample.GetImageBuffer();
  if (!image) return false;
  const int32_t width = image->Width();
  const int32_t height = image->Height();
  const auto stride = static_cast<int32_t>(image->BytesPerRow(0));
  const int64_t orientation = config_->orientation;
  MorvoStreamEngineCall call("InputStreamPixelBuffer");
  call.rotation = orientation == MorvoLivePushOrientationLandscapeLeft    ? -90
                  : orientation == MorvoLivePushOrientationLandscapeRight ? 90
                                                                          : 0;
  if (track_size) {
    // The size goes out ahead of the picture it belongs to, with the sides swapped for both
    // landscape orientations.
    ChangeStreamResolution(width, height,
                           orientation == MorvoLivePushOrientationLandscapeLeft ||
                               orientation == MorvoLivePushOrientationLandscapeRight);
  }
  // The caller's sample keeps its own reference. This extra one is given away with the call, and
  // the tap path of CallStreamEngine releases it in the engine's place.
  call.pixel_buffer = image->Retain();  // the engine's reference
  call.width = width;
  call.height = height;
  call.strides[0] = stride;
  call.strides[1] = stride / 2;
  // Milliseconds become microseconds: 33 ms is sent as 33000.
  call.pts = pts_ms * 1000;
  CallStreamEngine(call, [&](uint8_t*) {
    native_pusher_->InputStreamPixelBuffer(call.pixel_buffer, width, height, call.strides, call.pts,
                                           call.rotation);
    return 0;
  });
  return true;
}

void MorvoLivePusherCore::sendVideoSampleBuffer(
    const std::shared_ptr<platform::SampleBuffer>& sample) {
  std::shared_lock<std::shared_mutex> engine_lock(engine_mu_);
  // A missing engine or sample is passed over in silence; only a bad time stamp is logged.
  if (!native_pusher_ || !sample) return;
  int64_t pts_ms = 0;
  if (!PtsMs(*sample, &pts_ms)) {
    LOG_ERROR("sendVideoSampleBuffer invalid time stamp");
    return;
  }
  // The first buffer of a push sets the pushed size.
  repeater_.Offer(sample, pts_ms);
}

// Sends the sample straight to the engine at the time given by the caller. It bypasses the
// repeater, so the sample is not kept for resending, and it never changes the pushed size.
void MorvoLivePusherCore::sendVideoSampleBuffer(
    const std::shared_ptr<platform::SampleBuffer>& sample, int64_t pts_ms) {
  std::shared_lock<std::shared_mutex> engine_lock(engine_mu_);
  if (!native_pusher_ || !sample) return;
  SendSampleToEngine(*sample, pts_ms, false);
}

// Turns one audio sample into a single block for the engine. Application sound goes in as the main
// audio. Microphone sound goes to a mixed input that is registered on its first block, and whose
// handle is kept in m_mic_audio_handle_ for the later ones.
void MorvoLivePusherCore::sendAudioSampleBuffer(
    const std::shared_ptr<platform::SampleBuffer>& sample, int64_t type) {
  std::shared_lock<std::shared_mutex> engine_lock(engine_mu_);
  const bool microphone = type == kAudioTypeMicrophone;
  if (!native_pusher_ || !sample || (!microphone && type != kAudioTypeApplication)) return;
  const platform::AudioStreamBasicDescription* description =
      sample->GetAudioStreamBasicDescription();
  // Keeps the audio data alive until the segments have been copied at the end of this method.
  std::shared_ptr<platform::BlockBuffer> block_buffer;
  int64_t pts_ms = 0;
  if (!description || sample->GetAudioBufferListWithRetainedBlockBuffer(&block_buffer) != 0 ||
      !block_buffer || !PtsMs(*sample, &pts_ms)) {
    return;
  }
  const size_t total = block_buffer->GetDataLength();
  // The engine call carries the size in 32 bits, so a larger total is dropped and not cut short.
  if (block_buffer->Segments().empty() || total == 0 || total > INT32_MAX) return;
  MorvoStreamEngineCall call(microphone ? "InputMixAudioStreamData" : "InputStreamAudioData");
  call.sample_rate = static_cast<int32_t>(description->mSampleRate);
  call.channels = static_cast<int32_t>(description->mChannelsPerFrame);
  call.pts = pts_ms * 1000;
  // Deferred, because only the microphone path shares the handle; application sound never waits
  // for this lock.
  std::unique_lock<std::mutex> mic_lock(mic_mu_, std::defer_lock);
  if (microphone) {
    // Held until the method returns. Two microphone blocks arriving together can therefore not
    // both find -1 and register two inputs.
    mic_lock.lock();
    if (m_mic_audio_handle_ == -1) {
      // The first block only registers the microphone as a mixed input.
      call.op = "AddMixAudioStream";
      const int32_t handle = CallStreamEngine(call, [&](uint8_t*) {
        return native_pusher_->AddMixAudioStream(kPcm16, call.sample_rate, call.channels);
      });
      // A failed add leaves no input: the next block tries again.
      if (handle >= 0) m_mic_audio_handle_ = handle;
      // The sound of this first block is not sent, whether the registration succeeded or not.
      // Mixing starts with the next block that finds a handle.
      return;
    }
    call.handle = m_mic_audio_handle_;
  }
  // The engine's block: the buffers in turn, byte-swapped when big-endian.
  auto* block = static_cast<uint8_t*>(std::malloc(total));
  if (!block) return;
  size_t at = 0;
  // The segments are laid one after another; `at` is where the next one begins.
  for (const auto& buffer : block_buffer->Segments()) {
    // An empty segment may have a null pointer, which memcpy must not get even for zero bytes.
    if (!buffer.empty()) std::memcpy(block + at, buffer.data(), buffer.size());
    at += buffer.size();
  }
  if (description->mFormatFlags & platform::kLinearPcmFormatFlagIsBigEndian) {
    // Swaps the two bytes of each 16-bit sample, so 12 34 becomes 34 12. The condition i + 1 <
    // total leaves a single last byte as it is.
    for (size_t i = 0; i + 1 < total; i += 2) std::swap(block[i], block[i + 1]);
  }
  call.data = block;
  call.size = static_cast<int32_t>(total);
  // The block is passed as handed_over, so it is not copied a second time. The lambda can ignore
  // its argument because it is this same block.
  CallStreamEngine(
      call,
      [&](uint8_t*) -> int32_t {
        if (microphone) {
          // The pointer is typed as 16-bit samples, but the size stays in bytes.
          return native_pusher_->InputMixAudioStreamData(
              call.handle, reinterpret_cast<int16_t*>(block), call.size, call.pts);
        }
        return native_pusher_->InputStreamAudioData(block, call.size, call.sample_rate,
                                                    call.channels, call.pts);
      },
      block);
}

// ---- host utilities ----

int32_t MorvoLivePusherCore::getVideoSampleBufferSize(const platform::SampleBuffer* sample) const {
  // Adds up whole rows including their padding. For planar pictures convertVideoSampleBuffer
  // copies rows without padding, so it may need less than this. A missing sample or picture gives
  // 0.
  platform::PixelBuffer* image = sample ? sample->GetImageBuffer() : nullptr;
  if (!image) return 0;
  // A failed lock does not end the measurement; it only means there is nothing to unlock
  // afterwards.
  const bool locked = image->Lock(platform::kPixelBufferLockReadWrite) == platform::kPixelBufferOk;
  int64_t total = 0;
  if (image->IsPlanar()) {
    for (int plane = 0; plane < image->PlaneCount(); ++plane) {
      total += static_cast<int64_t>(image->BytesPerRow(plane)) * image->PlaneHeight(plane);
    }
  } else {
    total = static_cast<int64_t>(image->BytesPerRow(0)) * image->Height();
  }
  if (locked) image->Unlock(platform::kPixelBufferLockReadWrite);
  // Summed in 64 bits and capped, so a huge picture gives INT32_MAX and not a negative size.
  return static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
}

// Copies the picture row by row into the host's memory, with the planes one behind the other. The
// first pass only measures, so a destination that is too small gets -2 with nothing written. Other
// results are -1 for a missing picture or destination, the pixel buffer's own code when locking
// fails, and 0 when done.
int32_t MorvoLivePusherCore::convertVideoSampleBuffer(const platform::SampleBuffer* sample,
                                                      uint8_t* destination, size_t capacity) const {
  platform::PixelBuffer* image = sample ? sample->GetImageBuffer() : nullptr;
  if (!image || !destination) return kErrMissing;
  // A picture without planes is handled as a single plane 0, whose rows are copied at their full
  // stride.
  const int planes = image->IsPlanar() ? image->PlaneCount() : 1;
  size_t needed = 0;
  for (int plane = 0; plane < planes; ++plane) {
    const size_t row = image->IsPlanar() ? ConvertedRowBytes(*image, plane) : image->BytesPerRow(0);
    needed += row * static_cast<size_t>(image->PlaneHeight(plane));
  }
  // The destination is the host's memory: never write past what it says it has.
  if (needed > capacity) {
    LOG_ERROR("convertVideoSampleBuffer needs %zu bytes, has %zu", needed, capacity);
    return kErrCapacity;
  }
  // Locked only after the checks above, so their early returns have nothing to unlock.
  const int locked = image->Lock(platform::kPixelBufferLockReadWrite);
  if (locked != platform::kPixelBufferOk) return locked;
  uint8_t* out = destination;
  for (int plane = 0; plane < planes; ++plane) {
    const uint8_t* in = image->BaseAddress(plane);
    const size_t stride = image->BytesPerRow(plane);
    const size_t row = image->IsPlanar() ? ConvertedRowBytes(*image, plane) : stride;
    for (int y = 0; y < image->PlaneHeight(plane); ++y) {
      // The source advances by the stride and the destination by the bytes copied: with rows of
      // 704 bytes for 640 pixels, the 64 bytes of padding are skipped each time.
      std::memcpy(out, in + stride * static_cast<size_t>(y), row);
      out += row;
    }
  }
  image->Unlock(platform::kPixelBufferLockReadWrite);
  return 0;
}

// ---- mixed streams ----

int32_t MorvoLivePusherCore::addMixVideo(int32_t format, int32_t width, int32_t height,
                                         int32_t rotation, float display_x, float display_y,
                                         float display_w, float display_h, bool adjust_height) {
  if (!native_pusher_) return 0;
  avcore::CustomVideoStreamInfo request;
  request.width = width;
  request.height = height;
  // No stride is known when the stream is added; inputMixVideoData passes one with each frame.
  request.stride = 0;
  request.fps = kMixVideoFps;
  request.rotation = rotation;
  request.format = format;
  request.x = display_x;
  request.y = display_y;
  request.w = display_w;
  request.h = display_h;
  request.adjust = adjust_height;
  // The engine's result goes back unchanged, while 0 from the check above means there was no
  // engine to ask.
  return native_pusher_->AddMixVideoStream(request);
}

void MorvoLivePusherCore::changeMixVideoPosition(int32_t video_id, float display_x, float display_y,
                                                 float display_w, float display_h) {
  if (native_pusher_) {
    native_pusher_->MixVideoChangePosition(video_id, display_x, display_y, display_w, display_h);
  }
}

void MorvoLivePusherCore::setMixVideoMirror(int32_t video_id, bool is_mirror) {
  if (native_pusher_) native_pusher_->MixVideoMirror(video_id, is_mirror);
}

void MorvoLivePusherCore::inputMixVideoData(int32_t video_id, int64_t data, int32_t width,
                                            int32_t height, int32_t stride, int32_t size,
                                            int64_t pts, int32_t rotation) {
  std::shared_lock<std::shared_mutex> engine_lock(engine_mu_);
  if (!native_pusher_) return;
  // The host passes the address of its block as an integer, so 0 is the null pointer. The size is
  // checked before CopyBlock, which needs it positive.
  if (data == 0 || size <= 0 || width <= 0 || height <= 0) {
    LOG_ERROR("inputMixVideoData invalid frame %dx%d, size %d", width, height, size);
    return;
  }
  uint8_t* copy = CopyBlock(reinterpret_cast<const void*>(static_cast<intptr_t>(data)), size);
  if (!copy) return;
  // Calls the engine directly and not through CallStreamEngine, so a test tap does not see mixed
  // video. The engine takes over the copy, and the host keeps its own block.
  native_pusher_->InputMixVideoStreamData(video_id, copy, size, pts, width, height, stride,
                                          rotation);
}

void MorvoLivePusherCore::removeMixVideo(int32_t video_id) {
  if (native_pusher_) native_pusher_->RemoveMixVideoStream(video_id);
}

int32_t MorvoLivePusherCore::addMixAudio(int32_t channels, int32_t format, int32_t sample_rate) {
  if (!native_pusher_) return 0;
  // The order differs from this method's own: the engine takes format, sample rate, then channels.
  return native_pusher_->AddMixAudioStream(format, sample_rate, channels);
}

bool MorvoLivePusherCore::inputMixAudioData(int32_t handle, int64_t data, int32_t size,
                                            int64_t pts) {
  std::shared_lock<std::shared_mutex> engine_lock(engine_mu_);
  if (!native_pusher_) return false;
  // False means the block did not reach the engine: there was no engine, no data or no memory for
  // the copy.
  if (data == 0 || size <= 0) {
    LOG_ERROR("inputMixAudioData invalid data, size %d", size);
    return false;
  }
  uint8_t* copy = CopyBlock(reinterpret_cast<const void*>(static_cast<intptr_t>(data)), size);
  if (!copy) return false;
  // The size is in bytes although the pointer is to 16-bit samples. As with mixed video, a test
  // tap does not see this call.
  return native_pusher_->InputMixAudioStreamData(handle, reinterpret_cast<int16_t*>(copy), size,
                                                 pts);
}

void MorvoLivePusherCore::removeMixAudio(int32_t handle) {
  if (native_pusher_) native_pusher_->RemoveMixAudioStream(handle);
}

// The mixed-stream task is interactive mode's.
int32_t MorvoLivePusherCore::setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig&) {
  // Whatever the config says, stream mode refuses it with -1 and leaves the engine untouched.
  return kErrMissing;
}
