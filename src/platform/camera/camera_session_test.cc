#include "platform/camera/camera_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/camera/camera_device.h"
#include "platform/camera/y4m_reader.h"
#include "platform/system/platform_log.h"
#include "platform/video/pixel_buffer.h"
#include "testing/scoped_process_state.h"

namespace platform {
namespace {

// A named pipe in a directory of its own; a thread writes `bytes` into it once a reader has
// opened it, then closes it. Declared before its reader, so the reader lets go first.
class PipeWriter {
 public:
  explicit PipeWriter(std::string bytes) {
    char dir[] = "/tmp/camera_pipe_XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    path_ = dir_ + "/camera.y4m";
    if (mkfifo(path_.c_str(), 0600) != 0) return;
    thread_ = std::thread([this, bytes = std::move(bytes)] { Write(bytes); });
  }
  ~PipeWriter() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  void Write(const std::string& bytes) {
    // A reader that closes early makes the write fail, not the process end.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = -1;
    while (fd < 0 && !stop_.load()) {
      fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);  // fails until a reader is there
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  }

  std::string dir_;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A YUV4MPEG2 stream of frames of one colour each (full-range Y, U, V).
std::string Y4mOfColours(int width, int height, const std::vector<std::array<uint8_t, 3>>& yuv) {
  std::string out =
      "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F30:1 C420jpeg\n";
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t chroma = static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2);
  for (const auto& colour : yuv) {
    out += "FRAME\n";
    out.append(luma, static_cast<char>(colour[0]));
    out.append(chroma, static_cast<char>(colour[1]));
    out.append(chroma, static_cast<char>(colour[2]));
  }
  return out;
}

// The Y, U and V of an NV12 buffer's centre.
std::array<uint8_t, 3> CentreColour(PixelBuffer* buffer) {
  buffer->Lock(kPixelBufferLockReadOnly);
  const int x = buffer->Width() / 2;
  const int y = buffer->Height() / 2;
  const uint8_t* uv = buffer->BaseAddress(1) + (y / 2) * buffer->BytesPerRow(1) + (x / 2) * 2;
  const std::array<uint8_t, 3> colour = {buffer->BaseAddress(0)[y * buffer->BytesPerRow(0) + x],
                                         uv[0], uv[1]};
  buffer->Unlock(kPixelBufferLockReadOnly);
  return colour;
}

struct LoggedLine {
  LogLevel level;
  std::string text;
};
std::mutex g_logged_mutex;
std::vector<LoggedLine>* g_logged = nullptr;

void RecordLine(LogLevel level, const char*, int, const char*, const char* text) {
  std::lock_guard<std::mutex> lock(g_logged_mutex);
  if (g_logged) g_logged->push_back({level, text});
}

// Collects the platform stand-ins' log lines while it lives.
class ScopedLogCapture {
 public:
  ScopedLogCapture() {
    std::lock_guard<std::mutex> lock(g_logged_mutex);
    g_logged = &lines_;
    previous_ = SetLogHook(&RecordLine);
  }
  ~ScopedLogCapture() {
    SetLogHook(previous_);
    std::lock_guard<std::mutex> lock(g_logged_mutex);
    g_logged = nullptr;
  }
  std::vector<LoggedLine> lines() {
    std::lock_guard<std::mutex> lock(g_logged_mutex);
    return lines_;
  }

 private:
  std::vector<LoggedLine> lines_;
  LogHook previous_ = nullptr;
};

std::shared_ptr<CameraDevice> SmallCamera(int width, int height, double fps) {
  return std::make_shared<CameraDevice>(
      "small", "Small", CameraPosition::kBack,
      std::vector<CameraFormat>{{width, height, kCameraPixelFormat420f, 2, {{fps, fps}}}},
      CameraDevice::Capabilities());
}

// The frame number drawn in the top row of 8x8 blocks.
int ReadFrameNumber(PixelBuffer* buffer) {
  buffer->Lock(kPixelBufferLockReadOnly);
  int number = 0;
  for (int bit = 0; bit < 16; ++bit)
    number = number * 2 + (buffer->BaseAddress(0)[bit * 8 + 3] > 128);
  buffer->Unlock(kPixelBufferLockReadOnly);
  return number;
}

TEST(CameraSessionTest, ProducerDeliversNumberedPaddedFramesWhileRunning) {
  auto device = SmallCamera(200, 120, 100);
  CameraSession session;
  ASSERT_TRUE(session.AddInput(device));
  EXPECT_FALSE(session.CanAddInput(device));
  session.SetVideoOrientation(3);
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> numbers;
  size_t stride = 0;
  ASSERT_TRUE(session.AddVideoOutput([&](PixelBuffer* buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    numbers.push_back(ReadFrameNumber(buffer));
    stride = buffer->BytesPerRow(0);
    EXPECT_EQ(200, buffer->Width());
    EXPECT_EQ(120, buffer->Height());
    cv.notify_all();
  }));
  std::vector<CameraSessionEvent> events;
  session.AddObserver([&](const CameraSessionNotification& n) { events.push_back(n.event); });
  session.StartRunning();
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return numbers.size() >= 3; });
  }
  session.StopRunning();
  EXPECT_FALSE(session.IsRunning());
  std::lock_guard<std::mutex> lock(mutex);
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(static_cast<int>(i), numbers[i]);
  EXPECT_EQ(256u, stride);  // rows padded: stride differs from the width
  EXPECT_EQ((std::vector<CameraSessionEvent>{CameraSessionEvent::kDidStartRunning,
                                             CameraSessionEvent::kDidStopRunning}),
            events);
}

#if !defined(NDEBUG)
// Stopping joins the producer thread; from the video output handler, which runs on it, that
// join would wait for itself. The check ends the process with the reason instead.
TEST(CameraSessionDeathTest, AStopFromTheOutputHandlerFires) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check reports through the log hook; the test shows that line on stderr.
  const platform::LogHook previous =
      platform::SetLogHook([](platform::LogLevel, const char*, int, const char*, const char* text) {
        std::fprintf(stderr, "%s\n", text);
      });
  EXPECT_DEATH(
      {
        CameraSession session;
        session.AddInput(SmallCamera(64, 48, 100));
        session.AddVideoOutput([&session](PixelBuffer*) { session.StopRunning(); });
        std::promise<void> never;
        session.StartRunning();
        never.get_future().wait();
      },
      "stops and joins its own thread from that thread");
  platform::SetLogHook(previous);
}
#endif

TEST(CameraSessionTest, PortraitOrientationDeliversTheFormatUpright) {
  morvo_testing::ScopedProcessStateForTest process_state;
  CameraSession::SetManualFramesForTesting(true);
  CameraSession session;
  session.AddInput(SmallCamera(64, 48, 30));
  int width = 0;
  session.AddVideoOutput([&](PixelBuffer* buffer) { width = buffer->Width(); });
  EXPECT_FALSE(session.ProduceFrameForTesting());  // not running
  session.StartRunning();
  ASSERT_TRUE(session.ProduceFrameForTesting());
  EXPECT_EQ(48, width);
  session.StopRunning();
}

TEST(CameraSessionTest, PlaysTheY4mFileInALoop) {
  char path[] = "/tmp/camera_session_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* file = fdopen(fd, "wb");
  std::fputs("YUV4MPEG2 W8 H6 F30:1 C420jpeg\n", file);
  for (int frame = 0; frame < 2; ++frame) {
    std::fputs("FRAME\n", file);
    for (int i = 0; i < 8 * 6 + 2 * 4 * 3; ++i) std::fputc(frame ? 200 : 50, file);
  }
  std::fclose(file);
  setenv("MORVO_CAMERA_FILE", path, 1);
  morvo_testing::ScopedProcessStateForTest process_state;
  CameraSession::SetManualFramesForTesting(true);
  {
    CameraSession session;
    session.AddInput(SmallCamera(8, 6, 30));
    session.SetVideoOrientation(3);
    std::vector<int> lumas;
    session.AddVideoOutput([&](PixelBuffer* buffer) {
      buffer->Lock(kPixelBufferLockReadOnly);
      lumas.push_back(buffer->BaseAddress(0)[buffer->BytesPerRow(0) * 5 + 7]);
      buffer->Unlock(kPixelBufferLockReadOnly);
    });
    session.StartRunning();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.ProduceFrameForTesting());
    EXPECT_EQ((std::vector<int>{50, 200, 50}), lumas);
    session.StopRunning();
  }
  unsetenv("MORVO_CAMERA_FILE");
  std::remove(path);
}

// A pipe cannot seek: its frames are read in order (each larger than the pipe holds, so it
// comes in pieces), and after its end its last frame stays on, said once in the log.
TEST(CameraSessionTest, PlaysAPipeInOrderAndHoldsItsLastFrame) {
  using Colour = std::array<uint8_t, 3>;
  const Colour kRed = {76, 85, 255};
  const Colour kGreen = {150, 44, 21};
  PipeWriter pipe(Y4mOfColours(320, 240, {kRed, kGreen}));
  ASSERT_FALSE(pipe.path().empty());
  setenv("MORVO_CAMERA_FILE", pipe.path().c_str(), 1);
  morvo_testing::ScopedProcessStateForTest process_state;
  ScopedLogCapture log;
  CameraSession::SetManualFramesForTesting(true);
  std::vector<Colour> colours;
  std::vector<CameraSessionEvent> events;
  {
    CameraSession session;
    unsetenv("MORVO_CAMERA_FILE");
    session.AddInput(SmallCamera(64, 48, 30));
    session.AddVideoOutput([&](PixelBuffer* buffer) {
      EXPECT_EQ(320, buffer->Width());
      colours.push_back(CentreColour(buffer));
    });
    session.AddObserver([&](const CameraSessionNotification& n) { events.push_back(n.event); });
    session.StartRunning();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(session.ProduceFrameForTesting());
    session.StopRunning();
  }
  EXPECT_EQ((std::vector<Colour>{kRed, kGreen, kGreen, kGreen}), colours);
  EXPECT_EQ((std::vector<CameraSessionEvent>{CameraSessionEvent::kDidStartRunning,
                                             CameraSessionEvent::kDidStopRunning}),
            events);
  int ended = 0;
  for (const LoggedLine& line : log.lines()) {
    ended += line.text.find("ended after 2 frames: its last frame is held") != std::string::npos;
  }
  EXPECT_EQ(1, ended);
}

// The producer's pace: a camera's sensor ticks one duration after the last start, however late
// a frame was handed over; a pipe still playing is read again half a duration after its last
// frame went out, so a frame its writer offers is not held in the pipe until the next tick, and
// a pipe that holds frames already plays them at no more than twice the rate.
TEST(CameraSessionTest, PacesThePatternAndFilesByTheTickAndAPipeByItsFrames) {
  struct Case {
    const char* name;
    int64_t last_start_us;
    int64_t delivered_us;
    bool pipe_playing;
    int64_t next_start_us;
  };
  const int64_t kDuration = 40000;
  const Case cases[] = {
      {"pattern or file, handed over at once", 1000000, 1002000, false, 1040000},
      {"pattern or file, handed over late", 1000000, 1030000, false, 1040000},
      // The pipe's frame came 30 ms after the read began: the next is due 40 ms after it.
      {"pipe, frame arrived late", 1000000, 1030000, true, 1050000},
      {"pipe, frame waiting in it", 1000000, 1001000, true, 1021000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.next_start_us,
              NextFrameStartUs(c.last_start_us, c.delivered_us, kDuration, c.pipe_playing));
  }
}

// A named file the camera cannot read is said once, as an error line in the log and a runtime
// error, and the frames show the pattern (with its frame numbers), not a picture passed off as
// the file's.
TEST(CameraSessionTest, SaysOnceThatItCannotReadItsFile) {
  const std::string kHeader = "YUV4MPEG2 W200 H120 F30:1 C420jpeg\n";
  struct Case {
    const char* name;
    bool create;
    bool pipe;
    std::string bytes;
  };
  const Case kCases[] = {
      {"missing", false, false, ""},
      {"not 4:2:0", true, false, "YUV4MPEG2 W200 H120 C444\nFRAME\n"},
      {"no frame", true, false, kHeader},
      {"frame cut short", true, false, kHeader + "FRAME\n" + std::string(1000, 'x')},
      {"pipe without a frame", true, true, kHeader},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PipeWriter> pipe;
    char path[] = "/tmp/camera_session_test_XXXXXX";
    std::string name;
    if (c.pipe) {
      pipe = std::make_unique<PipeWriter>(c.bytes);
      name = pipe->path();
    } else {
      const int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), write(fd, c.bytes.data(), c.bytes.size()));
      close(fd);
      name = path;
      if (!c.create) std::remove(path);
    }
    setenv("MORVO_CAMERA_FILE", name.c_str(), 1);
    morvo_testing::ScopedProcessStateForTest process_state;
    ScopedLogCapture log;
    CameraSession::SetManualFramesForTesting(true);
    std::vector<int> numbers;
    std::vector<CameraSessionNotification> errors;
    {
      CameraSession session;
      unsetenv("MORVO_CAMERA_FILE");
      session.AddInput(SmallCamera(200, 120, 30));
      session.SetVideoOrientation(3);
      session.AddVideoOutput(
          [&](PixelBuffer* buffer) { numbers.push_back(ReadFrameNumber(buffer)); });
      session.AddObserver([&](const CameraSessionNotification& n) {
        if (n.event == CameraSessionEvent::kRuntimeError) errors.push_back(n);
      });
      session.StartRunning();
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.ProduceFrameForTesting());
      session.StopRunning();
    }
    if (!c.pipe) std::remove(path);
    EXPECT_EQ((std::vector<int>{0, 1, 2}), numbers);
    ASSERT_EQ(1u, errors.size());
    EXPECT_TRUE(errors[0].has_error);
    EXPECT_EQ(kCameraErrorFileUnreadable, errors[0].error_code);
    EXPECT_NE(std::string::npos, errors[0].error_description.find(name))
        << errors[0].error_description;
    std::vector<std::string> error_lines;
    for (const LoggedLine& line : log.lines()) {
      if (line.level == LogLevel::kError) error_lines.push_back(line.text);
    }
    EXPECT_EQ(std::vector<std::string>{errors[0].error_description}, error_lines);
  }
}

// File frames keep the file's size whatever the camera's (the render scales once), in buffers
// from a pool (which keeps a reference of its own to each).
TEST(CameraSessionTest, FileFramesComeAtTheFilesSizeFromAPool) {
  char path[] = "/tmp/camera_session_test_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  FILE* file = fdopen(fd, "wb");
  std::fputs("YUV4MPEG2 W8 H6 F30:1 C420jpeg\n", file);
  std::fputs("FRAME\n", file);
  for (int i = 0; i < 8 * 6 + 2 * 4 * 3; ++i) std::fputc(90, file);
  std::fclose(file);
  setenv("MORVO_CAMERA_FILE", path, 1);
  morvo_testing::ScopedProcessStateForTest process_state;
  CameraSession::SetManualFramesForTesting(true);
  {
    CameraSession session;
    session.AddInput(SmallCamera(64, 48, 30));
    session.SetVideoOrientation(1);
    std::vector<std::pair<int, int>> sizes;
    int pooled = 0;
    session.AddVideoOutput([&](PixelBuffer* buffer) {
      sizes.emplace_back(buffer->Width(), buffer->Height());
      pooled += buffer->RetainCount() > 1 ? 1 : 0;
    });
    session.StartRunning();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(session.ProduceFrameForTesting());
    EXPECT_EQ((std::vector<std::pair<int, int>>(3, {8, 6})), sizes);
    EXPECT_EQ(3, pooled);
    session.StopRunning();
  }
  unsetenv("MORVO_CAMERA_FILE");
  std::remove(path);
}

TEST(Y4mReaderTest, HeaderParsing) {
  struct Case {
    const char* line;
    bool ok;
    int w, h;
  };
  const Case kCases[] = {
      {"YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C420jpeg", true, 640, 480},
      {"YUV4MPEG2 W3 H5", true, 3, 5},
      {"YUV4MPEG2 W640", false, 0, 0},
      {"YUV4MPEG2 W640 H480 C444", false, 0, 0},
      {"YUV4MPEG2 W640 H480 C420p10", false, 0, 0},
      {"YUV4MPEG2 W0 H480", false, 0, 0},
      {"YUV4MPEG2 W99999 H480", false, 0, 0},
      {"YUV4MPEG2 W6x0 H480", false, 0, 0},
      {"YUV4MPEG W640 H480", false, 0, 0},
  };
  for (const Case& c : kCases) {
    int w = 0;
    int h = 0;
    EXPECT_EQ(c.ok, ParseY4mHeader(c.line, &w, &h)) << c.line;
    EXPECT_EQ(c.w, w) << c.line;
    EXPECT_EQ(c.h, h) << c.line;
  }
}

// Frames read as NV12 hold the file's bytes in place, whatever the rows' stride: every sample
// differs from its neighbours, so a row or plane out of place shows. The last frame is cut
// short, so the reader of a regular file starts again from the first; a pipe cannot start
// again, so its reader reports the end. The tall size needs more than one read.
TEST(Y4mReaderTest, ReadsFramesAsNv12IntoPaddedRows) {
  struct Case {
    int width, height, y_stride, uv_stride;
  };
  const Case kCases[] = {{8, 6, 8, 8}, {7, 5, 64, 64}, {6, 4, 7, 9}, {3, 1100, 5, 4}};
  for (const bool through_pipe : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " strides " << c.y_stride
                                      << "/" << c.uv_stride << (through_pipe ? " pipe" : ""));
      const int cw = (c.width + 1) / 2;
      const int ch = (c.height + 1) / 2;
      const size_t luma = static_cast<size_t>(c.width) * c.height;
      const size_t chroma = static_cast<size_t>(cw) * ch;
      std::vector<std::vector<uint8_t>> frames(2, std::vector<uint8_t>(luma + 2 * chroma));
      for (size_t f = 0; f < frames.size(); ++f) {
        for (size_t i = 0; i < frames[f].size(); ++i) {
          frames[f][i] = static_cast<uint8_t>(i * 7 + f * 101 + i / 251);
        }
      }
      std::string bytes = "YUV4MPEG2 W" + std::to_string(c.width) + " H" +
                          std::to_string(c.height) + " F30:1 C420jpeg\n";
      for (const auto& frame : frames) {
        bytes += "FRAME Ixyz\n";
        bytes.append(frame.begin(), frame.end());
      }
      bytes += "FRAME\n";
      bytes.append(frames[1].begin(), frames[1].begin() + luma);  // no chroma
      std::unique_ptr<PipeWriter> pipe;
      std::unique_ptr<Y4mReader> reader;
      if (through_pipe) {
        pipe = std::make_unique<PipeWriter>(bytes);
        reader = Y4mReader::Open(pipe->path());
      } else {
        char path[] = "/tmp/y4m_reader_test_XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
        close(fd);
        reader = Y4mReader::Open(path);
        std::remove(path);
      }
      ASSERT_TRUE(reader);
      EXPECT_EQ(!through_pipe, reader->seekable());
      std::vector<uint8_t> y(static_cast<size_t>(c.y_stride) * c.height);
      std::vector<uint8_t> uv(static_cast<size_t>(c.uv_stride) * ch);
      std::vector<uint8_t> scratch;
      for (int n = 0; n < 4; ++n) {
        const bool read =
            reader->ReadFrameNv12(y.data(), c.y_stride, uv.data(), c.uv_stride, &scratch);
        if (through_pipe && n >= 2) {
          EXPECT_FALSE(read) << "frame " << n;
          EXPECT_TRUE(reader->ended());
          continue;
        }
        ASSERT_TRUE(read) << "frame " << n;
        const std::vector<uint8_t>& want = frames[n % 2];
        bool same = true;
        for (int row = 0; row < c.height; ++row) {
          for (int col = 0; col < c.width; ++col) {
            same &= y[row * c.y_stride + col] == want[row * c.width + col];
          }
        }
        for (int row = 0; row < ch; ++row) {
          for (int col = 0; col < cw; ++col) {
            same &= uv[row * c.uv_stride + 2 * col] == want[luma + row * cw + col];
            same &= uv[row * c.uv_stride + 2 * col + 1] == want[luma + chroma + row * cw + col];
          }
        }
        EXPECT_TRUE(same) << "frame " << n;
      }
      EXPECT_EQ(through_pipe, reader->ended());
    }
  }
}

TEST(CameraDeviceTest, SettingsNeedTheConfigurationLock) {
  auto device = VideoDevices().front();
  EXPECT_FALSE(device->SetZoomFactor(2));
  ASSERT_TRUE(device->LockForConfiguration());
  EXPECT_FALSE(device->LockForConfiguration());
  EXPECT_TRUE(device->SetZoomFactor(2));
  EXPECT_FALSE(device->SetZoomFactor(17));
  EXPECT_FALSE(device->SetExposureTargetBias(2.5f));
  device->UnlockForConfiguration();
  device->SetLockFailure(true);
  EXPECT_FALSE(device->LockForConfiguration());
  device->SetLockFailure(false);
  ResetVideoDevicesForTesting();
}

TEST(CameraDeviceTest, HotPlugPostsOncePerChange) {
  morvo_testing::ScopedProcessStateForTest state;
  std::vector<std::string> seen;
  const int64_t on = AddDeviceConnectionObserver(
      DeviceConnectionEvent::kConnected,
      [&](const std::shared_ptr<CameraDevice>& d) { seen.push_back("+" + d->unique_id()); });
  const int64_t off = AddDeviceConnectionObserver(
      DeviceConnectionEvent::kDisconnected,
      [&](const std::shared_ptr<CameraDevice>& d) { seen.push_back("-" + d->unique_id()); });
  auto extra = SmallCamera(64, 48, 30);
  EXPECT_TRUE(AttachVideoDeviceForTesting(extra));
  EXPECT_FALSE(AttachVideoDeviceForTesting(extra));  // already there
  EXPECT_EQ(extra, VideoDeviceWithUniqueId("small"));
  EXPECT_EQ(3u, VideoDevices().size());
  EXPECT_TRUE(DetachVideoDeviceForTesting("linux-camera-back"));
  EXPECT_FALSE(DetachVideoDeviceForTesting("linux-camera-back"));
  EXPECT_EQ("linux-camera-front", DefaultVideoDevice()->unique_id());
  RemoveDeviceConnectionObserver(on);
  RemoveDeviceConnectionObserver(off);
  EXPECT_TRUE(DetachVideoDeviceForTesting("small"));
  EXPECT_EQ((std::vector<std::string>{"+small", "-linux-camera-back"}), seen);
}

TEST(CameraSessionTest, PresetsApplyAtCommitAndSizeFramesWithoutAFormat) {
  auto bare =
      std::make_shared<CameraDevice>("bare", "Bare", CameraPosition::kBack,
                                     std::vector<CameraFormat>{}, CameraDevice::Capabilities());
  CameraSession::SetManualFramesForTesting(true);
  CameraSession session;
  std::vector<std::pair<int, int>> sizes;
  ASSERT_TRUE(session.AddInput(bare));
  ASSERT_TRUE(
      session.AddVideoOutput([&](PixelBuffer* b) { sizes.emplace_back(b->Width(), b->Height()); }));
  session.SetVideoOrientation(3);  // landscape: the preset as named
  session.StartRunning();
  EXPECT_FALSE(session.ProduceFrameForTesting());  // no format, no preset
  EXPECT_FALSE(session.CanSetSessionPreset("1920x1080"));
  EXPECT_FALSE(session.SetSessionPreset("1920x1080"));
  session.BeginConfiguration();
  ASSERT_TRUE(session.SetSessionPreset(kSessionPreset352x288));
  EXPECT_EQ("", session.SessionPreset());  // not before the commit
  session.CommitConfiguration();
  EXPECT_EQ(kSessionPreset352x288, session.SessionPreset());
  ASSERT_TRUE(session.ProduceFrameForTesting());
  ASSERT_TRUE(session.SetSessionPreset(kSessionPreset1280x720));
  ASSERT_TRUE(session.ProduceFrameForTesting());
  session.StopRunning();
  CameraSession::SetManualFramesForTesting(false);
  EXPECT_EQ((std::vector<std::pair<int, int>>{{352, 288}, {1280, 720}}), sizes);
}

}  // namespace
}  // namespace platform
