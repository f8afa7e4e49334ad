/*
 * Messages are sent through PikeLog and read back from a capture object attached to the trace,
 * which covers filtering, prefixes, silencing and truncation. Further tests call the shared
 * string, file and PSNR helpers directly and compare them with hand-worked results.
 */
#include "codec/h264/common/codec_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "codec/h264/common/pike_utils.h"
#include "codec/h264/common/trace_capture_for_test.h"

namespace PikeCommon {
namespace {

// Formats the pointer with the same %p conversion as the code under test, so the expected text
// matches whatever form the C library prints, for null too.
std::string Prefix(const void* codec, const char* word) {
  char text[128];
  snprintf(text, sizeof(text), "[ViroD264] this = 0x%p, %s", codec, word);
  return text;
}

TEST(CodecTraceTest, DefaultLevelPassesErrorsAndWarningsOnly) {
  PikeCodecTrace trace;
  EXPECT_EQ(2, trace.trace_level());
  TraceCaptureForTest capture(&trace, trace.trace_level());
  for (int32_t level :
       {kPikeLogError, kPikeLogWarning, kPikeLogInfo, kPikeLogDebug, kPikeLogDetail}) {
    PikeLog(trace.log_context(), level, "level %d", level);
  }
  EXPECT_EQ((std::vector<int32_t>{1, 2}), capture.levels());
}

TEST(CodecTraceTest, PrefixNamesTheCodecAndTheSeverity) {
  int codec = 0;
  PikeCodecTrace trace;
  trace.SetCodecInstance(&codec);
  // Level 100 is above every level in the table, so nothing is filtered and only the choice of
  // prefix is tested.
  TraceCaptureForTest capture(&trace, 100);
  const struct {
    int32_t level;
    // Level 3 falls inside the prefix table and finds a Detail entry there, while 16, 0 and -3
    // fall outside it and take the fallback.
    const char* word;
  } cases[] = {{1, "Error:"}, {2, "Warning:"}, {3, "Detail:"}, {4, "Info:"},   {5, "Detail:"},
               {8, "Debug:"}, {16, "Detail:"}, {0, "Detail:"}, {-3, "Detail:"}};
  for (const auto& c : cases) PikeLog(trace.log_context(), c.level, " n=%d s=%s", 42, "x");
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(std::size(cases), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(Prefix(&codec, cases[i].word) + " n=42 s=x", lines[i]);
  }
}

TEST(CodecTraceTest, NullCodecLevelsAndSilencing) {
  PikeCodecTrace trace;
  {
    TraceCaptureForTest capture(&trace, kPikeLogDetail);
    PikeLog(trace.log_context(), kPikeLogError, "x");
    EXPECT_EQ(std::vector<std::string>{Prefix(nullptr, "Error:") + "x"}, capture.lines());
    trace.SetTraceLevel(-1);
    // The rejected -1 leaves the level that the capture was given.
    EXPECT_EQ(kPikeLogDetail, trace.trace_level());
    trace.SetTraceLevel(0);
    PikeLog(trace.log_context(), kPikeLogError, "dropped");
    EXPECT_EQ(1u, capture.lines().size());
  }
  // The level was last set to 0, so it is raised again; otherwise the filter would drop the
  // message before the null callback is ever tested.
  trace.SetTraceLevel(kPikeLogDetail);
  trace.SetTraceCallback(nullptr);
  PikeLog(trace.log_context(), kPikeLogError, "nowhere");  // no callback: dropped, no crash
}

TEST(CodecTraceTest, CutsLinesAt1023Characters) {
  PikeCodecTrace trace;
  TraceCaptureForTest capture(&trace);
  // The text alone overflows the 1024-byte buffer. A last character of 'a' shows that the cut
  // falls inside the argument, after the whole prefix.
  const std::string long_text(2000, 'a');
  PikeLog(trace.log_context(), kPikeLogError, "%s", long_text.c_str());
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(1023u, lines[0].size());
  EXPECT_EQ('a', lines[0].back());
}

TEST(PikeUtilsTest, BoundedStringCopies) {
  char destination[256];
  // With no zero byte in the array beforehand, the terminator that ends the 255 copied characters
  // must come from the copy itself.
  memset(destination, 'z', sizeof(destination));
  const std::string source(300, 'b');
  EXPECT_EQ(destination, PikeStrncpy(destination, 256, source.c_str()));
  EXPECT_EQ(std::string(255, 'b'), destination);

  char buffer[8] = "abc";
  // Three characters are present and the eighth byte is kept for the terminator, so four of the
  // seven new ones fit and "hij" is lost.
  PikeAppendString(buffer, sizeof(buffer), "defghij");
  EXPECT_STREQ("abcdefg", buffer);
  PikeAppendString(buffer, sizeof(buffer), "xyz");  // already full: unchanged
  EXPECT_STREQ("abcdefg", buffer);
  EXPECT_EQ('\0', buffer[7]);

  char small[16];
  EXPECT_EQ(9, PikeSnprintf(small, sizeof(small), "rec%d.yuv", 12));
  EXPECT_STREQ("rec12.yuv", small);
}

TEST(PikeUtilsTest, FileWrappersWriteAndAppend) {
  char path[] = "/tmp/pike_utils_testXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed, as the wrappers open the path themselves.
  close(fd);
  FILE* file = PikeFopen(path, "wb");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(4u, PikeFwrite("abcd", 1, 4, file));
  PikeFclose(file);
  // This mode keeps the four bytes already written, which "wb" would truncate; the seek then
  // places "ef" after them.
  file = PikeFopen(path, "r+b");
  ASSERT_NE(nullptr, file);
  EXPECT_EQ(0, PikeFseek(file, 0, SEEK_END));
  EXPECT_EQ(2u, PikeFwrite("ef", 1, 2, file));
  PikeFclose(file);
  PikeFclose(nullptr);
  file = fopen(path, "rb");
  // Six bytes are read into eight zeroed ones, so the rest terminates the string.
  char content[8] = {};
  EXPECT_EQ(6u, fread(content, 1, sizeof(content), file));
  fclose(file);
  EXPECT_STREQ("abcdef", content);
  EXPECT_EQ(nullptr, PikeFopen("/nonexistent-dir/x.yuv", "wb"));
  unlink(path);
}

TEST(PikeUtilsTest, Psnr) {
  std::vector<uint8_t> plane(16 * 20, 0);
  std::vector<uint8_t> other(16 * 20, 0);
  EXPECT_FLOAT_EQ(99.99f, PikeCalcPsnr(plane.data(), 20, plane.data(), 20, 16, 16));
  // One sample of 256 is off by 255, so the mean squared error is 255 * 255 / 256 and the peak
  // ratio is 256, about 24.08 dB.
  other[5 * 20 + 3] = 255;
  EXPECT_NEAR(10.0 * std::log10(256.0), PikeCalcPsnr(plane.data(), 20, other.data(), 20, 16, 16),
              1e-4);
  // Only the width counts, not the stride's slack.
  other[5 * 20 + 3] = 0;
  other[5 * 20 + 17] = 255;
  EXPECT_FLOAT_EQ(99.99f, PikeCalcPsnr(plane.data(), 20, other.data(), 20, 16, 16));
  // An empty plane is expected to score like an identical one, whereas a null plane gives -1.
  EXPECT_FLOAT_EQ(99.99f, PikeCalcPsnr(plane.data(), 20, other.data(), 20, 0, 16));
  EXPECT_FLOAT_EQ(-1.0f, PikeCalcPsnr(nullptr, 20, other.data(), 20, 16, 16));
  EXPECT_FLOAT_EQ(-1.0f, PikeCalcPsnr(plane.data(), 20, nullptr, 20, 16, 16));
}

}  // namespace
}  // namespace PikeCommon
