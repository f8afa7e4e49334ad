// A camera double for the plugin tests: records the calls the capture plugin makes and
// answers with set values.
#ifndef PLUGINS_FAKE_CAMERA_H_
#define PLUGINS_FAKE_CAMERA_H_

#include <string>
#include <vector>

#include "capture/video_capture_interface.h"

namespace avcore {
namespace testing_util {

// Stands in for a camera by logging calls as strings in `calls` and giving fixed or preset
// answers. A test sets `init_result` and `start_result` before the plugin calls Init or Start,
// then compares `calls` with the sequence it expects. Controls go through Note, which logs the
// text and returns 0, and arguments become part of that text. Queries and some setters, such as
// the device selection and Restart, leave no entry. The callback is kept as a plain pointer, so a
// test can deliver frames or events through it while its owner lives.
class FakeCamera : public avbase::VideoCaptureInterface {
 public:
  int32_t Init(const avbase::VideoCaptureConfig& config) override {
    calls.push_back("Init");
    last_config = config;
    return init_result;
  }
  void UnInit() override { calls.push_back("UnInit"); }
  int32_t Start() override {
    calls.push_back("Start");
    return start_result;
  }
  void Stop() override { calls.push_back("Stop"); }
  bool IsCapturing() override { return false; }
  bool GetVideoPermissionInfo() override { return true; }
  bool IsCameraTorchSupported() override { return false; }
  // The flag is written as a number, so switching the torch on is logged as "SetTorch 1".
  int32_t SetTorch(bool on) override { return Note("SetTorch " + std::to_string(on)); }
  bool IsCameraFlash() override { return false; }
  float GetCameraMaxZoomFactor() override { return 16.0f; }
  int32_t SetCameraZoom(float zoom) override {
    // The fraction is cut off: a zoom of 2.7 is logged as "SetCameraZoom 2".
    return Note("SetCameraZoom " + std::to_string(static_cast<int>(zoom)));
  }
  void SetCameraFPS(int32_t fps) override { Note("SetCameraFPS " + std::to_string(fps)); }
  float GetCurrentZoom() override { return 1.0f; }
  float GetCurrentExposure() override { return 0.5f; }
  float GetMinExposure() override { return -2.0f; }
  float GetMaxExposure() override { return 2.0f; }
  int32_t SetExposure(float value) override {
    // Truncates toward zero, so -0.5 and 0.5 are both logged as "SetExposure 0".
    return Note("SetExposure " + std::to_string(static_cast<int>(value)));
  }
  int32_t SetDeviceByName(const std::string&) override { return 0; }
  int32_t SetDeviceById(const std::string&) override { return 0; }
  std::vector<avbase::VideoSize> GetSupportedResolution(int32_t) override { return {}; }
  std::vector<int32_t> GetSupportedFormats() override { return {0}; }
  void SetCallBack(VideoCaptureCallBack* cb) override {
    // Clearing the callback gets its own text, so a test can check when the plugin detached.
    calls.push_back(cb ? "SetCallBack" : "SetCallBack null");
    callback = cb;
  }
  int32_t SetDeviceOrientationMode(int32_t) override { return 0; }
  int32_t SwitchCamera() override { return Note("SwitchCamera"); }
  int32_t GetCameraSource() override { return 1; }
  bool IsCameraExposurePointSupported() override { return false; }
  int32_t SetCameraExposurePoint(float, float) override { return 0; }
  int32_t Pause() override { return Note("Pause"); }
  int32_t Resume() override { return Note("Resume"); }
  bool IsCameraFocusPointSupported() override { return false; }
  int32_t SetCameraFocusPoint(float, float) override { return Note("SetCameraFocusPoint"); }
  bool IsCameraAutoFocus() override { return false; }
  bool IsCameraAutoFocusFaceModeSupported() override { return false; }
  bool SetCameraAutoFocusFaceModeEnabled(bool on) override {
    Note("SetFaceMode " + std::to_string(on));
    return true;
  }
  int32_t Restart() override { return 0; }

  std::vector<std::string> calls;
  avbase::VideoCaptureConfig last_config;
  VideoCaptureCallBack* callback = nullptr;
  int32_t init_result = 0;
  int32_t start_result = 0;

 private:
  int32_t Note(const std::string& call) {
    calls.push_back(call);
    return 0;
  }
};

}  // namespace testing_util
}  // namespace avcore

#endif  // PLUGINS_FAKE_CAMERA_H_
