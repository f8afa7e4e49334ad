#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/timestamp_scaler.h"

#include <gtest/gtest.h>

#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet.h"

namespace rtcore_qos {
namespace {

// A redundant-audio entry has no decoder and so no decoder rate: a packet of that type (a RED
// block naming the RED type) must leave timestamps unscaled, not divide by zero on the way back.
TEST(TimestampScalerTest, EntryWithoutDecoderRateIsNotScaled) {
  DecoderDatabase database(nullptr);
  ASSERT_EQ(0, database.RegisterPayload(127, SdpAudioFormat("red", 16000, 1)));
  TimestampScaler scaler(database);
  Packet packet;
  packet.payload_type = 127;
  packet.timestamp = 0x8420FF;
  scaler.ToInternal(&packet);
  EXPECT_EQ(0x8420FFu, packet.timestamp);
  EXPECT_EQ(0x842100u, scaler.ToExternal(0x842100));
}

}  // namespace
}  // namespace rtcore_qos
