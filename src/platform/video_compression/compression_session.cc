#include "platform/video_compression/compression_session.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/video/pixel_buffer_pool.h"
#include "platform/video_compression/codec_frame_fill.h"
#include "platform/system/libav_log.h"
#include "platform/system/thread_identity.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace platform {

const char kCompressionPropertyRealTime[] = "RealTime";
const char kCompressionPropertyProfileLevel[] = "ProfileLevel";
const char kCompressionPropertyAllowFrameReordering[] = "AllowFrameReordering";
const char kCompressionPropertyAverageBitRate[] = "AverageBitRate";
const char kCompressionPropertyExpectedFrameRate[] = "ExpectedFrameRate";
const char kCompressionPropertyDataRateLimits[] = "DataRateLimits";
const char kCompressionPropertyMaxKeyFrameInterval[] = "MaxKeyFrameInterval";
const char kCompressionPropertyMaxKeyFrameIntervalDuration[] = "MaxKeyFrameIntervalDuration";
const char kCompressionPropertyTransferFunction[] = "TransferFunction";
const char kCompressionPropertyYCbCrMatrix[] = "YCbCrMatrix";
const char kCompressionPropertyPixelTransferProperties[] = "PixelTransferProperties";
const char kCompressionPropertyColorPrimaries[] = "ColorPrimaries";
const char kPixelTransferDestinationYCbCrMatrix[] = "DestinationYCbCrMatrix";

const char kProfileLevelH264BaselineAuto[] = "H264_Baseline_AutoLevel";
const char kProfileLevelH264MainAuto[] = "H264_Main_AutoLevel";
const char kProfileLevelH264HighAuto[] = "H264_High_AutoLevel";
const char kProfileLevelHevcMainAuto[] = "HEVC_Main_AutoLevel";
const char kProfileLevelHevcMain10Auto[] = "HEVC_Main10_AutoLevel";
const char kColorItuR709[] = "ITU_R_709_2";
const char kColorItuR2020[] = "ITU_R_2020";
const char kColorItuR601[] = "ITU_R_601_4";

namespace {

// The codec's input layout: NV12 and 8-bit planar for H.264, 10-bit planar for HEVC Main10.
CodecPlaneLayout LayoutOf(int pix_fmt) {
  if (pix_fmt == AV_PIX_FMT_NV12) return CodecPlaneLayout::kNv12;
  if (pix_fmt == AV_PIX_FMT_YUV420P) return CodecPlaneLayout::kI420;
  return CodecPlaneLayout::kI010;
}

CodecPlanes PlanesOf(const AVFrame& frame) {
  CodecPlanes planes;
  for (int i = 0; i < 3; ++i) {
    planes.data[i] = frame.data[i];
    planes.stride[i] = frame.linesize[i];
  }
  return planes;
}

constexpr int32_t kMaxDimension = 8192;
constexpr int64_t kDefaultFrameRate = 30;
constexpr int kDefaultKeyFrameFrames = 250;  // the codec's own default interval
// One encoding thread keeps up with 1280x720 at 30 fps several times over; a second one, for
// larger pictures only, cuts each picture into two slices and wakes twice per picture.
constexpr int64_t kOneThreadMaxPixels = 1280 * 720;
constexpr int kMaxBFrames = 2;
// The H.264 rate buffer holds this much of the rate: short enough that a new rate shows
// within about a second, long enough for a key frame.
constexpr double kRateBufferSeconds = 0.5;
constexpr int32_t kPooledBuffers = 4;

std::mutex g_controls_mutex;
CompressionTestControls g_controls;

CompressionTestControls Controls() {
  std::lock_guard<std::mutex> lock(g_controls_mutex);
  return g_controls;
}

// Consumes one refusal of EncodeFrame; the status to refuse with, or 0.
int32_t TakeEncodeRefusal() {
  std::lock_guard<std::mutex> lock(g_controls_mutex);
  if (g_controls.encode_status == 0 || g_controls.encode_failures == 0) return 0;
  if (g_controls.encode_failures > 0) --g_controls.encode_failures;
  return g_controls.encode_status;
}

int64_t ToMilliseconds(MediaTime time) {
  if (!time.IsValid()) return 0;
  return time.value * 1000 / time.timescale;
}

bool IsParameterSet(bool hevc, uint8_t header) {
  if (hevc) {
    const int type = (header >> 1) & 0x3F;
    return type >= 32 && type <= 34;  // VPS, SPS, PPS
  }
  const int type = header & 0x1F;
  return type == 7 || type == 8;  // SPS, PPS
}

bool IsSlice(bool hevc, uint8_t header) {
  if (hevc) return ((header >> 1) & 0x3F) <= 31;  // VCL unit types
  const int type = header & 0x1F;
  return type >= 1 && type <= 5;  // non-IDR slices, partitions, IDR slices
}

// NAL units of an Annex B buffer, without their start codes.
std::vector<std::pair<const uint8_t*, size_t>> SplitAnnexB(const uint8_t* data, size_t size) {
  std::vector<size_t> starts;  // first byte after each start code
  for (size_t i = 0; i + 3 <= size;) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 3;
    } else {
      ++i;
    }
  }
  std::vector<std::pair<const uint8_t*, size_t>> units;
  for (size_t n = 0; n < starts.size(); ++n) {
    size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : size;
    // Zero bytes before the next start code belong to it (4-byte codes, trailing zeros).
    while (end > starts[n] && data[end - 1] == 0) --end;
    if (end > starts[n]) units.emplace_back(data + starts[n], end - starts[n]);
  }
  return units;
}

std::string FormatNumber(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

AVColorPrimaries PrimariesFor(const std::string& name) {
  if (name == kColorItuR709) return AVCOL_PRI_BT709;
  if (name == kColorItuR2020) return AVCOL_PRI_BT2020;
  return AVCOL_PRI_UNSPECIFIED;
}

AVColorTransferCharacteristic TransferFor(const std::string& name) {
  if (name == kColorItuR709) return AVCOL_TRC_BT709;
  if (name == kColorItuR2020) return AVCOL_TRC_BT2020_10;
  return AVCOL_TRC_UNSPECIFIED;
}

AVColorSpace MatrixFor(const std::string& name) {
  if (name == kColorItuR709) return AVCOL_SPC_BT709;
  if (name == kColorItuR2020) return AVCOL_SPC_BT2020_NCL;
  if (name == kColorItuR601) return AVCOL_SPC_SMPTE170M;
  return AVCOL_SPC_UNSPECIFIED;
}

struct Job {
  PixelBuffer* buffer = nullptr;  // retained; null for a drain request
  int64_t pts_ms = 0;
  bool force_key_frame = false;
  void* frame_ref = nullptr;
};

struct CodecDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

CompressionPropertyValue CompressionPropertyValue::Bool(bool value) {
  CompressionPropertyValue v;
  v.type = Type::kBool;
  v.flag = value;
  return v;
}

CompressionPropertyValue CompressionPropertyValue::Number(int64_t value) {
  CompressionPropertyValue v;
  v.type = Type::kNumber;
  v.number = value;
  return v;
}

CompressionPropertyValue CompressionPropertyValue::Constant(const std::string& value) {
  CompressionPropertyValue v;
  v.type = Type::kConstant;
  v.text = value;
  return v;
}

CompressionPropertyValue CompressionPropertyValue::NumberList(std::vector<double> values) {
  CompressionPropertyValue v;
  v.type = Type::kNumberList;
  v.list = std::move(values);
  return v;
}

CompressionPropertyValue CompressionPropertyValue::Dictionary(
    std::map<std::string, std::string> entries) {
  CompressionPropertyValue v;
  v.type = Type::kDictionary;
  v.dictionary = std::move(entries);
  return v;
}

std::string CompressionPropertyValue::ToString() const {
  switch (type) {
    case Type::kBool:
      return flag ? "true" : "false";
    case Type::kNumber:
      return std::to_string(number);
    case Type::kConstant:
      return text;
    case Type::kNumberList: {
      std::string out = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += FormatNumber(list[i]);
      }
      return out + "]";
    }
    case Type::kDictionary: {
      std::string out = "{";
      for (const auto& entry : dictionary) {
        if (out.size() > 1) out += ", ";
        out += entry.first + "=" + entry.second;
      }
      return out + "}";
    }
  }
  return std::string();
}

void SetCompressionTestControls(const CompressionTestControls& controls) {
  std::lock_guard<std::mutex> lock(g_controls_mutex);
  g_controls = controls;
}

CompressionTestControls GetCompressionTestControls() { return Controls(); }

void ResetCompressionTestControls() { SetCompressionTestControls(CompressionTestControls()); }

bool IsHevcEncodingSupported() {
  if (Controls().hevc_unavailable) return false;
  return avcodec_find_encoder_by_name("libx265") != nullptr;
}

bool IsHardwareDecodeSupported(uint32_t codec_type) {
  if (codec_type == kVideoCodecTypeH264) return avcodec_find_decoder(AV_CODEC_ID_H264) != nullptr;
  if (codec_type != kVideoCodecTypeHevc || Controls().hevc_unavailable) return false;
  return avcodec_find_decoder(AV_CODEC_ID_HEVC) != nullptr;
}

struct CompressionSession::State {
  int32_t width = 0;
  int32_t height = 0;
  uint32_t codec = 0;
  bool hevc = false;
  CompressionOutputCallback callback = nullptr;
  void* output_ref = nullptr;
  std::unique_ptr<PixelBufferPool> pool;
  PixelFormat pool_format = PixelFormat::kNV12FullRange;

  // Guards everything below except the codec, which only the output thread touches.
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable drained;
  std::map<std::string, CompressionPropertyValue> properties;
  bool rates_changed = false;
  bool invalidated = false;
  bool stopping = false;
  int64_t last_pts_ms = 0;
  bool has_last_pts = false;
  std::deque<Job> jobs;
  uint64_t drains_requested = 0;
  uint64_t drains_done = 0;
  int32_t drain_status = 0;
  std::map<int64_t, void*> in_codec;  // frame refs by presentation time, inside the codec
  std::thread thread;
  std::thread::id thread_id;

  // Output thread only.
  // Set when the session is destroyed from its own output callback: the thread cannot join
  // itself, so it is detached and frees the state when it leaves its loop.
  bool delete_on_exit = false;
  std::unique_ptr<AVCodecContext, CodecDeleter> context;
  std::shared_ptr<VideoFormatDescription> format;
  // The codec's input picture and the conversion's scratch, kept from frame to frame: a
  // picture allocated per frame costs page faults and, freed and allocated again between the
  // codec's own allocations, left the heap to grow over a push.
  std::unique_ptr<AVFrame, FrameDeleter> input;
  std::vector<uint8_t> scratch;

  void Run();
  void EncodeJob(const Job& job);
  AVFrame* InputFrame();
  int32_t OpenCodec();
  void ApplyRates();
  bool RatesChanged();
  bool Stopping();
  int32_t Drain();
  void ReceivePackets();
  void Deliver(const AVPacket& packet);
  void Emit(void* frame_ref, int32_t status, uint32_t flags, SampleBuffer* sample) {
    callback(output_ref, frame_ref, status, flags, sample);
  }
  bool Property(const char* key, CompressionPropertyValue* value) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = properties.find(key);
    if (it == properties.end()) return false;
    *value = it->second;
    return true;
  }
};

int32_t CompressionSession::Create(int32_t width, int32_t height, uint32_t codec,
                                   const SourceImageAttributes* attributes,
                                   CompressionOutputCallback callback, void* output_ref,
                                   std::unique_ptr<CompressionSession>* session) {
  if (session == nullptr) return kCompressionErrParameter;
  session->reset();
  const int32_t refused = Controls().create_status;
  if (refused != 0) return refused;
  // 4:2:0 coding needs even sides: an odd size would be accepted here and then fail every
  // frame when the codec opens.
  if (width < 2 || height < 2 || width > kMaxDimension || height > kMaxDimension ||
      width % 2 != 0 || height % 2 != 0 || callback == nullptr) {
    return kCompressionErrParameter;
  }
  if (codec != kVideoCodecTypeH264 && codec != kVideoCodecTypeHevc) {
    return kCompressionErrEncoderNotFound;
  }
  platform::RouteLibavLogs();
  const bool hevc = codec == kVideoCodecTypeHevc;
  if (avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264") == nullptr) {
    return kCompressionErrEncoderNotFound;
  }
  auto state = std::make_unique<State>();
  state->width = width;
  state->height = height;
  state->codec = codec;
  state->hevc = hevc;
  state->callback = callback;
  state->output_ref = output_ref;
  PixelFormat format = PixelFormat::kNV12FullRange;
  if (attributes != nullptr && attributes->has_pixel_format) {
    format = attributes->pixel_format;
    if (format != PixelFormat::kNV12FullRange && format != PixelFormat::kNV12VideoRange) {
      return kCompressionErrParameter;  // the encoder takes bi-planar 4:2:0 only
    }
  }
  state->pool_format = format;
  state->pool = PixelBufferPool::Create(format, width, height, kPooledBuffers);
  if (!state->pool) return kCompressionErrAllocation;
  State* raw = state.get();
  state->thread = std::thread([raw] {
    raw->Run();
    if (raw->delete_on_exit) delete raw;
  });
  state->thread_id = state->thread.get_id();
  // Owned by the caller through the unique_ptr.
  session->reset(new CompressionSession(std::move(state)));
  return kCompressionOk;
}

CompressionSession::CompressionSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

CompressionSession::~CompressionSession() {
  Invalidate();
  // An earlier invalidation from the output callback could not join the thread.
  if (!state_->thread.joinable()) return;
  if (std::this_thread::get_id() == state_->thread_id) {
    state_->delete_on_exit = true;
    state_->thread.detach();
    state_.release();
  } else {
    state_->thread.join();
  }
}

int32_t CompressionSession::Width() const { return state_->width; }
int32_t CompressionSession::Height() const { return state_->height; }
uint32_t CompressionSession::Codec() const { return state_->codec; }

int32_t CompressionSession::SetProperty(const std::string& key,
                                        const CompressionPropertyValue& value) {
  using Type = CompressionPropertyValue::Type;
  const CompressionTestControls controls = Controls();
  if (controls.property_status != 0 &&
      (controls.property_key.empty() || controls.property_key == key)) {
    return controls.property_status;
  }
  struct KeyType {
    const char* key;
    Type type;
  };
  static const KeyType kKeys[] = {
      {kCompressionPropertyRealTime, Type::kBool},
      {kCompressionPropertyProfileLevel, Type::kConstant},
      {kCompressionPropertyAllowFrameReordering, Type::kBool},
      {kCompressionPropertyAverageBitRate, Type::kNumber},
      {kCompressionPropertyExpectedFrameRate, Type::kNumber},
      {kCompressionPropertyDataRateLimits, Type::kNumberList},
      {kCompressionPropertyMaxKeyFrameInterval, Type::kNumber},
      {kCompressionPropertyMaxKeyFrameIntervalDuration, Type::kNumber},
      {kCompressionPropertyTransferFunction, Type::kConstant},
      {kCompressionPropertyYCbCrMatrix, Type::kConstant},
      {kCompressionPropertyPixelTransferProperties, Type::kDictionary},
      {kCompressionPropertyColorPrimaries, Type::kConstant},
  };
  const KeyType* known = nullptr;
  for (const KeyType& k : kKeys) {
    if (key == k.key) known = &k;
  }
  if (known == nullptr) return kCompressionErrPropertyNotSupported;
  if (value.type != known->type) return kCompressionErrParameter;
  if (key == kCompressionPropertyProfileLevel) {
    const bool hevc_level =
        value.text == kProfileLevelHevcMainAuto || value.text == kProfileLevelHevcMain10Auto;
    const bool h264_level = value.text == kProfileLevelH264BaselineAuto ||
                            value.text == kProfileLevelH264MainAuto ||
                            value.text == kProfileLevelH264HighAuto;
    if (state_->hevc ? !hevc_level : !h264_level) return kCompressionErrPropertyNotSupported;
  }
  if (key == kCompressionPropertyDataRateLimits &&
      (value.list.size() < 2 || value.list.size() % 2 != 0 || value.list[1] <= 0)) {
    return kCompressionErrParameter;
  }
  if ((value.type == Type::kNumber && value.number < 0)) return kCompressionErrParameter;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->invalidated) return kCompressionErrInvalidSession;
  state_->properties[key] = value;
  if (key == kCompressionPropertyAverageBitRate || key == kCompressionPropertyDataRateLimits) {
    state_->rates_changed = true;
  }
  return kCompressionOk;
}

bool CompressionSession::GetProperty(const std::string& key,
                                     CompressionPropertyValue* value) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->properties.find(key);
  if (it == state_->properties.end()) return false;
  *value = it->second;
  return true;
}

PixelBufferPool* CompressionSession::GetPixelBufferPool() {
  if (Controls().pool_invalid) return nullptr;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->invalidated ? nullptr : state_->pool.get();
}

int32_t CompressionSession::EncodeFrame(PixelBuffer* buffer, MediaTime pts, MediaTime /*duration*/,
                                        bool force_key_frame, void* frame_ref) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->invalidated) return kCompressionErrInvalidSession;
  }
  const int32_t refused = TakeEncodeRefusal();
  if (refused != 0) return refused;
  if (buffer == nullptr || !pts.IsValid() || buffer->Width() != state_->width ||
      buffer->Height() != state_->height ||
      (buffer->Format() != PixelFormat::kNV12FullRange &&
       buffer->Format() != PixelFormat::kNV12VideoRange &&
       buffer->Format() != PixelFormat::kBGRA)) {
    return kCompressionErrParameter;
  }
  const int64_t pts_ms = ToMilliseconds(pts);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->invalidated) return kCompressionErrInvalidSession;
  // The codec needs strictly increasing times, and outputs are matched to inputs by them.
  if (state_->has_last_pts && pts_ms <= state_->last_pts_ms) return kCompressionErrParameter;
  state_->has_last_pts = true;
  state_->last_pts_ms = pts_ms;
  Job job;
  job.buffer = buffer->Retain();
  job.pts_ms = pts_ms;
  job.force_key_frame = force_key_frame;
  job.frame_ref = frame_ref;
  state_->jobs.push_back(job);
  state_->wake.notify_one();
  return kCompressionOk;
}

int32_t CompressionSession::CompleteFrames() {
  const int32_t refused = Controls().complete_status;
  if (refused != 0) return refused;
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->invalidated) return kCompressionErrInvalidSession;
  if (std::this_thread::get_id() == state_->thread_id) return kCompressionErrParameter;
  const uint64_t ticket = ++state_->drains_requested;
  state_->jobs.push_back(Job());
  state_->wake.notify_one();
  state_->drained.wait(lock, [&] { return state_->drains_done >= ticket || state_->stopping; });
  if (state_->drains_done < ticket) return kCompressionErrInvalidSession;
  return state_->drain_status;
}

void CompressionSession::Invalidate() {
  std::deque<Job> pending;
  std::map<int64_t, void*> in_codec;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->invalidated) return;
    state_->invalidated = true;
    state_->stopping = true;
    state_->wake.notify_all();
    state_->drained.notify_all();
  }
  // Joining from the output thread itself would never return; the callback must not do it.
  if (state_->thread.joinable() && std::this_thread::get_id() != state_->thread_id) {
    state_->thread.join();
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    pending.swap(state_->jobs);
    in_codec.swap(state_->in_codec);
  }
  // From the output callback the codec is still in use up the stack: the thread's loop
  // releases it when it sees the stop.
  if (std::this_thread::get_id() != state_->thread_id) state_->context.reset();
  for (const auto& entry : in_codec)
    state_->Emit(entry.second, 0, kEncodeInfoFrameDropped, nullptr);
  for (Job& job : pending) {
    if (job.buffer == nullptr) continue;
    job.buffer->Release();
    state_->Emit(job.frame_ref, 0, kEncodeInfoFrameDropped, nullptr);
  }
}

void CompressionSession::State::Run() {
  SetCurrentThreadName("compression_out");
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (stopping) {
        context.reset();
        return;
      }
      job = jobs.front();
      jobs.pop_front();
    }
    if (job.buffer == nullptr) {
      const int32_t status = Drain();
      std::lock_guard<std::mutex> lock(mutex);
      drain_status = status;
      ++drains_done;
      drained.notify_all();
      continue;
    }
    EncodeJob(job);
    job.buffer->Release();
  }
}

int32_t CompressionSession::State::OpenCodec() {
  const AVCodec* encoder = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
  if (encoder == nullptr) return kCompressionErrEncoderNotFound;
  std::unique_ptr<AVCodecContext, CodecDeleter> ctx(avcodec_alloc_context3(encoder));
  if (!ctx) return kCompressionErrAllocation;
  CompressionPropertyValue value;
  const int64_t fps = Property(kCompressionPropertyExpectedFrameRate, &value) && value.number > 0
                          ? value.number
                          : kDefaultFrameRate;
  const bool reordering =
      Property(kCompressionPropertyAllowFrameReordering, &value) ? value.flag : true;
  std::string profile = hevc ? kProfileLevelHevcMainAuto : kProfileLevelH264MainAuto;
  if (Property(kCompressionPropertyProfileLevel, &value)) profile = value.text;
  const bool main10 = profile == kProfileLevelHevcMain10Auto;

  ctx->width = width;
  ctx->height = height;
  ctx->time_base = AVRational{1, 1000};
  ctx->framerate = AVRational{static_cast<int>(fps), 1};
  ctx->pix_fmt = hevc ? (main10 ? AV_PIX_FMT_YUV420P10 : AV_PIX_FMT_YUV420P) : AV_PIX_FMT_NV12;
  ctx->color_range =
      pool_format == PixelFormat::kNV12FullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  ctx->thread_count = int64_t{width} * height > kOneThreadMaxPixels ? 2 : 1;
  ctx->max_b_frames = reordering ? kMaxBFrames : 0;
  // The key-frame distance in frames: the nearer of the two limits, else the codec's own.
  constexpr int64_t kMaxKeyFrameFrames = 1 << 20;
  int64_t key_frame_frames = 0;
  if (Property(kCompressionPropertyMaxKeyFrameIntervalDuration, &value) && value.number > 0) {
    key_frame_frames = std::min(value.number, kMaxKeyFrameFrames) * fps;
  }
  if (Property(kCompressionPropertyMaxKeyFrameInterval, &value) && value.number > 0) {
    key_frame_frames =
        key_frame_frames > 0 ? std::min(key_frame_frames, value.number) : value.number;
  }
  ctx->gop_size = key_frame_frames > 0
                      ? static_cast<int>(std::min(key_frame_frames, kMaxKeyFrameFrames))
                      : kDefaultKeyFrameFrames;
  if (Property(kCompressionPropertyColorPrimaries, &value)) {
    ctx->color_primaries = PrimariesFor(value.text);
  }
  if (Property(kCompressionPropertyTransferFunction, &value)) {
    ctx->color_trc = TransferFor(value.text);
  }
  if (Property(kCompressionPropertyYCbCrMatrix, &value)) ctx->colorspace = MatrixFor(value.text);

  // Without reordering the codec looks ahead at nothing, so each frame comes out right after
  // it went in, as from a hardware encoder. Real time changes nothing more here.
  void* priv = ctx->priv_data;
  av_opt_set(priv, "forced-idr", "1", 0);
  // Key frames come at the interval or on request only, as from the platform's encoder: the
  // codec's scene-cut detection would start one every tenth of the interval on busy content.
  av_opt_set_int(priv, "sc_threshold", 0, 0);
  if (hevc) {
    av_opt_set(priv, "preset", "ultrafast", 0);
    if (!reordering) av_opt_set(priv, "tune", "zerolatency", 0);
    av_opt_set(priv, "profile", main10 ? "main10" : "main", 0);
    // The codec writes its own log lines to stderr, past libav's callback.
    av_opt_set(priv, "x265-params", "log-level=none", 0);
  } else {
    av_opt_set(priv, "preset", "veryfast", 0);
    if (!reordering) av_opt_set(priv, "tune", "zerolatency", 0);
    // With reordering a hardware encoder holds back only the pictures its B-frames need; the
    // codec's own look-ahead and frame threads would hold a dozen, and a session rebuilt for a
    // new size or after a pause loses every picture still held.
    if (reordering) {
      av_opt_set(priv, "x264-params", "rc-lookahead=2:sync-lookahead=0:sliced-threads=1", 0);
    }
    const char* name = profile == kProfileLevelH264BaselineAuto ? "baseline"
                       : profile == kProfileLevelH264HighAuto   ? "high"
                                                                : "main";
    av_opt_set(priv, "profile", name, 0);
  }
  context = std::move(ctx);
  {
    std::lock_guard<std::mutex> lock(mutex);
    rates_changed = true;
  }
  ApplyRates();
  if (avcodec_open2(context.get(), encoder, nullptr) < 0) {
    context.reset();
    return kCompressionErrEncoderMalfunction;
  }
  return kCompressionOk;
}

bool CompressionSession::State::Stopping() {
  std::lock_guard<std::mutex> lock(mutex);
  return stopping;
}

bool CompressionSession::State::RatesChanged() {
  std::lock_guard<std::mutex> lock(mutex);
  return rates_changed;
}

void CompressionSession::State::ApplyRates() {
  CompressionPropertyValue bitrate, limits;
  bool have_bitrate, have_limits;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!rates_changed) return;
    rates_changed = false;
    auto b = properties.find(kCompressionPropertyAverageBitRate);
    have_bitrate = b != properties.end();
    if (have_bitrate) bitrate = b->second;
    auto l = properties.find(kCompressionPropertyDataRateLimits);
    have_limits = l != properties.end();
    if (have_limits) limits = l->second;
  }
  if (hevc) {
    if (have_bitrate && bitrate.number > 0) context->bit_rate = bitrate.number;
    if (have_limits) {
      // The first pair (bytes per period) caps the rate; the buffer holds one period.
      const double bits_per_second = limits.list[0] * 8 / limits.list[1];
      context->rc_max_rate = static_cast<int64_t>(bits_per_second);
      context->rc_buffer_size = static_cast<int>(std::min(bits_per_second * limits.list[1], 2e9));
    }
    return;
  }
  // libx264 under libavcodec takes a new average on a running codec only together with a rate
  // buffer whose peak rate is that average (a new average alone, or under a higher peak, is
  // ignored): the average, the peak and the buffer move together. A lower data-rate limit
  // (bytes per period) takes the average's place.
  double rate = have_bitrate && bitrate.number > 0 ? bitrate.number : 0;
  if (have_limits) {
    const double limit = limits.list[0] * 8 / limits.list[1];
    if (rate <= 0 || limit < rate) rate = limit;
  }
  if (rate <= 0) return;
  context->bit_rate = static_cast<int64_t>(rate);
  context->rc_max_rate = static_cast<int64_t>(rate);
  context->rc_buffer_size = static_cast<int>(std::min(rate * kRateBufferSeconds, 2e9));
}

void CompressionSession::State::EncodeJob(const Job& job) {
  if (!context) {
    const int32_t status = OpenCodec();
    if (status != kCompressionOk) {
      Emit(job.frame_ref, status, 0, nullptr);
      return;
    }
  } else if ((hevc || context->rc_max_rate <= 0) && RatesChanged()) {
    // The H.265 codec keeps the rates it was opened with, and so does an H.264 codec opened
    // without a rate buffer: it is drained and opened again at the new ones, and the next
    // frame is a key frame.
    int32_t status = Drain();
    if (status == kCompressionOk) status = OpenCodec();
    if (status != kCompressionOk) {
      Emit(job.frame_ref, status, 0, nullptr);
      return;
    }
  } else {
    // The H.264 codec takes new rates between two frames: a new bitrate costs no key frame,
    // as on the platform's encoder.
    ApplyRates();
  }
  AVFrame* frame = InputFrame();
  if (frame == nullptr || !FillCodecPlanes(job.buffer, width, height, LayoutOf(context->pix_fmt),
                                           PlanesOf(*frame), &scratch)) {
    Emit(job.frame_ref, kCompressionErrAllocation, 0, nullptr);
    return;
  }
  frame->pts = job.pts_ms;
  frame->pict_type = job.force_key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  {
    std::lock_guard<std::mutex> lock(mutex);
    in_codec[job.pts_ms] = job.frame_ref;
  }
  if (avcodec_send_frame(context.get(), frame) < 0) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      in_codec.erase(job.pts_ms);
    }
    Emit(job.frame_ref, kCompressionErrEncoderMalfunction, 0, nullptr);
    return;
  }
  ReceivePackets();
}

// The input picture for the next frame, in the open codec's format. The codec takes a
// reference to what it is sent; once it has let go (it copies the picture in), the same
// planes are written again, else they are replaced.
AVFrame* CompressionSession::State::InputFrame() {
  if (input &&
      (input->format != context->pix_fmt || input->width != width || input->height != height)) {
    input.reset();
  }
  if (!input) {
    input.reset(av_frame_alloc());
    if (!input) return nullptr;
    input->format = context->pix_fmt;
    input->width = width;
    input->height = height;
    if (av_frame_get_buffer(input.get(), 0) < 0) {
      input.reset();
      return nullptr;
    }
  }
  if (av_frame_make_writable(input.get()) < 0) return nullptr;
  return input.get();
}

void CompressionSession::State::ReceivePackets() {
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  if (!packet) return;
  while (!Stopping() && avcodec_receive_packet(context.get(), packet.get()) == 0) {
    Deliver(*packet);
    av_packet_unref(packet.get());
  }
}

int32_t CompressionSession::State::Drain() {
  if (!context) return kCompressionOk;
  int32_t status = kCompressionOk;
  if (avcodec_send_frame(context.get(), nullptr) < 0) status = kCompressionErrEncoderMalfunction;
  ReceivePackets();
  // A drained codec takes no more frames: the next frame opens a fresh one.
  context.reset();
  std::map<int64_t, void*> lost;
  {
    std::lock_guard<std::mutex> lock(mutex);
    lost.swap(in_codec);
  }
  for (const auto& entry : lost) Emit(entry.second, 0, kEncodeInfoFrameDropped, nullptr);
  return status;
}

void CompressionSession::State::Deliver(const AVPacket& packet) {
  void* frame_ref = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = in_codec.find(packet.pts);
    if (it != in_codec.end()) {
      frame_ref = it->second;
      in_codec.erase(it);
    }
  }
  const CompressionTestControls controls = Controls();
  if (controls.output_status != 0) {
    Emit(frame_ref, controls.output_status, 0, nullptr);
    return;
  }
  if (controls.output_dropped) {
    Emit(frame_ref, 0, kEncodeInfoFrameDropped, nullptr);
    return;
  }
  std::vector<std::vector<uint8_t>> parameter_sets;
  std::vector<std::vector<uint8_t>> slices;
  for (const auto& unit : SplitAnnexB(packet.data, static_cast<size_t>(packet.size))) {
    std::vector<uint8_t> bytes(unit.first, unit.first + unit.second);
    if (IsParameterSet(hevc, unit.first[0])) {
      parameter_sets.push_back(std::move(bytes));
    } else if (IsSlice(hevc, unit.first[0])) {
      slices.push_back(std::move(bytes));
    }
    // Anything else (the software codec's SEI naming itself and its options, delimiters) is
    // not what the platform encoder emits: dropped.
  }
  if (!parameter_sets.empty()) {
    format =
        std::make_shared<VideoFormatDescription>(codec, width, height, std::move(parameter_sets));
  }
  if (!format || slices.empty()) {
    Emit(frame_ref, kCompressionErrEncoderMalfunction, 0, nullptr);
    return;
  }
  SampleBuffer sample(format, MakeLengthPrefixedBlock(slices), MakeMediaTime(packet.pts, 1000),
                      MakeMediaTime(packet.dts, 1000));
  sample.SetAttachments((packet.flags & AV_PKT_FLAG_KEY) == 0);
  Emit(frame_ref, 0, 0, &sample);
}

}  // namespace platform
