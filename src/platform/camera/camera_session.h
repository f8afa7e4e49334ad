// Stand-in for the platform's capture session: one camera input, a video data output with
// one connection (mirroring, video orientation), a face metadata output and session
// notifications. While running, a producer thread ticks at the input's active frame duration
// on a steady clock and hands NV12 full-range pixel buffers (rows padded to 64 bytes) to the
// video output's handler on that thread: a moving test pattern with the frame number drawn
// into it, or the frames of the Y4M file named by MORVO_CAMERA_FILE. A regular file plays in a
// loop; a pipe plays once, at its writer's pace (each frame handed over as it arrives), and
// after its end its last frame is held. A named file that cannot
// be read at all is reported once (an error line in the kit's log and a runtime-error
// notification, kCameraErrorFileUnreadable) and the test pattern plays. Orientations 1 and 2
// deliver the format upright (height x width). An input without an active format produces the
// session preset's size instead (nothing without a preset).
//
// Test controls: manual frames (no producer thread; ProduceFrameForTesting delivers one),
// runtime errors, interruptions and their end, face metadata batches.
#ifndef PLATFORM_CAMERA_CAMERA_SESSION_H_
#define PLATFORM_CAMERA_CAMERA_SESSION_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/video/pixel_buffer.h"

namespace platform {

class CameraDevice;
class PixelBufferPool;
class Y4mReader;

struct CameraFace {
  int64_t face_id;
  double mid_x;  // centre, in device point-of-interest coordinates
  double mid_y;
};

enum class CameraSessionEvent {
  kDidStartRunning,
  kDidStopRunning,
  kRuntimeError,
  kInterrupted,
  kInterruptionEnded,
};

struct CameraSessionNotification {
  CameraSessionEvent event;
  bool has_error = false;
  int32_t error_code = 0;
  std::string error_description;
  int32_t reason = 0;
};

// Media services were reset.
constexpr int32_t kCameraErrorMediaServicesReset = -11819;
// The file named by MORVO_CAMERA_FILE cannot be read.
constexpr int32_t kCameraErrorFileUnreadable = -11800;

// The session presets offered, named by their landscape size.
constexpr char kSessionPreset1280x720[] = "1280x720";
constexpr char kSessionPreset640x480[] = "640x480";
constexpr char kSessionPreset352x288[] = "352x288";
struct SessionPresetSize {
  const char* name;
  int32_t width;
  int32_t height;
};
const std::vector<SessionPresetSize>& SessionPresets();

// When the producer starts on the next frame, in microseconds on the steady clock: one frame
// duration after it started on the last one, as a camera's sensor ticks. A pipe still playing
// sets its own pace, as a camera's sensor would: its next frame is read half a duration after
// the last one was handed over, so a frame is handed over as it arrives instead of waiting in
// the pipe for a tick, and frames the pipe holds already (a writer that started before the
// session) play at no more than twice the rate until it has caught up.
int64_t NextFrameStartUs(int64_t last_start_us, int64_t delivered_us, int64_t duration_us,
                         bool pipe_playing);

class CameraSession {
 public:
  using SampleHandler = std::function<void(PixelBuffer* buffer)>;  // valid during the call
  using MetadataHandler = std::function<void(const std::vector<CameraFace>& faces)>;
  using Observer = std::function<void(const CameraSessionNotification&)>;

  CameraSession();
  ~CameraSession();

  CameraSession(const CameraSession&) = delete;
  CameraSession& operator=(const CameraSession&) = delete;

  bool CanAddInput(const std::shared_ptr<CameraDevice>& device);
  bool AddInput(const std::shared_ptr<CameraDevice>& device);
  void RemoveInput();
  std::shared_ptr<CameraDevice> Input();

  bool AddVideoOutput(SampleHandler handler);
  bool HasVideoOutput();
  void SetSampleHandler(SampleHandler handler);  // null detaches the delegate
  bool MirroringSupported() const { return true; }
  bool Mirrored();
  void SetMirrored(bool mirrored);
  bool VideoOrientationSupported() const { return true; }
  int32_t VideoOrientation();
  void SetVideoOrientation(int32_t orientation);

  bool AddMetadataOutput(MetadataHandler handler);
  bool HasMetadataOutput();
  // The metadata output offers faces once it is added.
  bool OffersFaceMetadata();
  bool FaceMetadataEnabled();
  void SetFaceMetadataEnabled(bool enabled);

  // Preset changes made between Begin and Commit take effect at the outermost Commit; outside
  // a transaction at once. Unknown presets are refused.
  void BeginConfiguration();
  void CommitConfiguration();
  bool CanSetSessionPreset(const std::string& preset);
  bool SetSessionPreset(const std::string& preset);
  std::string SessionPreset();  // empty until one is set

  void StartRunning();
  void StopRunning();
  bool IsRunning();

  int64_t AddObserver(Observer observer);
  void RemoveObserver(int64_t id);
  void RemoveAllObservers();

  // Test controls.
  static void SetManualFramesForTesting(bool manual);
  // While set, every session's frames are drawn by `painter` (NV12, locked for writing) on the
  // producing thread, just before they are handed on; null restores the pattern or file.
  using Painter = std::function<void(PixelBuffer* buffer)>;
  static void SetPainterForTesting(Painter painter);
  // Produces and delivers one frame now (only while running).
  bool ProduceFrameForTesting();
  void InjectRuntimeError(bool has_error, int32_t code, const std::string& description);
  void InjectInterruption(int32_t reason);
  void EndInterruption();
  void InjectFaces(const std::vector<CameraFace>& faces);
  int64_t FramesProduced();

 private:
  void Notify(const CameraSessionNotification& notification);
  void ProducerLoop();
  // A pipe is the camera's file and has frames still to come.
  bool PipePlaying();
  // Makes the next picture; null without an input. `file_problem` receives, once, why the
  // camera's file cannot be read.
  PixelBuffer* MakeFrame(std::string* file_problem);
  // The file's next frame into `buffer` (under frame_mutex_), else its held last frame, else
  // the pattern.
  void DrawFromFile(PixelBuffer* buffer, int64_t number);
  void StopProducer();

  std::mutex mutex_;
  std::shared_ptr<CameraDevice> input_;
  bool has_video_output_ = false;
  SampleHandler sample_handler_;
  bool mirrored_ = false;
  int32_t orientation_ = 1;
  bool has_metadata_output_ = false;
  MetadataHandler metadata_handler_;
  bool faces_enabled_ = false;
  int configuring_ = 0;
  std::string preset_;
  std::string pending_preset_;
  bool running_ = false;
  int64_t frame_number_ = 0;
  std::map<int64_t, Observer> observers_;
  int64_t next_observer_ = 1;

  std::mutex producer_mutex_;
  std::condition_variable producer_cv_;
  bool stop_producer_ = false;
  std::thread producer_;
  std::string file_path_;
  std::unique_ptr<Y4mReader> file_;
  // The frames' buffers and the file frame's chroma being read, reused from frame to frame; a
  // new pool is made when the size changes.
  std::mutex frame_mutex_;
  std::unique_ptr<PixelBufferPool> pool_;
  std::vector<uint8_t> file_chroma_;
  // Why the named file cannot be read (empty while it can), and whether that was said.
  std::string file_problem_;
  bool file_problem_told_ = false;
  int64_t file_frames_ = 0;
  // A pipe's last frame, shown again once the pipe has ended.
  PixelBufferPtr held_frame_;
  bool file_end_told_ = false;
};

}  // namespace platform

#endif  // PLATFORM_CAMERA_CAMERA_SESSION_H_
