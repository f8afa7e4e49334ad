#include <atomic>

#include "capture/video_capture_interface.h"

namespace avbase {
namespace {
std::atomic<VideoCaptureInterface*> g_test_camera{nullptr};
}  // namespace

void SetVideoCaptureForTesting(VideoCaptureInterface* camera) { g_test_camera.store(camera); }

VideoCaptureInterface* CreateVideoCapture(int32_t type) {
  if (type != 0) return nullptr;
  return g_test_camera.load();
}

}  // namespace avbase
