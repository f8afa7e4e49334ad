/*
 * Walks through the process-wide singletons and test overrides one by one and puts each back to
 * its starting value. It keeps no state of its own, so it can be called at any point between
 * tests.
 */
#include "testing/scoped_process_state.h"

#include "capture/video_capture_interface.h"
#include "common/audio/audio_device/ios/rtc_audio_session.h"
#include "common/audio/audio_device/ios/rtc_audio_session_configuration.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "logging/vyx_log_adapter.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/audio_unit.h"
#include "platform/camera/camera_device.h"
#include "platform/camera/camera_session.h"
#include "platform/system/application_state.h"
#include "platform/system/class_registry.h"
#include "platform/system/main_run_loop.h"
#include "platform/video_compression/compression_session.h"

namespace morvo_testing {

namespace {
// The orientation the camera registry starts with (portrait).
constexpr int kStartOrientation = 1;
}  // namespace

// Runs from both the constructor and the destructor, and directly from tests, so each step has to
// be fit for repeated calls with nothing left to undo.
void ScopedProcessStateForTest::ResetAll() {
  VyxLogAdapter::GetInstance().Uninit();
  rtc::PropertyDatabase::Instance().ClearForTesting();
  // The kit's session wrapper first: it stops listening to the platform session it wraps.
  RTCAudioSession::freeInstance();
  // Null takes away the shared configurations, so values a test wrote into them are not seen by
  // the next reader.
  RTCAudioSessionConfiguration::setRtCoreConfiguration(nullptr);
  RTCAudioSessionConfiguration::setUserConfiguration(nullptr);
  platform::AudioSession::Shared()->ResetForTesting();
  platform::VirtualAudioIo::ResetForTesting();
  platform::CameraSession::SetManualFramesForTesting(false);
  platform::ResetVideoDevicesForTesting();
  platform::SetDeviceOrientationForTesting(kStartOrientation);
  platform::ResetCompressionTestControls();
  avbase::SetVideoCaptureForTesting(nullptr);
  platform::MainRunLoop::Shared()->ResetForTesting();
  platform::ResetClassRegistryForTesting();
  // The state is set only when it differs, so resetting a process that is already active makes no
  // state change.
  if (platform::CurrentApplicationState() != platform::ApplicationState::kActive) {
    platform::SetApplicationStateForTesting(platform::ApplicationState::kActive);
  }
}

}  // namespace morvo_testing
