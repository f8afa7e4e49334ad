/*
 * Checks the audio decode path from the free function through the slot to a registered callback,
 * including the refusals on the way, and then the unwrapping of 16-bit sequence numbers to 64
 * bits. The callback counts its calls through the user pointer, which shows both that the pointer
 * arrives and that refused calls never reach it.
 */
#include "qos_client/zamo/rtcore/common_types/zamo_audio_decode.h"

#include <gtest/gtest.h>

#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "qos_client/zamo/rtcore/common_types/sequence_number_unwrapper.h"

namespace {

// Returns -2 for a concealment request because the slot itself answers -1, so the test can tell a
// passed-on result from a refusal.
int DecodeTwoSamples(void* user, uint32_t ssrc, const zamo_audio_decode_input* input,
                     zamo_audio_decode_output* output) {
  ++*static_cast<int*>(user);
  output->ssrc = ssrc;
  output->samples_per_channel = input->payload_length / 2;
  return input->plc == 1 ? -2 : 0;
}

TEST(ZamoAudioDecodeTest, RefusesNullHandleOrInput) {
  zamo_audio_decode_slot slot;
  zamo_audio_decode_input input = {};
  zamo_audio_decode_output output = {};
  EXPECT_EQ(zamo_on_audio_decode(nullptr, 1, &input, &output), -1);
  EXPECT_EQ(zamo_on_audio_decode(&slot, 1, nullptr, &output), -1);
}

TEST(ZamoAudioDecodeTest, WithoutCallbackWarnsWithTheSsrc) {
  zamo_audio_decode_slot slot;
  zamo_audio_decode_input input = {};
  zamo_audio_decode_output output = {};
  rtc::LogCaptureForTest log;
  EXPECT_EQ(zamo_on_audio_decode(&slot, 4242, &input, &output), -1);
  EXPECT_TRUE(log.Contains("<ZAMO> audio_decode_cb is null, ssrc:4242")) << log.Text();
}

TEST(ZamoAudioDecodeTest, HandsTheFrameToTheRegisteredCallback) {
  zamo_audio_decode_slot slot;
  int calls = 0;
  slot.Set(&DecodeTwoSamples, &calls);
  const uint8_t payload[4] = {1, 2, 3, 4};
  zamo_audio_decode_input input;
  // A non-zero start value makes the effect of the reset visible.
  input.plc = 7;
  zamo_audio_frame_reset(&input);
  zamo_audio_frame_reset(nullptr);
  EXPECT_EQ(input.plc, 0u);
  input.payload = payload;
  input.payload_length = sizeof(payload);
  zamo_audio_decode_output output = {};
  EXPECT_EQ(zamo_on_audio_decode(&slot, 9, &input, &output), 0);
  EXPECT_EQ(output.ssrc, 9u);
  EXPECT_EQ(output.samples_per_channel, 2u);
  input.plc = 1;
  EXPECT_EQ(zamo_on_audio_decode(&slot, 9, &input, &output), -2);
  EXPECT_EQ(calls, 2);
  // Registering null returns the slot to its initial state: the next decode gives -1 and the count
  // stays at 2.
  slot.Set(nullptr, nullptr);
  EXPECT_EQ(zamo_on_audio_decode(&slot, 9, &input, &output), -1);
  EXPECT_EQ(calls, 2);
}

TEST(SequenceNumberUnwrapperTest, UnwrapsAcrossTheWrapButNeverBelowZero) {
  struct Case {
    uint16_t first;
    uint16_t second;
    int64_t expected;
  };
  const Case cases[] = {
      {65535, 0, 65536},    // forward wrap
      {0, 65535, 65535},    // no wrap below 0
      {100, 32868, 32868},  // exactly 0x8000 ahead and larger: newer
      {32868, 100, 100},    // exactly 0x8000 behind
      {5, 3, 3},
  };
  for (const Case& c : cases) {
    rtcore_qos::SequenceNumberUnwrapper unwrapper;
    EXPECT_EQ(unwrapper.Unwrap(c.first), c.first);
    unwrapper.UpdateLast(c.first);
    EXPECT_EQ(unwrapper.Unwrap(c.second), c.expected) << c.first << " then " << c.second;
  }
  rtcore_qos::SequenceNumberUnwrapper unwrapper;
  // The low 16 bits of 65546 are 10, and 65530 lies 16 behind that across the wrap, so the result
  // is 65546 - 16 = 65530.
  unwrapper.UpdateLast(65536 + 10);
  EXPECT_EQ(unwrapper.Unwrap(65530), 65530);  // backward across the wrap
  EXPECT_EQ(unwrapper.last_value(), 65546);   // Unwrap keeps nothing
  unwrapper.Reset();
  EXPECT_EQ(unwrapper.Unwrap(7), 7);
}

}  // namespace
