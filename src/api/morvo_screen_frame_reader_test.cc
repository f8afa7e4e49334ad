/*
 * Checks how dictionary texts become package, audio and raw-frame structs, and how much of their
 * data may then be used. Table rows are JSON literals that pass through a Read function and then
 * the matching Usable check, so a row covers both steps. The sample data is Base64 for the bytes
 * 0, 1, 2 and so on, which makes the real length easy to count against the claimed one.
 */
#include "api/morvo_screen_frame_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ScreenFrameReaderTest, ReadsAPackageAndFillsMissingValuesWithZero) {
  MorvoScreenVideoPackage package;
  // Both time stamps need more than 32 bits, so a read through a narrower integer would show here.
  ASSERT_TRUE(ReadScreenVideoPackage(
      R"({"length":3,"width":720,"height":1280,"data":"AAEC","pts":1700000000123456,)"
      R"("dts":1700000000123000,"frameType":5,"screenWidth":1170,"screenHeght":2532})",
      &package));
  EXPECT_EQ(package.data, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(package.pts, 1700000000123456u);
  EXPECT_EQ(package.dts, 1700000000123000u);
  EXPECT_EQ(package.frameType, 5);
  EXPECT_EQ(package.screenHeght, 2532);
  EXPECT_EQ(UsableScreenPackageLength(package), 3);

  // Reads into the struct filled above, so the expected zeros also prove that the first read's
  // values are gone. A text, a negative pts, a number beyond int32_t and broken Base64 count as
  // missing values while the read itself succeeds.
  ASSERT_TRUE(
      ReadScreenVideoPackage(R"({"width":"wide","pts":-5,"height":1e300,"data":"@@"})", &package));
  EXPECT_EQ(package.width, 0);
  EXPECT_EQ(package.height, 0);
  EXPECT_EQ(package.pts, 0u);
  EXPECT_TRUE(package.data.empty());
  EXPECT_FALSE(ReadScreenVideoPackage("[1,2]", &package));
  EXPECT_FALSE(ReadScreenVideoPackage("", &package));
}

TEST(ScreenFrameReaderTest, HandsOnOnlyWhatTheDataHoldsWithinTheLimits) {
  // The length 9000000 exceeds kMaxScreenPackageBytes (8388608) and gives 0, not the 3 bytes
  // present: the limit applies to the claimed length, not to the smaller of the two.
  const struct {
    const char* text;
    int32_t usable;
  } kVideo[] = {
      {R"({"length":3,"width":8,"height":8,"data":"AAEC"})", 3},
      {R"({"length":100,"width":8,"height":8,"data":"AAEC"})", 3},  // claims more than it has
      {R"({"length":2,"width":8,"height":8,"data":"AAEC"})", 2},
      {R"({"length":0,"width":8,"height":8,"data":"AAEC"})", 0},
      {R"({"length":-1,"width":8,"height":8,"data":"AAEC"})", 0},
      {R"({"length":3,"width":0,"height":8,"data":"AAEC"})", 0},
      {R"({"length":3,"width":8,"height":4097,"data":"AAEC"})", 0},
      {R"({"length":9000000,"width":8,"height":8,"data":"AAEC"})", 0},
      {R"({"length":3,"width":8,"height":8})", 0},
  };
  for (const auto& c : kVideo) {
    MorvoScreenVideoPackage package;
    ReadScreenVideoPackage(c.text, &package);
    EXPECT_EQ(UsableScreenPackageLength(package), c.usable) << c.text;
  }
  const struct {
    const char* text;
    int32_t usable;
  } kAudio[] = {
      {R"({"channels":2,"sampleRate":48000,"size":4,"data":"AAECAw=="})", 4},
      {R"({"channels":2,"sampleRate":48000,"size":64,"data":"AAECAw=="})", 4},
      {R"({"channels":1,"sampleRate":48000,"size":3,"data":"AAECAw=="})", 2},
      {R"({"channels":0,"sampleRate":48000,"size":4,"data":"AAECAw=="})", 0},
      {R"({"channels":2,"sampleRate":0,"size":4,"data":"AAECAw=="})", 0},
      {R"({"channels":9,"sampleRate":48000,"size":4,"data":"AAECAw=="})", 0},
      {R"({"channels":2,"sampleRate":48000,"size":0,"data":"AAECAw=="})", 0},
      {"not a dictionary", 0},
  };
  for (const auto& c : kAudio) {
    MorvoScreenAudioFrame frame;
    // The result is ignored because the last row is no dictionary; its all-zero frame must give 0.
    ReadScreenAudioFrame(c.text, &frame);
    EXPECT_EQ(UsableScreenAudioSize(frame), c.usable) << c.text;
  }
}

}  // namespace

namespace {

// A 2 x 2 frame needs 2 luma rows and 1 chroma row: 6 bytes with strides of 2 ("AAECAwQF").
TEST(ScreenFrameReaderTest, RawFrameIsUsableOnlyWhenItsRowsAreThere) {
  // With a yStride of 4 the rows need 4 * 2 + 2 = 10 bytes, but 6 are there. The 3-wide row does
  // hold its 6 + 3 bytes, so its odd width alone rejects it.
  const struct {
    const char* text;
    bool usable;
  } kCases[] = {
      {R"({"width":2,"height":2,"yStride":2,"uvStride":2,"data":"AAECAwQF"})", true},
      {R"({"width":2,"height":2,"yStride":4,"uvStride":2,"data":"AAECAwQF"})", false},
      {R"({"width":2,"height":2,"yStride":1,"uvStride":2,"data":"AAECAwQF"})", false},
      {R"({"width":3,"height":2,"yStride":3,"uvStride":3,"data":"AAECAwQFBgcI"})", false},
      {R"({"width":2,"height":0,"yStride":2,"uvStride":2,"data":"AAECAwQF"})", false},
      {R"({"width":8192,"height":2,"yStride":8192,"uvStride":8192,"data":"AAECAwQF"})", false},
      {R"({"width":2,"height":2,"yStride":2,"uvStride":2})", false},
  };
  for (const auto& c : kCases) {
    MorvoScreenRawFrame frame;
    ASSERT_TRUE(ReadScreenRawFrame(c.text, &frame)) << c.text;
    EXPECT_EQ(UsableScreenRawFrame(frame), c.usable) << c.text;
  }
  MorvoScreenRawFrame frame;
  EXPECT_FALSE(ReadScreenRawFrame("nope", &frame));
}

}  // namespace
