#include "plugins/custom_detector.h"

#include <gtest/gtest.h>

namespace avcore {
namespace {

struct Host {
  int creates = 0;
  int processes = 0;
  int destroys = 0;
  void* extra = nullptr;
};

void Create(void* user) { static_cast<Host*>(user)->creates++; }
intptr_t Process(void*, uint32_t width, uint32_t height, int32_t rotation, int32_t format,
                 void* extra, void* user) {
  Host* host = static_cast<Host*>(user);
  host->processes++;
  host->extra = extra;
  return width * 10000 + height * 10 + rotation / 90 + format;
}
intptr_t OtherProcess(void*, uint32_t, uint32_t, int32_t, int32_t, void*, void*) { return -1; }
void Destroy(void* user) { static_cast<Host*>(user)->destroys++; }

TEST(CustomDetectorTest, CallsTheHostOnlyWhileArmedAndKeepsCallbacksOnARefusedSet) {
  CustomDetector detector;
  Host host;
  uint8_t pixels[16] = {};
  EXPECT_EQ(detector.OnProcess(pixels, 4, 4, 0, 0, nullptr), 0);  // created: no-op
  detector.OnCreate();

  ASSERT_EQ(detector.SetCallbacks(&host, &Create, &Process, &Destroy), 0);
  detector.OnCreate();
  int extra = 0;
  EXPECT_EQ(detector.OnProcess(pixels, 64, 48, 270, 0, &extra), 640483);
  EXPECT_EQ(host.extra, &extra);

  // A null callback is refused and the earlier callbacks stay in use.
  EXPECT_EQ(detector.SetCallbacks(&host, &Create, &OtherProcess, nullptr),
            CustomDetector::kErrMissingCallback);
  EXPECT_EQ(detector.SetCallbacks(&host, nullptr, &OtherProcess, &Destroy),
            CustomDetector::kErrMissingCallback);
  EXPECT_EQ(detector.OnProcess(pixels, 64, 48, 0, 0, nullptr), 640480);
  detector.OnDestroy();

  // Disarmed: no slot reaches the host any more, the callbacks stay for a later re-arm.
  detector.ResetUserDataPtr();
  EXPECT_EQ(detector.OnProcess(pixels, 64, 48, 0, 0, nullptr), 0);
  detector.OnCreate();
  detector.OnDestroy();
  EXPECT_EQ(host.creates, 1);
  EXPECT_EQ(host.processes, 2);
  EXPECT_EQ(host.destroys, 1);
}

bool g_host_looks = false;
bool HostLooks(void*) { return g_host_looks; }

// The active callback, when set, has the last word on whether a frame is prepared; without it a
// set process callback and user data are enough.
TEST(CustomDetectorTest, CanProcessAsksTheActiveCallbackOnlyWhenArmed) {
  CustomDetector detector;
  Host host;
  g_host_looks = true;
  detector.SetActiveCallback(&HostLooks);
  EXPECT_FALSE(detector.CanProcess());  // no callbacks yet
  ASSERT_EQ(detector.SetCallbacks(&host, &Create, &Process, &Destroy), 0);
  EXPECT_TRUE(detector.CanProcess());
  g_host_looks = false;
  EXPECT_FALSE(detector.CanProcess());
  detector.SetActiveCallback(nullptr);
  EXPECT_TRUE(detector.CanProcess());
  detector.SetActiveCallback(&HostLooks);
  g_host_looks = true;
  detector.ResetUserDataPtr();
  EXPECT_FALSE(detector.CanProcess());
}

}  // namespace
}  // namespace avcore
