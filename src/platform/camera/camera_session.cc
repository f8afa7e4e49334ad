/*
 * Simulates a camera capture session: a producer thread makes NV12 frames at the device's frame
 * rate and passes them to the video output's handler. The picture comes from a test painter if one
 * is set, else from a Y4M file named in the environment, else from a moving pattern. mutex_ guards
 * settings, handlers and observers, frame_mutex_ the buffer pool and the reading of the file, and
 * producer_mutex_ the producer's stop flag. Handlers and observers are copied under mutex_ and
 * called after its release, so they can call the session's getters and setters.
 */
#include "platform/camera/camera_session.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "libyuv/planar_functions.h"
#include "platform/camera/camera_device.h"
#include "platform/camera/y4m_reader.h"
#include "platform/system/owner_check.h"
#include "platform/system/platform_log.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/pixel_buffer_pool.h"

namespace platform {
namespace {

constexpr char kLogFile[] = "camera_session";
constexpr char kLogTag[] = "CameraSession";
// Frames in flight at once before the pool makes more (capture queue, render, encoder).
constexpr int32_t kPooledFrames = 4;
// Read once, in StartRunning: setting it does not stop a producer that already runs.
std::atomic<bool> g_manual_frames{false};
// Guards the function that TestPainter returns, which is shared by the sessions of the process.
std::mutex g_painter_mutex;
CameraSession::Painter& TestPainter() {
  static CameraSession::Painter painter;
  return painter;
}

CameraSessionNotification Notification(CameraSessionEvent event) {
  CameraSessionNotification notification;
  notification.event = event;
  return notification;
}

// The frame number in binary: 16 blocks of 8x8 pixels along the top, bright for a set bit.
void DrawFrameNumber(uint8_t* y, size_t stride, int width, int height, int64_t number) {
  for (int bit = 0; bit < 16; ++bit) {
    // Block 0 holds bit 15 and block 15 holds bit 0. Frame 5 lights blocks 13 and 15, at columns
    // 104 to 111 and 120 to 127. The number starts over after 65535, and blocks beyond a small
    // frame's edge are cut off.
    const uint8_t value = (number >> (15 - bit)) & 1 ? 235 : 16;
    for (int row = 0; row < 8 && row < height; ++row) {
      for (int col = bit * 8; col < bit * 8 + 8 && col < width; ++col) {
        y[row * stride + col] = value;
      }
    }
  }
}

// The caller must have locked the buffer for writing. Rows are addressed by the plane's stride,
// which may be larger than the width.
void DrawPattern(PixelBuffer* buffer, int64_t number) {
  const int w = buffer->Width();
  const int h = buffer->Height();
  uint8_t* y = buffer->BaseAddress(0);
  const size_t ys = buffer->BytesPerRow(0);
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w; ++col) {
      // A diagonal ramp that wraps at 256. Each frame adds 4, so the luma repeats after 64 frames.
      y[row * ys + col] = static_cast<uint8_t>(col + row + 4 * number);
    }
  }
  uint8_t* uv = buffer->BaseAddress(1);
  const size_t uvs = buffer->BytesPerRow(1);
  // Chroma is halved with rounding up, so an odd size keeps its last column and row: a width of 5
  // has 3 pairs. The two chroma bytes of a pair lie side by side.
  for (int row = 0; row < (h + 1) / 2; ++row) {
    for (int col = 0; col < (w + 1) / 2; ++col) {
      uv[row * uvs + 2 * col] = static_cast<uint8_t>(64 + col + 2 * number);
      uv[row * uvs + 2 * col + 1] = static_cast<uint8_t>(192 - row);
    }
  }
  // Drawn last, since the ramp would overwrite the blocks.
  DrawFrameNumber(y, ys, w, h, number);
}

// The file's next frame, read into a buffer of the file's size (luma in place, no copy).
bool DrawFileFrame(PixelBuffer* buffer, Y4mReader* reader, std::vector<uint8_t>* chroma) {
  return reader->ReadFrameNv12(buffer->BaseAddress(0), static_cast<int>(buffer->BytesPerRow(0)),
                               buffer->BaseAddress(1), static_cast<int>(buffer->BytesPerRow(1)),
                               chroma);
}

// Both planes of `from` into `to`, a buffer of the same size and format.
void CopyFrame(PixelBuffer* from, PixelBuffer* to) {
  // Only the source is locked here; MakeFrame already holds `to` locked for writing.
  from->Lock(kPixelBufferLockReadOnly);
  for (int plane = 0; plane < 2; ++plane) {
    // CopyPlane counts its width in bytes, hence samples times bytes per sample. The strides of
    // the two buffers may differ.
    libyuv::CopyPlane(from->BaseAddress(plane), static_cast<int>(from->BytesPerRow(plane)),
                      to->BaseAddress(plane), static_cast<int>(to->BytesPerRow(plane)),
                      from->PlaneWidth(plane) * from->BytesPerSample(plane),
                      from->PlaneHeight(plane));
  }
  from->Unlock(kPixelBufferLockReadOnly);
}

// The pointer leads into the static list of SessionPresets, so it stays valid after the call. Null
// means an unknown name.
const SessionPresetSize* FindPreset(const std::string& name) {
  for (const SessionPresetSize& p : SessionPresets()) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

}  // namespace

const std::vector<SessionPresetSize>& SessionPresets() {
  static const std::vector<SessionPresetSize> presets = {{kSessionPreset1280x720, 1280, 720},
                                                         {kSessionPreset640x480, 640, 480},
                                                         {kSessionPreset352x288, 352, 288}};
  return presets;
}

// An unset or empty variable means no file. The path is kept even if no reader results, so that
// MakeFrame can name it in its error report.
CameraSession::CameraSession() {
  if (const char* path = std::getenv("MORVO_CAMERA_FILE")) {
    if (*path) {
      file_path_ = path;
      file_ = Y4mReader::Open(path, &file_problem_);
    }
  }
}

// The producer thread uses this object, so it has to be joined before the members go.
CameraSession::~CameraSession() { StopProducer(); }

bool CameraSession::CanAddInput(const std::shared_ptr<CameraDevice>& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  return device && !input_;
}

// A session has one input at a time; a second is refused until RemoveInput. The test is repeated
// here under the lock, since an answer from CanAddInput may be out of date by now.
bool CameraSession::AddInput(const std::shared_ptr<CameraDevice>& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!device || input_) return false;
  input_ = device;
  return true;
}

// The producer goes on running without an input; MakeFrame then returns null and nothing is
// delivered.
void CameraSession::RemoveInput() {
  std::lock_guard<std::mutex> lock(mutex_);
  input_.reset();
}

std::shared_ptr<CameraDevice> CameraSession::Input() {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_;
}

// One video output per session. Its handler can be exchanged later through SetSampleHandler, which
// takes effect from the next frame.
bool CameraSession::AddVideoOutput(SampleHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (has_video_output_) return false;
  has_video_output_ = true;
  sample_handler_ = std::move(handler);
  return true;
}

bool CameraSession::HasVideoOutput() {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_video_output_;
}

void CameraSession::SetSampleHandler(SampleHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  sample_handler_ = std::move(handler);
}

bool CameraSession::Mirrored() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mirrored_;
}

void CameraSession::SetMirrored(bool mirrored) {
  std::lock_guard<std::mutex> lock(mutex_);
  mirrored_ = mirrored;
}

int32_t CameraSession::VideoOrientation() {
  std::lock_guard<std::mutex> lock(mutex_);
  return orientation_;
}

// Takes effect with the next frame, where MakeFrame may swap width and height and replace its
// pool.
void CameraSession::SetVideoOrientation(int32_t orientation) {
  std::lock_guard<std::mutex> lock(mutex_);
  orientation_ = orientation;
}

bool CameraSession::AddMetadataOutput(MetadataHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (has_metadata_output_) return false;
  has_metadata_output_ = true;
  metadata_handler_ = std::move(handler);
  return true;
}

bool CameraSession::HasMetadataOutput() {
  std::lock_guard<std::mutex> lock(mutex_);
  return has_metadata_output_;
}

bool CameraSession::OffersFaceMetadata() { return HasMetadataOutput(); }

bool CameraSession::FaceMetadataEnabled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return faces_enabled_;
}

void CameraSession::SetFaceMetadataEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Needs the metadata output first: enabling without one leaves this false, and adding the output
  // later does not turn it on.
  faces_enabled_ = enabled && has_metadata_output_;
}

// Calls nest, and only the outermost pair matters. After two begins, a new preset is not in force
// at the first commit but at the second. Copying preset_ here keeps a commit without any change
// from altering it.
void CameraSession::BeginConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (configuring_++ == 0) pending_preset_ = preset_;
}

void CameraSession::CommitConfiguration() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A commit without a begin is ignored, so the count cannot go below zero.
  if (configuring_ == 0) return;
  if (--configuring_ == 0) preset_ = pending_preset_;
}

bool CameraSession::CanSetSessionPreset(const std::string& preset) {
  return FindPreset(preset) != nullptr;
}

// An unknown name is refused before anything changes. Inside a configuration the preset is only
// pending, and SessionPreset goes on returning the old one until the last commit.
bool CameraSession::SetSessionPreset(const std::string& preset) {
  if (!FindPreset(preset)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  (configuring_ > 0 ? pending_preset_ : preset_) = preset;
  return true;
}

std::string CameraSession::SessionPreset() {
  std::lock_guard<std::mutex> lock(mutex_);
  return preset_;
}

void CameraSession::StartRunning() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    // Set before the thread starts, because ProduceFrameForTesting makes no frame while this is
    // false.
    running_ = true;
  }
  // Observers hear that the session runs before anything its frames report.
  Notify(Notification(CameraSessionEvent::kDidStartRunning));
  if (!g_manual_frames.load()) {
    std::lock_guard<std::mutex> lock(producer_mutex_);
    // Still true after an earlier stop; left so, the new loop would end after its first frame.
    // Assigning to a thread that is still joinable would terminate the process, which is why the
    // paths that clear running_ go on to StopProducer.
    stop_producer_ = false;
    producer_ = std::thread([this] { ProducerLoop(); });
  }
}

void CameraSession::StopRunning() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
  }
  // Joined before observers are told, so the producer delivers no frame after the notification.
  StopProducer();
  Notify(Notification(CameraSessionEvent::kDidStopRunning));
}

bool CameraSession::IsRunning() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

// The flag is set under the mutex that the loop waits with, so the wake-up cannot fall between its
// test and its sleep. The join happens without that mutex, because the loop has to take it again
// to leave the wait. With manual frames there is no thread and nothing to join.
void CameraSession::StopProducer() {
  {
    std::lock_guard<std::mutex> lock(producer_mutex_);
    stop_producer_ = true;
  }
  producer_cv_.notify_all();
  // A stop from the video output handler would join the producer from itself.
  PLATFORM_DCHECK_OFF(producer_);
  if (producer_.joinable()) producer_.join();
}

int64_t CameraSession::AddObserver(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t id = next_observer_++;
  observers_[id] = std::move(observer);
  return id;
}

void CameraSession::RemoveObserver(int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(id);
}

void CameraSession::RemoveAllObservers() {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.clear();
}

// Must be called without mutex_, which is taken here to copy the observers. One removed after the
// copy can still hear this notification.
void CameraSession::Notify(const CameraSessionNotification& notification) {
  std::vector<Observer> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : observers_) observers.push_back(entry.second);
  }
  for (auto& observer : observers) observer(notification);
}

// Returns a buffer whose reference the caller must release, or null without an input, a size or a
// buffer. Fills `file_problem` at most once in the session's life, when a named file cannot be
// played.
PixelBuffer* CameraSession::MakeFrame(std::string* file_problem) {
  std::shared_ptr<CameraDevice> device;
  int32_t orientation;
  int64_t number;
  std::string preset;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device = input_;
    orientation = orientation_;
    // Taken before the checks below, so a call that ends without a buffer uses up a number too.
    number = frame_number_++;
    preset = preset_;
  }
  if (!device) return nullptr;
  int format_width;
  int format_height;
  // The device's active format decides the size; the preset counts only for a device without
  // formats.
  if (device->HasActiveFormat()) {
    const CameraFormat format = device->ActiveFormat();
    format_width = format.width;
    format_height = format.height;
  } else if (const SessionPresetSize* size = FindPreset(preset)) {
    format_width = size->width;
    format_height = size->height;
  } else {
    return nullptr;
  }
  // Formats are given in landscape, so the two upright orientations swap the sides: 1280x720
  // becomes 720 wide and 1280 high.
  const bool upright = orientation == 1 || orientation == 2;
  Painter painter;
  {
    std::lock_guard<std::mutex> lock(g_painter_mutex);
    painter = TestPainter();
  }
  // A file is delivered at its own size: scaling it to the camera's would only make the
  // render scale it once more.
  const bool from_file = file_ && !painter;
  // Differs from from_file when the file could not be opened: there is no reader then, but the
  // problem still has to be reported.
  const bool named_file = !file_path_.empty() && !painter;
  const int width = from_file ? file_->width() : upright ? format_height : format_width;
  const int height = from_file ? file_->height() : upright ? format_width : format_height;
  std::lock_guard<std::mutex> lock(frame_mutex_);
  PixelBufferPtr buffer;
  // Two rounds are enough: the first may find a pool of the old size and drop it, and the second
  // makes one of the right size. If that fails as well, there is no frame.
  for (int attempt = 0; attempt < 2 && !buffer; ++attempt) {
    if (!pool_) {
      pool_ = PixelBufferPool::Create(PixelFormat::kNV12FullRange, width, height, kPooledFrames);
      if (!pool_) return nullptr;
    }
    // A pool of another size is replaced (a new preset or orientation).
    if (pool_->CreatePixelBuffer(0, &buffer) != kPixelBufferOk || buffer->Width() != width ||
        buffer->Height() != height) {
      buffer.reset();
      pool_.reset();
    }
  }
  if (!buffer) return nullptr;
  buffer->Lock(kPixelBufferLockReadWrite);
  if (painter) {
    painter(buffer.get());
  } else if (from_file) {
    DrawFromFile(buffer.get(), number);
  } else {
    DrawPattern(buffer.get(), number);
  }
  buffer->Unlock(kPixelBufferLockReadWrite);
  // Tested after drawing, because DrawFromFile may only now have found that the file has no frame.
  if (named_file && !file_problem_.empty() && !file_problem_told_) {
    file_problem_told_ = true;
    *file_problem = "camera file " + file_path_ + " cannot be read (" + file_problem_ +
                    "): the test pattern plays instead";
    LogFormat(LogLevel::kError, kLogFile, __LINE__, kLogTag, "%s", file_problem->c_str());
  }
  return buffer.release();
}

// Tries the file's next frame, then the held last frame of a pipe, then the pattern. MakeFrame
// calls this with frame_mutex_ held and the buffer locked for writing.
void CameraSession::DrawFromFile(PixelBuffer* buffer, int64_t number) {
  if (DrawFileFrame(buffer, file_.get(), &file_chroma_)) {
    ++file_frames_;
    // A pipe cannot start again: its last frame is kept to stand in after its end.
    if (!file_->seekable()) held_frame_.reset(buffer->Retain());
    return;
  }
  if (held_frame_) {
    if (!file_end_told_) {
      file_end_told_ = true;
      LogFormat(LogLevel::kWarning, kLogFile, __LINE__, kLogTag,
                "camera file %s ended after %lld frames: its last frame is held",
                file_path_.c_str(), static_cast<long long>(file_frames_));
    }
    // Copied, so that each delivery has a buffer of its own. Sizes match, since both buffers were
    // made at the file's size.
    CopyFrame(held_frame_.get(), buffer);
    return;
  }
  // Keeps the first reason found. Setting it makes MakeFrame report the problem with this same
  // frame.
  if (file_problem_.empty()) {
    file_problem_ = file_->ended() ? "it ended before its first frame" : "no frame can be read";
  }
  DrawPattern(buffer, number);
}

// Makes and delivers one frame on the calling thread. The producer loop uses it for each of its
// frames, and with manual frames a test calls it directly. False means the session is not running
// or no buffer was made.
bool CameraSession::ProduceFrameForTesting() {
  SampleHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return false;
    handler = sample_handler_;
  }
  std::string file_problem;
  PixelBuffer* buffer = MakeFrame(&file_problem);
  if (!file_problem.empty()) {
    CameraSessionNotification notification = Notification(CameraSessionEvent::kRuntimeError);
    notification.has_error = true;
    notification.error_code = kCameraErrorFileUnreadable;
    notification.error_description = file_problem;
    // Observers learn of the unreadable file before the handler gets the pattern that replaces it.
    Notify(notification);
  }
  if (!buffer) return false;
  if (handler) handler(buffer);
  // Gives up the reference from MakeFrame; a handler that keeps the buffer longer needs one of its
  // own.
  buffer->Release();
  return true;
}

// Counting from the last start keeps a steady grid, so time spent on a frame does not add up:
// start 1000000 with duration 33333 gives 1033333. A pipe counts from delivery, so a long read is
// not followed by a burst to catch up: delivery at 1050000 gives 1066666.
int64_t NextFrameStartUs(int64_t last_start_us, int64_t delivered_us, int64_t duration_us,
                         bool pipe_playing) {
  return pipe_playing ? delivered_us + duration_us / 2 : last_start_us + duration_us;
}

// True while frames come from a pipe that has not ended. A test painter takes the file's place, so
// the file's state does not matter then. The two mutexes are taken one after the other, never
// together.
bool CameraSession::PipePlaying() {
  {
    std::lock_guard<std::mutex> lock(g_painter_mutex);
    if (TestPainter()) return false;
  }
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return file_ && !file_->seekable() && !file_->ended();
}

void CameraSession::ProducerLoop() {
  using Clock = std::chrono::steady_clock;
  const auto micros = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  };
  auto next = Clock::now();
  for (;;) {
    ProduceFrameForTesting();
    const int64_t delivered_us = micros(Clock::now());
    std::shared_ptr<CameraDevice> device = Input();
    // Read again for each frame, so a changed rate applies from the next one. Without a device, or
    // with a duration of 0, the pace is about 30 fps.
    const int64_t duration_us = device ? device->ActiveMinFrameDurationUs() : 33333;
    const int64_t next_us = NextFrameStartUs(micros(next), delivered_us,
                                             duration_us > 0 ? duration_us : 33333, PipePlaying());
    next += std::chrono::microseconds(next_us - micros(next));
    std::unique_lock<std::mutex> lock(producer_mutex_);
    // Returns true as soon as a stop is asked for, also if that happened during the frame. If
    // `next` has already passed, it does not sleep and the next frame follows at once.
    if (producer_cv_.wait_until(lock, next, [this] { return stop_producer_; })) return;
  }
}

void CameraSession::SetManualFramesForTesting(bool manual) { g_manual_frames.store(manual); }

void CameraSession::SetPainterForTesting(Painter painter) {
  std::lock_guard<std::mutex> lock(g_painter_mutex);
  TestPainter() = std::move(painter);
}

void CameraSession::InjectRuntimeError(bool has_error, int32_t code,
                                       const std::string& description) {
  CameraSessionNotification notification = Notification(CameraSessionEvent::kRuntimeError);
  notification.has_error = has_error;
  notification.error_code = code;
  notification.error_description = description;
  Notify(notification);
}

// Observers hear of the interruption while the session still counts as running. It returns after
// the producer is joined, and no stop notification is sent.
void CameraSession::InjectInterruption(int32_t reason) {
  CameraSessionNotification notification = Notification(CameraSessionEvent::kInterrupted);
  notification.reason = reason;
  Notify(notification);
  // An interrupted session stops running.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  StopProducer();
}

// Only notifies: running_ stays false until StartRunning is called.
void CameraSession::EndInterruption() {
  Notify(Notification(CameraSessionEvent::kInterruptionEnded));
}

// Calls the handler on the caller's thread; without a metadata output the faces are dropped.
void CameraSession::InjectFaces(const std::vector<CameraFace>& faces) {
  MetadataHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!has_metadata_output_) return;
    handler = metadata_handler_;
  }
  if (handler) handler(faces);
}

int64_t CameraSession::FramesProduced() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_number_;
}

}  // namespace platform
