/*
 * Drives the camera capture through its public controls against a simulated camera platform and
 * checks both the return values and the state that ends up in the device and session. Most tests
 * start the capture, call a control, let the queued work finish with Settle, and then read the
 * device, the session or the captured log text. Settle has to come before those reads, because
 * many controls return before their effect is visible. Test hooks inject what hardware would
 * cause: faces, interruptions, runtime errors, rotation, refused locks and hot-plugging. The last
 * tests need no running camera and check preset selection and the facade's fallbacks.
 */
#include <gtest/gtest.h>

#include "capture/capture_test_util.h"
#include "platform/system/application_state.h"
#include "platform/system/monotonic_clock.h"

namespace avbase {
namespace {

using testing_util::CameraFixture;
using testing_util::LogCapture;

using CameraControlsTest = CameraFixture;

TEST_F(CameraControlsTest, FocusPointsAreMappedByPositionAndOrientation) {
  struct Case {
    int32_t position;  // 1 front
    int32_t mode;      // orientation mode
    double x, y;       // expected device point for the request (0.25, 0.75)
  };
  // The request stays the same, so differences come from position and mode alone. The sideways
  // modes trade places between the cameras: front at 90 expects the same (0.75, 0.25) as back at
  // 270, and front at 270 the same (0.25, 0.75) as back at 90.
  const Case kCases[] = {{0, 0, 0.75, 0.75},   {1, 90, 0.75, 0.25},  {0, 90, 0.25, 0.75},
                         {0, 180, 0.25, 0.25}, {1, 270, 0.25, 0.75}, {0, 270, 0.75, 0.25}};
  for (const Case& c : kCases) {
    VideoCaptureConfig config = Config();
    config.position = c.position;
    config.rotation = c.mode;
    Start(config);
    // 0.25 and 0.75 are exact in both float and double, so the float request can be compared below
    // without a tolerance.
    ASSERT_EQ(0, capture_->SetCameraFocusPoint(0.25f, 0.75f));
    const platform::CameraPoint p = objc()->captureDevice()->FocusPoint();
    EXPECT_DOUBLE_EQ(c.x, p.x) << c.position << " " << c.mode;
    EXPECT_DOUBLE_EQ(c.y, p.y) << c.position << " " << c.mode;
    EXPECT_EQ(platform::kFocusAuto, objc()->captureDevice()->FocusMode());
    // The exposure point takes the same mapping.
    ASSERT_EQ(0, capture_->SetCameraExposurePoint(0.25f, 0.75f));
    const platform::CameraPoint e = objc()->captureDevice()->ExposurePoint();
    EXPECT_DOUBLE_EQ(c.x, e.x) << c.position << " " << c.mode;
    EXPECT_DOUBLE_EQ(c.y, e.y) << c.position << " " << c.mode;
    EXPECT_EQ(platform::kExposureAuto, objc()->captureDevice()->ExposureMode());
    EXPECT_TRUE(objc()->isFocusPointSet());
    // Position and rotation are part of the start configuration, so the capture is torn down
    // completely before the next case starts it again.
    capture_->Stop();
    capture_->UnInit();
    Settle();
  }
  // Not running: refused.
  EXPECT_EQ(-1, capture_->SetCameraFocusPoint(0.5f, 0.5f));
  // The loop left the capture uninitialised. Integer controls refuse with -1, and the zoom query
  // reports the same refusal as -1.0.
  EXPECT_EQ(-1, capture_->SetTorch(true));
  EXPECT_EQ(-1.0f, capture_->GetCameraMaxZoomFactor());
}

TEST_F(CameraControlsTest, RefusedLocksChangeNothing) {
  LogCapture logs;
  Start(Config());
  objc()->captureDevice()->SetLockFailure(true);
  // Focus takes the device lock within the call, so the refusal shows in the return value and no
  // Settle is needed before the checks.
  EXPECT_EQ(-1, capture_->SetCameraFocusPoint(0.1f, 0.1f));
  EXPECT_EQ(1, logs.Count("SetCameraFocusPointInternal Can't lockForConfiguration !"));
  EXPECT_FALSE(objc()->isFocusPointSet());
  // Zoom returns 0 although the lock will be refused: the lock is taken later, and the failure
  // appears in the log alone.
  EXPECT_EQ(0, capture_->SetCameraZoom(4.0f));
  Settle();
  EXPECT_EQ(1, logs.Count("Error while locking device for SetCameraZoom: 1"));
  EXPECT_EQ(1.0f, objc()->captureDevice()->ZoomFactor());
  EXPECT_EQ(4.0f, objc()->zoom());  // the wish is kept for the next start
  objc()->captureDevice()->SetLockFailure(false);
}

TEST_F(CameraControlsTest, ZoomIsClampedAndExposureRangeChecked) {
  LogCapture logs;
  Start(Config());
  EXPECT_EQ(16.0f, capture_->GetCameraMaxZoomFactor());
  // A zoom outside the device range is applied at the nearest limit, while zoom() keeps the
  // unclamped wish: 0.5 is applied as 1 and 50 as 16.
  capture_->SetCameraZoom(0.5f);
  Settle();
  EXPECT_EQ(1.0f, capture_->GetCurrentZoom());
  EXPECT_EQ(0.5f, objc()->zoom());
  capture_->SetCameraZoom(50.0f);
  Settle();
  EXPECT_EQ(16.0f, capture_->GetCurrentZoom());

  EXPECT_EQ(-2.0f, capture_->GetMinExposure());
  EXPECT_EQ(2.0f, capture_->GetMaxExposure());
  capture_->SetExposure(1.5f);
  Settle();
  EXPECT_EQ(1.5f, capture_->GetCurrentExposure());
  // Unlike zoom, exposure is not clamped. 3.0 lies above the maximum of 2.0, so it is logged and
  // dropped, and the earlier 1.5 stays in force.
  capture_->SetExposure(3.0f);
  Settle();
  EXPECT_EQ(1, logs.Count("SetExposure exposure wrong! exposure=3"));
  EXPECT_EQ(1.5f, capture_->GetCurrentExposure());
}

TEST_F(CameraControlsTest, TorchFollowsTheBackCameraSupport) {
  Start(Config());
  EXPECT_TRUE(capture_->IsCameraTorchSupported());
  capture_->SetTorch(true);
  Settle();
  EXPECT_TRUE(capture_->IsCameraFlash());
  EXPECT_TRUE(objc()->torchOn());
  // Torch support is answered for the camera in use, so the answer changes once the front camera
  // has replaced the back one.
  capture_->SwitchCamera();
  Settle();
  EXPECT_FALSE(capture_->IsCameraTorchSupported());
}

TEST_F(CameraControlsTest, SwitchingTwiceReturnsAndAStoppedSwitchDoesNotStart) {
  LogCapture logs;
  Start(Config());
  EXPECT_EQ(0, capture_->GetCameraSource());
  capture_->SwitchCamera();
  Settle();
  EXPECT_EQ(1, capture_->GetCameraSource());
  EXPECT_EQ(platform::CameraPosition::kFront, objc()->session()->Input()->position());
  EXPECT_TRUE(capture_->IsCapturing());
  // The frame carries its source as well, so a receiver can tell which camera a picture came from.
  ASSERT_TRUE(Produce());
  EXPECT_EQ(1, callback_.Frames().back().source);
  capture_->SwitchCamera();
  Settle();
  EXPECT_EQ(platform::CameraPosition::kBack, objc()->session()->Input()->position());
  // Two switches give one line per direction, which shows that each call made a single change.
  EXPECT_EQ(1, logs.Count("switch camera to front"));
  EXPECT_EQ(1, logs.Count("switch camera to back"));

  capture_->Stop();
  Settle();
  // A switch while stopped still replaces the session input, here from back to front, but must not
  // set the session running.
  capture_->SwitchCamera();
  Settle();
  EXPECT_EQ(platform::CameraPosition::kFront, objc()->session()->Input()->position());
  EXPECT_FALSE(capture_->IsCapturing());
}

TEST_F(CameraControlsTest, OrientationModesSelectVideoOrientations) {
  Start(Config());
  auto session = objc()->session();
  // The numbers are not in step with the angles: 90 selects 3 and 180 selects 2. An angle without
  // an orientation of its own, such as 45, falls back to 1, yet the mode is stored as given.
  const struct {
    int32_t mode;
    int32_t orientation;
  } kModes[] = {{90, 3}, {180, 2}, {270, 4}, {0, 1}, {45, 1}};
  for (const auto& m : kModes) {
    capture_->SetDeviceOrientationMode(m.mode);
    Settle();
    EXPECT_EQ(m.mode, objc()->orientaionMode());
    EXPECT_EQ(m.orientation, session->VideoOrientation()) << m.mode;
  }
  // Following the device.
  capture_->SetDeviceOrientationMode(kCaptureRotationFollowDevice);
  Settle();
  // The table ended with orientation 1, so the 4 expected below must come from the device and
  // cannot be left over from mode 270.
  platform::SetDeviceOrientationForTesting(4);
  Settle();
  EXPECT_EQ(4, session->VideoOrientation());
  platform::SetDeviceOrientationForTesting(0);  // unknown: the previous one stays
  EXPECT_EQ(4, session->VideoOrientation());
  ASSERT_TRUE(Produce());
  EXPECT_EQ(1280, callback_.Frames().back().width);  // landscape left: delivered wide
}

TEST_F(CameraControlsTest, FaceAutoFocusRefocusesEveryFiveSecondsAndExpiresAfterTen) {
  // The time limits are tested to the millisecond, so the clock is replaced before the capture
  // starts and moves only when the test advances it.
  platform::ScopedFakeMonotonicClock clock;
  LogCapture logs;
  Start(Config());
  EXPECT_TRUE(capture_->IsCameraAutoFocusFaceModeSupported());
  ASSERT_TRUE(capture_->SetCameraAutoFocusFaceModeEnabled(true));
  auto session = objc()->session();
  const std::vector<platform::CameraFace> faces = {{7, 0.3, 0.6}};
  session->InjectFaces(faces);
  Settle();
  EXPECT_EQ(1, logs.Count("Focus to point [0.3 0.6], faceID 7"));
  // 0.3 has no exact binary form, so this comparison needs a tolerance.
  EXPECT_NEAR(0.3, objc()->captureDevice()->FocusPoint().x, 1e-6);
  // The same face 4999 ms after the first focus is ignored. One more millisecond makes 5000, which
  // is enough to focus again.
  clock.AdvanceMillis(4999);
  session->InjectFaces(faces);
  Settle();
  EXPECT_EQ(1, logs.Count("Focus to point"));
  clock.AdvanceMillis(1);
  session->InjectFaces(faces);
  Settle();
  EXPECT_EQ(2, logs.Count("Focus to point"));
  session->InjectFaces({});  // no face: nothing changes
  Settle();
  EXPECT_TRUE(objc()->isFocusPointSet());

  // The output path lets the point go after more than 10000 ms.
  clock.AdvanceMillis(10000);
  // The 10000 ms count from the second focus, not the first. At exactly 10000 the point is still
  // held, and at 10001 the next frame releases it. Frames drive this check, so one has to be
  // produced after each clock step.
  ASSERT_TRUE(Produce());
  EXPECT_TRUE(objc()->isFocusPointSet());
  clock.AdvanceMillis(1);
  ASSERT_TRUE(Produce());
  Settle();
  EXPECT_FALSE(objc()->isFocusPointSet());
  // Once the point has expired, the device returns to continuous focus instead of staying at the
  // old spot.
  EXPECT_EQ(platform::kFocusContinuous, objc()->captureDevice()->FocusMode());

  ASSERT_TRUE(capture_->SetCameraAutoFocusFaceModeEnabled(false));
  EXPECT_FALSE(session->FaceMetadataEnabled());
}

TEST_F(CameraControlsTest, InterruptionsRestartOnBecomingActiveOnlyForKnownReasons) {
  LogCapture logs;
  Start(Config());
  // Reason 2 is logged but does not set the interrupt flag, so becoming active leaves the capture
  // stopped.
  objc()->session()->InjectInterruption(2);
  EXPECT_EQ(1, logs.Count("[Tag:event]  Interrupt reason: 2"));
  EXPECT_FALSE(objc()->captureInterrupt());
  objc()->applicationWillBecomeActive();
  Settle();
  EXPECT_EQ(0, logs.Count("restartCapture because interrupt"));
  EXPECT_FALSE(capture_->IsCapturing());

  capture_->Stop();
  Settle();
  Start(Config());
  // Reason 1 sets the flag, and the end of the interruption does not clear it. The restart waits
  // for the application to become active, and that step clears the flag.
  objc()->session()->InjectInterruption(1);
  objc()->session()->EndInterruption();
  EXPECT_EQ(1, logs.Count("VideoDeviceNotAvailableInBackground"));
  EXPECT_EQ(1, logs.Count("Capture session interruption ended."));
  EXPECT_TRUE(objc()->captureInterrupt());
  // Here the handler is reached through a change of application state, whereas the first half
  // called it directly.
  platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
  platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  Settle();
  EXPECT_EQ(1, logs.Count("restartCapture because interrupt"));
  EXPECT_TRUE(capture_->IsCapturing());
  EXPECT_FALSE(objc()->captureInterrupt());
}

TEST_F(CameraControlsTest, RuntimeErrorsInBackgroundRecoverOnBecomingActive) {
  LogCapture logs;
  Start(Config());
  platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
  // An error in the background is remembered in a flag and handled on the return to the
  // foreground.
  objc()->session()->InjectRuntimeError(true, -11800, "failed");
  EXPECT_TRUE(objc()->startCaptureInBackgroundError());
  EXPECT_EQ(1, logs.Count("AVCaptureSessionRuntimeErrorNotification -11800 failed"));
  // Stopping the session by hand makes sure that the capturing state checked below results from
  // the restart.
  objc()->session()->StopRunning();
  platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  Settle();
  EXPECT_EQ(1, logs.Count("startCapture because background open"));
  EXPECT_TRUE(capture_->IsCapturing());

  // While active: the event reaches the callback and the state goes idle.
  objc()->session()->InjectRuntimeError(false, 0, "");
  // The list holds exactly one event, so the earlier background error was not passed to the
  // callback.
  EXPECT_EQ(std::vector<int32_t>{1}, callback_.Events());
  EXPECT_EQ(0, objc()->captureState());
  EXPECT_EQ(1, logs.Count("error happened"));
}

TEST_F(CameraControlsTest, MediaServicesResetRestartsAtOnce) {
  LogCapture logs;
  Start(Config());
  // This error code is the exception among errors while active: the capture restarts without a
  // change of application state, and the callback receives no event.
  objc()->session()->InjectRuntimeError(true, platform::kCameraErrorMediaServicesReset, "reset");
  Settle();
  EXPECT_EQ(1, logs.Count("restartCapture"));
  EXPECT_TRUE(capture_->IsCapturing());
  ASSERT_TRUE(Produce());
  EXPECT_EQ(1u, callback_.Frames().size());
  EXPECT_TRUE(callback_.Events().empty());
}

TEST_F(CameraControlsTest, DevicesByNameAndId) {
  Start(Config());
  EXPECT_EQ((std::vector<std::string>{"Back Camera", "Front Camera"}),
            objc()->EnumerateAllCaptureDevices());
  EXPECT_EQ(0, capture_->SetDeviceByName("Front Camera"));
  EXPECT_EQ("linux-camera-front", objc()->session()->Input()->unique_id());
  EXPECT_FALSE(objc()->useFront());  // the wanted side is untouched
  EXPECT_EQ(0, capture_->SetDeviceById("linux-camera-back"));
  EXPECT_EQ("linux-camera-back", objc()->session()->Input()->unique_id());
  // An unknown name also returns 0 and keeps the current input, so the return value does not tell
  // whether a device was found.
  EXPECT_EQ(0, capture_->SetDeviceByName("No Such Camera"));
  EXPECT_EQ("linux-camera-back", objc()->session()->Input()->unique_id());
}

TEST(SessionPresetTest, ChosenByTheWantedSize) {
  struct Case {
    int32_t width, height;
    const char* preset;
  };
  // This is not a search for the nearest size: 1920x1080 gets 640x480 although 1280x720 is closer.
  // Swapping the sides of 1280x720 or 320x180 changes nothing. A side of 180 alone does not select
  // the small preset, since 180x320 gets it and 180x360 does not.
  const Case kCases[] = {
      {1280, 720, "1280x720"}, {720, 1280, "1280x720"}, {720, 480, "1280x720"},
      {320, 180, "352x288"},   {180, 320, "352x288"},   {180, 480, "640x480"},
      {180, 360, "640x480"},   {640, 480, "640x480"},   {640, 360, "640x480"},
      {1920, 1080, "640x480"}, {0, 0, "640x480"},
  };
  for (const Case& c : kCases) {
    EXPECT_STREQ(c.preset, SelectSessionPreset(c.width, c.height)) << c.width << "x" << c.height;
  }
}

// A camera without formats runs on the session preset: its frames have the preset's size.
TEST_F(CameraControlsTest, CameraWithoutFormatsUsesTheSessionPreset) {
  struct Case {
    int32_t width, height;
    const char* preset;
    int32_t frame_width, frame_height;  // portrait: the preset upright
  };
  // The preset is named in landscape and the frame arrives upright, so 352x288 becomes 288 wide
  // and 352 high. The frame is not scaled to the requested 180x320.
  const Case kCases[] = {{720, 1280, "1280x720", 720, 1280},
                         {180, 320, "352x288", 288, 352},
                         {480, 640, "640x480", 480, 640}};
  for (const Case& c : kCases) {
    // The device list is replaced before Start, so that the capture opens this camera, which
    // offers no formats.
    platform::SetVideoDevicesForTesting({std::make_shared<platform::CameraDevice>(
        "bare", "Bare Camera", platform::CameraPosition::kBack,
        std::vector<platform::CameraFormat>{}, platform::CameraDevice::Capabilities())});
    Start(Config(c.width, c.height));
    EXPECT_EQ(c.preset, objc()->session()->SessionPreset());
    ASSERT_TRUE(Produce()) << c.preset;
    const auto frames = callback_.Frames();
    ASSERT_FALSE(frames.empty());
    // The newest frame belongs to this case even if the callback still holds frames from earlier
    // ones.
    EXPECT_EQ(c.frame_width, frames.back().width) << c.preset;
    EXPECT_EQ(c.frame_height, frames.back().height) << c.preset;
    capture_->Stop();
    capture_->UnInit();
    Settle();
  }
}

TEST_F(CameraControlsTest, HotPlugIsLoggedWhileTheSessionIsSetUp) {
  LogCapture logs;
  Start(Config());
  auto extra = std::make_shared<platform::CameraDevice>(
      "usb-1", "USB Camera", platform::CameraPosition::kUnspecified,
      platform::DefaultCameraFormats(), platform::CameraDevice::Capabilities());
  ASSERT_TRUE(platform::AttachVideoDeviceForTesting(extra));
  EXPECT_EQ(1, logs.Count("[Tag:event] AVCaptureDeviceWasConnectedNotification"));
  EXPECT_EQ(1, logs.Count("[v][camera]: device connected"));
  // The new device is listed after the built-in ones and disappears again when detached.
  EXPECT_EQ((std::vector<std::string>{"Back Camera", "Front Camera", "USB Camera"}),
            objc()->EnumerateAllCaptureDevices());
  ASSERT_TRUE(platform::DetachVideoDeviceForTesting("usb-1"));
  EXPECT_EQ(1, logs.Count("[Tag:event] AVCaptureDeviceWasDisconnectedNotification"));
  EXPECT_EQ(1, logs.Count("[v][camera]: device disconnected"));
  // After the observers are removed, plugging is silent.
  capture_->Stop();
  capture_->UnInit();
  Settle();
  ASSERT_TRUE(platform::AttachVideoDeviceForTesting(extra));
  ASSERT_TRUE(platform::DetachVideoDeviceForTesting("usb-1"));
  // The log counts add up over the whole test, so a count still at 1 shows that the second plug
  // and unplug logged nothing.
  EXPECT_EQ(1, logs.Count("device connected"));
  EXPECT_EQ(1, logs.Count("device disconnected"));
}

TEST(VideoCaptureFacadeTest, ProcessCameraAndFallbacks) {
  EXPECT_EQ(nullptr, CreateVideoCapture(1));
  VideoCaptureInterface* camera = CreateVideoCapture(0);
  ASSERT_NE(nullptr, camera);
  // Kind 0 yields the same object on each call here, so a caller must not treat it as its own
  // copy. Kind 1 yields null.
  EXPECT_EQ(camera, CreateVideoCapture(0));
  EXPECT_EQ(std::vector<int32_t>{0}, camera->GetSupportedFormats());
  const auto back = camera->GetSupportedResolution(0);
  ASSERT_EQ(4u, back.size());
  EXPECT_EQ(1920, back[0].width);
  EXPECT_EQ(4u, camera->GetSupportedResolution(1).size());

  // A facade without an implementation must answer calls without dereferencing it: actions give
  // -1, lists come back empty and switches give false. Init is the exception and reports 0.
  VideoCapture empty(nullptr);
  EXPECT_EQ(-1, empty.Start());
  EXPECT_EQ(-1, empty.SwitchCamera());
  EXPECT_EQ(-1, empty.GetCameraSource());
  EXPECT_EQ(-1, empty.SetExposure(1));
  EXPECT_EQ(-1.0f, empty.GetCameraMaxZoomFactor());
  EXPECT_EQ(0, empty.Init(VideoCaptureConfig()));
  EXPECT_TRUE(empty.GetSupportedResolution(0).empty());
  EXPECT_FALSE(empty.SetCameraAutoFocusFaceModeEnabled(true));
  // No callback: a delivered frame is dropped.
  VideoFrame frame(static_cast<uint8_t*>(nullptr), 0, 2, 2, kVideoNV12, 0);
  empty.DeliverFrame(&frame);
  empty.DeliverEvent(1);
}

}  // namespace
}  // namespace avbase
