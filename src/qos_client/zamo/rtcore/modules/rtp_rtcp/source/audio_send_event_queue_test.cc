/*
 * Walks one queue from empty to full and back to empty, checking order and the limit of 20.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_send_event_queue.h"

#include <gtest/gtest.h>

namespace rtcore_qos {
namespace {

TEST(AudioSendEventQueueTest, FifoOfAtMostTwentyEvents) {
  AudioSendEventQueue queue;
  AudioSendEventQueue::Event event;
  EXPECT_FALSE(queue.HasPending());
  EXPECT_FALSE(queue.Pop(&event));
  for (uint8_t key = 0; key < 20; ++key) {
    EXPECT_TRUE(queue.Push({static_cast<uint16_t>(100 + key), 101, key, 10}));
  }
  EXPECT_FALSE(queue.Push({500, 101, 99, 10}));
  ASSERT_TRUE(queue.Pop(&event));
  EXPECT_EQ(event.key, 0);
  EXPECT_EQ(event.duration_ms, 100);
  // The Pop above freed one slot, so key 20 goes in behind 1 to 19; the refused key 99 must not
  // show up below.
  EXPECT_TRUE(queue.Push({500, 101, 20, 10}));
  for (uint8_t key = 1; key <= 20; ++key) {
    ASSERT_TRUE(queue.Pop(&event));
    EXPECT_EQ(event.key, key);
  }
  EXPECT_FALSE(queue.HasPending());
}

}  // namespace
}  // namespace rtcore_qos
