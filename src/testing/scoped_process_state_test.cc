/*
 * Changes many pieces of process-wide state inside an inner scope, then checks after the scope
 * that each reads as it did at the start. The values written differ from the starting ones and
 * from the fallbacks passed to the getters, so a leftover would show.
 */
#include "testing/scoped_process_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/video_capture_interface.h"
#include "common/audio/audio_device/ios/rtc_audio_session.h"
#include "common/audio/audio_device/ios/rtc_audio_session_configuration.h"
#include "common/rtcore/rtc_base/property_database.h"
#include "logging/log_printf.h"
#include "logging/scoped_temp_dir.h"
#include "logging/vyx_log_adapter.h"
#include "platform/audio/audio_session.h"
#include "platform/camera/camera_device.h"
#include "platform/camera/camera_session.h"
#include "platform/system/application_state.h"
#include "platform/video_compression/compression_session.h"

namespace morvo_testing {
namespace {

TEST(ScopedProcessStateForTest, LeavesNothingOfATestBehind) {
  auto& db = rtc::PropertyDatabase::Instance();
  // Weak, so the test does not itself keep the session alive; it can expire once the reset frees
  // the instance.
  std::weak_ptr<RTCAudioSession> session;
  // Declared outside the inner scope so that the log folder still exists when its files are read
  // after the reset.
  logtest::ScopedTempDir log_dir;
  const std::string log_files = log_dir.path() + "/Qiv_VYX_Log";
  {
    ScopedProcessStateForTest state;
    ASSERT_TRUE(VyxLogAdapter::GetInstance().Init(log_dir.path(), 3, 1024));
    VYX_LOG(rtc::kLogError, "T", "during the test");
    session = RTCAudioSession::sharedInstance();
    RTCAudioSessionConfiguration::rtCoreConfiguration()->ioBufferDuration = 1.0;
    RTCAudioSessionConfiguration::userConfiguration()->sampleRate = 8000;
    db.SetBool(true, rtc::kPropMicOpen, true);
    db.SetInt(false, rtc::kPropMicErrorCode, 5);
    platform::SetDeviceOrientationForTesting(3);
    platform::SetVideoDevicesForTesting({});
    platform::CompressionTestControls controls;
    controls.create_status = -1;
    platform::SetCompressionTestControls(controls);
    platform::SetApplicationStateForTesting(platform::ApplicationState::kBackground);
  }
  // The fallback false is the opposite of the stored true, so a surviving entry would fail the
  // check. The next line does the same with -1 against 5.
  EXPECT_FALSE(db.GetBool(true, rtc::kPropMicOpen, false));
  EXPECT_EQ(db.GetInt(false, rtc::kPropMicErrorCode, -1), -1);
  EXPECT_EQ(platform::CurrentDeviceOrientation(), 1);
  // The test had set an empty list, so a non-empty one shows that the starting devices are back.
  EXPECT_FALSE(platform::VideoDevices().empty());
  EXPECT_EQ(platform::GetCompressionTestControls().create_status, 0);
  EXPECT_EQ(platform::CurrentApplicationState(), platform::ApplicationState::kActive);
  EXPECT_TRUE(session.expired());
  EXPECT_NE(RTCAudioSessionConfiguration::rtCoreConfiguration()->ioBufferDuration, 1.0);
  EXPECT_NE(RTCAudioSessionConfiguration::userConfiguration()->sampleRate, 8000);
  // Logged after the reset closed the log, so this line must not reach the file. Exactly one file
  // is expected, the one opened inside the scope.
  VYX_LOG(rtc::kLogError, "T", "after the test");
  const std::vector<std::string> files = logtest::ListFiles(log_files);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(logtest::ReadFile(log_files + "/" + files[0]).find("after the test"),
            std::string::npos);
  ScopedProcessStateForTest::ResetAll();  // drop the records the checks made
}

}  // namespace
}  // namespace morvo_testing
