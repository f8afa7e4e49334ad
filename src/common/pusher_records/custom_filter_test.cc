/*
 * Drives the filter with plain functions in place of a host. Create and Destroy count in the Host
 * passed as user pointer, and Process adds 100 to the texture id, so each result shows whether the
 * callback ran. The tests go from an empty filter through an armed one to one whose user data is
 * reset.
 */
#include "common/pusher_records/custom_filter.h"

#include <gtest/gtest.h>

namespace avcore {
namespace {

struct Host {
  int creates = 0;
  int destroys = 0;
};

void Create(void* user, platform::EglContext*) { static_cast<Host*>(user)->creates++; }
uint32_t Process(uint32_t texture, uint32_t, uint32_t, int64_t, void*) { return texture + 100; }
void Destroy(void* user) { static_cast<Host*>(user)->destroys++; }

TEST(CustomFilterTest, PassesTexturesThroughUntilArmedAndAfterTheUserDataIsReset) {
  CustomFilter filter;
  Host host;
  EXPECT_EQ(filter.OnProcess(7, 16, 16, 0), 7u);
  // Only the process callback is missing, yet the whole set is refused, the user pointer included.
  EXPECT_EQ(filter.SetCallbacks(&host, &Create, nullptr, &Destroy),
            CustomFilter::kErrMissingCallback);
  EXPECT_EQ(filter.OnProcess(7, 16, 16, 0), 7u);  // nothing was stored
  ASSERT_EQ(filter.SetCallbacks(&host, &Create, &Process, &Destroy), 0);
  // A null context is enough because Create ignores that argument.
  filter.OnCreate(nullptr);
  EXPECT_EQ(filter.OnProcess(7, 16, 16, 0), 107u);
  filter.OnDestroy();
  EXPECT_EQ(host.creates, 1);
  EXPECT_EQ(host.destroys, 1);
  // From here texture 7 comes back as 7 and not 107, and the second OnDestroy leaves the count at
  // 1.
  filter.ResetUserDataPtr();
  EXPECT_EQ(filter.OnProcess(7, 16, 16, 0), 7u);
  filter.OnDestroy();
  EXPECT_EQ(host.destroys, 1);
}

bool Yes(void*) { return true; }
bool No(void*) { return false; }

// The render loop asks whether the filter would look at a texture before it makes one.
TEST(CustomFilterTest, ProcessesOnlyWhileArmedAndActive) {
  CustomFilter filter;
  Host host;
  EXPECT_FALSE(filter.Processes());
  ASSERT_EQ(filter.SetCallbacks(&host, &Create, &Process, &Destroy), 0);
  EXPECT_TRUE(filter.Processes());  // no active callback: always
  filter.SetActiveCallback(&No);
  EXPECT_FALSE(filter.Processes());
  filter.SetActiveCallback(&Yes);
  EXPECT_TRUE(filter.Processes());
  // Yes is still installed, so the false that follows comes from the missing user data, which is
  // tested before the active callback is asked.
  filter.ResetUserDataPtr();
  EXPECT_FALSE(filter.Processes());
}

}  // namespace
}  // namespace avcore
