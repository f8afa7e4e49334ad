/*
 * Drives the pacer with made-up times, then runs the virtual recorder and player on their own
 * threads against an AudioDeviceBuffer and a fake transport. The device tests attach the buffer,
 * initialise and start in that order, then poll what the transport has collected. They read it
 * under its mutex, because a device thread may still be running.
 */
#include "common/audio/audio_device/virtual_audio_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/audio/audio_device/audio_device_buffer.h"
#include "common/audio/audio_device/audio_device_test_support.h"

namespace rtcore {
namespace {

TEST(VirtualPacerTest, HundredStepsPerSecondOnSchedule) {
  VirtualPacer pacer;
  int total = 0;
  for (int64_t t = 0; t < 1000; t += 10) {
    const int steps = pacer.Advance(t);
    if (t == 0) {
      EXPECT_EQ(1, steps);  // the first step right after the start
    }
    total += steps;
    // A call halfway through a period must return 0 and leave the schedule alone, or the total
    // would miss 100.
    EXPECT_EQ(0, pacer.Advance(t + 5));  // too early for another
  }
  EXPECT_EQ(100, total);
}

TEST(VirtualPacerTest, CatchesUpAfterAStallOverSeveralIterations) {
  VirtualPacer pacer;
  for (int64_t t = 0; t <= 100; t += 10) pacer.Advance(t);
  // Eleven steps were taken up to 100 ms and 17 are due by 160. The cap allows 4 and leaves 2
  // over, which join the one due at 170.
  EXPECT_EQ(4, pacer.Advance(160));  // 50 ms late
  EXPECT_EQ(3, pacer.Advance(170));
  EXPECT_EQ(1, pacer.Advance(180));  // on schedule again
  EXPECT_EQ(1, pacer.Advance(190));
}

TEST(VirtualAudioDeviceTest, RecorderDeliversSilentBlocksAndStopJoins) {
  FakeTransport transport;
  AudioDeviceBuffer buffer;
  buffer.RegisterAudioCallback(&transport);
  VirtualAudioRecorder recorder(48000, 2);
  recorder.AttachAudioBuffer(&buffer);
  ASSERT_EQ(0, recorder.Init());
  ASSERT_EQ(0, recorder.InitRecording());
  buffer.StartRecording();
  ASSERT_EQ(0, recorder.StartRecording());
  EXPECT_EQ(0, recorder.StartRecording());  // no second thread
  EXPECT_EQ(-1, recorder.InitRecording());
  // Waits up to about a second for three blocks. The inner scope drops the lock before the sleep,
  // so that the transport can be filled meanwhile.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(transport.mutex);
      if (transport.record_blocks.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  recorder.StopRecording();
  size_t blocks;
  {
    std::lock_guard<std::mutex> lock(transport.mutex);
    blocks = transport.record_blocks.size();
    ASSERT_GE(blocks, 3u);
    // 10 ms at 48000 Hz is 480 samples per channel; two 16-bit channels make 4 bytes per frame.
    EXPECT_EQ(480u, transport.record_blocks[0]);
    EXPECT_EQ(4u, transport.last_bytes_per_frame);
    for (int16_t s : transport.recorded) ASSERT_EQ(0, s);
  }
  EXPECT_FALSE(recorder.Recording());
  // Two step periods: a thread that outlived the stop would add blocks here.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard<std::mutex> lock(transport.mutex);
  EXPECT_EQ(blocks, transport.record_blocks.size());
  EXPECT_EQ(0, recorder.Terminate());
  EXPECT_EQ(0, recorder.Terminate());
}

TEST(VirtualAudioDeviceTest, PlayerMarksPlayoutVirtualAndPulls) {
  FakeTransport transport;
  AudioDeviceBuffer buffer;
  buffer.RegisterAudioCallback(&transport);
  VirtualAudioPlayer player(16000, 1);
  player.AttachAudioBuffer(&buffer);
  buffer.SetPlayoutSampleRate(48000);  // ignored: playout is virtual
  EXPECT_EQ(16000u, buffer.PlayoutSampleRate());
  ASSERT_EQ(0, player.Init());
  ASSERT_EQ(0, player.InitPlayout());
  ASSERT_EQ(0, player.StartPlayout());
  EXPECT_EQ(-1, player.InitPlayout());
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(transport.mutex);
      if (transport.play_requests.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stop joins the thread, so it has to come before the lock below, which that thread may be
  // waiting for.
  player.StopPlayout();
  EXPECT_FALSE(player.Playing());
  std::lock_guard<std::mutex> lock(transport.mutex);
  EXPECT_GE(transport.play_requests.size(), 3u);
}

}  // namespace
}  // namespace rtcore
