/*
 * Checks the helpers at the edges of their ranges, with no encoder or fixture involved.
 */
#include "common/video/video_encoder/encoder_adapter_helpers.h"

#include <gtest/gtest.h>

namespace avbase {
namespace {

TEST(EncoderAdapterHelpersTest, SsrcParameterIsDecimalTextThatFits32Bits) {
  struct Case {
    const char* text;
    uint32_t ssrc;
  };
  // 4294967295 is the largest value kept; 4294967296 also has ten digits but needs 33 bits, so it
  // passes the length check and fails the range check.
  for (const Case& c : {Case{"", 0}, Case{"0", 0}, Case{"305419896", 305419896u},
                        Case{"4294967295", 4294967295u}, Case{"4294967296", 0},
                        Case{"99999999999", 0}, Case{"-1", 0}, Case{"+5", 0}, Case{"12a", 0},
                        Case{" 12", 0}, Case{"0000000042", 42}}) {
    EXPECT_EQ(ParseSsrcParameter(c.text), c.ssrc) << '"' << c.text << '"';
  }
}

TEST(EncoderAdapterHelpersTest, PictureIdsStartBelow32768) {
  // The seed comes from the clock, so only its range can be checked, not a particular value.
  for (int i = 0; i < 1000; ++i) EXPECT_LT(SeedPictureId(), 32768);
}

TEST(EncoderAdapterHelpersTest, ErrorEventCarriesTheNameAndBothCodes) {
  const auto event = MakeErrorEvent("ViroD264", -7, 0x10003006);
  EXPECT_EQ(event->type, kVideoEncoderEventError);
  EXPECT_EQ(event->implementation_name, "ViroD264");
  EXPECT_EQ(event->major_code, -7);
  EXPECT_EQ(event->minor_code, 0x10003006);
}

}  // namespace
}  // namespace avbase
