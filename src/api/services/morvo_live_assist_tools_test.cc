/*
 * Checks the image, text and conversion helpers, along with the folder and hardware-info classes,
 * against small inputs whose results can be worked out by hand. A global test environment points
 * MORVO_APP_DIR at a temporary directory before the first test runs and deletes it after the last.
 * PNG inputs are encoded in memory during the tests, and some are also written to disk so that
 * both ways of loading are covered. The device identifier test changes MORVO_APP_DIR for a while
 * and must put it back for whatever runs next.
 */
#include "api/services/morvo_live_assist_tools.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "api/services/morvo_live_file_tools.h"
#include "api/services/morvo_live_pusher_hardware_info.h"
#include "render/png_test_util.h"
#include "report/qiv_live_event_report_info_utils.h"

namespace {

// Everything these tests write goes to a temporary application directory.
class TemporaryAppDir : public ::testing::Environment {
 public:
  // The process id in the name keeps test processes running side by side out of each other's
  // files. The final 1 makes setenv replace a value inherited from the shell.
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("morvo_services_app_" + std::to_string(getpid()));
    setenv("MORVO_APP_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
};
// Initialising this constant registers the environment before main starts the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
const auto* const kTemporaryAppDir = ::testing::AddGlobalTestEnvironment(new TemporaryAppDir);

// Fills a picture with one straight RGBA colour, so a scaled result can be checked at a single
// pixel.
MorvoImage Solid(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  MorvoImage image = MorvoImage::Blank(width, height);
  for (size_t i = 0; i < image.pixels.size(); i += 4) {
    image.pixels[i] = r;
    image.pixels[i + 1] = g;
    image.pixels[i + 2] = b;
    image.pixels[i + 3] = a;
  }
  return image;
}

TEST(MorvoLiveAssistToolsTest, TextTools) {
  struct Case {
    const char* text;
    int length;
  };
  const Case cases[] = {
      {"hello", 5},
      {"\xE4\xB8\xAD\xE6\x96\x87", 4},  // U+4E2D U+6587
      {"\xE4\xB8\x80", 1},              // U+4E00: its low byte is zero
      {"\xF0\x9F\x98\x80", 3},          // surrogates D83D and DE00 (zero low byte)
      {"\xFF", 2},                      // an invalid byte counts as U+FFFD
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MorvoLiveAssistTools::getStringlength(c.text), c.length) << c.text;
  }
  EXPECT_EQ(MorvoLiveAssistTools::stringMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // The explicit length 7 keeps the zero byte and "def" in the string; built from the literal
  // alone it would already end at "abc".
  EXPECT_EQ(MorvoLiveAssistTools::stringMD5(std::string("abc\0def", 7)),
            MorvoLiveAssistTools::stringMD5("abc"));  // up to the first zero byte
  // The tilde is encoded although many encoders leave it alone, and the two UTF-8 bytes of one
  // character are escaped separately.
  EXPECT_EQ(MorvoLiveAssistTools::encodeURL("a-b_c.d~e f/g?h=i&j:\xC3\xA9"),
            "a-b_c.d%7Ee%20f%2Fg%3Fh%3Di%26j%3A%C3%A9");
  // Both readings must share one epoch and differ only in unit. The 1000 ms margin allows for the
  // time between the two calls, which may be evaluated in either order.
  EXPECT_GT(MorvoLiveAssistTools::getCurrentTimeUs() / 1000,
            static_cast<int64_t>(MorvoLiveAssistTools::getCurrentTime()) - 1000);
}

// Sixteen-bit samples without a gamma chunk are sRGB values like 8-bit ones, not linear light.
TEST(MorvoLiveAssistToolsTest, SixteenBitPngKeepsItsValues) {
  struct Case {
    const char* name;
    int color_type;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> expected;  // straight RGBA
  };
  // Multiplying by 257 repeats a byte in both halves of a 16-bit sample: 200 * 257 = 0xC8C8.
  // Reduction to 8 bits therefore has an exact answer, and brightening from a linear-light reading
  // would show up.
  const Case cases[] = {
      {"grey", PNG_COLOR_TYPE_GRAY, {0x8080}, {128, 128, 128, 255}},
      {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, {200 * 257, 100 * 257, 50 * 257, 65535},
       {200, 100, 50, 255}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> png = avcore::EncodePng16(1, 1, c.color_type, c.samples);
    ASSERT_FALSE(png.empty()) << c.name;
    const MorvoImage image = MorvoImage::ImageWithPngData(png.data(), png.size());
    EXPECT_EQ(image.pixels, c.expected) << c.name;
    const std::string path = ::testing::TempDir() + "/sixteen_" + c.name + ".png";
    ASSERT_TRUE(avcore::WritePng16(path, 1, 1, c.color_type, c.samples));
    EXPECT_EQ(MorvoImage::ImageWithContentsOfFile(path).pixels, c.expected) << c.name;
    std::filesystem::remove(path);
  }
}

// Rewrites the height in a PNG's header chunk, and its CRC.
void PatchHeight(std::vector<uint8_t>* png, uint32_t height) {
  // The height sits at byte 20, after the 8-byte signature, the chunk length, the chunk type and
  // the width, 4 bytes each. PNG stores it with the high byte first.
  for (int i = 0; i < 4; ++i) (*png)[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  uint32_t crc = 0xFFFFFFFFu;  // CRC-32 of "IHDR" and its 13 bytes
  // Bytes 12 to 28 are the chunk type and its data; the CRC itself follows at 29. Without a
  // matching CRC the reader could refuse the file for that reason, and the size check would go
  // untested.
  for (int i = 12; i < 29; ++i) {
    crc ^= (*png)[i];
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  for (int i = 0; i < 4; ++i) (*png)[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

// This is a high-water mark that does not fall when memory is freed, so a large allocation shows
// even after its release. Linux reports it in kilobytes.
long PeakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 16384 x 16384 header over one row of data cannot hold its picture: it is refused before
// the reader sets aside the 1 GiB picture (the peak resident size shows whether it did).
TEST(MorvoLiveAssistToolsTest, ShortPngDataIsRefusedBeforeThePictureIsAllocated) {
  const std::vector<uint8_t> row = avcore::SolidRgba(kMorvoImageMaxSide, 1, 10, 20, 30);
  png_image write;
  memset(&write, 0, sizeof(write));
  write.version = PNG_IMAGE_VERSION;
  write.width = kMorvoImageMaxSide;
  write.height = 1;
  write.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes the data and
  // sets size to the bytes used.
  ASSERT_TRUE(png_image_write_to_memory(&write, nullptr, &size, 0, row.data(), 0, nullptr));
  std::vector<uint8_t> png(size);
  ASSERT_TRUE(png_image_write_to_memory(&write, png.data(), &size, 0, row.data(), 0, nullptr));
  png.resize(size);
  PatchHeight(&png, kMorvoImageMaxSide);
  const std::string path = ::testing::TempDir() + "/short.png";
  {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }

  // Taken after the test's own buffers are filled, so that they do not count towards the growth.
  const long before_kb = PeakResidentKb();
  // 16384 x 16384 pixels need at least 33554432 bytes once inflated, at one bit each. At 1032 to 1
  // that takes 32514 bytes of PNG, far more than one flat row compresses to.
  EXPECT_TRUE(MorvoImage::ImageWithPngData(png.data(), png.size()).empty());
  EXPECT_TRUE(MorvoImage::ImageWithContentsOfFile(path).empty());
  // 256 MiB leaves room for ordinary allocations yet is a quarter of what the full picture would
  // take.
  EXPECT_LT(PeakResidentKb() - before_kb, 256 * 1024);
  std::filesystem::remove(path);

  // A picture that deflate did pack tightly still loads: a flat 2048 x 2048 one.
  const std::vector<uint8_t> flat = avcore::SolidRgba(2048, 2048, 1, 2, 3);
  // The same bound asks only 509 bytes of a 2048 x 2048 picture: 524288 bytes inflated, divided by
  // 1032 and rounded up.
  write.width = write.height = 2048;
  size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&write, nullptr, &size, 0, flat.data(), 0, nullptr));
  png.resize(size);
  ASSERT_TRUE(png_image_write_to_memory(&write, png.data(), &size, 0, flat.data(), 0, nullptr));
  const MorvoImage loaded = MorvoImage::ImageWithPngData(png.data(), size);
  EXPECT_EQ(loaded.width, 2048);
  EXPECT_EQ(loaded.pixels, flat);
}

TEST(MorvoLiveAssistToolsTest, PngRoundTripAndPixelBuffers) {
  // A 2 x 1 PNG: opaque red, half-transparent blue.
  const uint8_t rgba[] = {255, 0, 0, 255, 0, 0, 255, 128};
  png_image write;
  memset(&write, 0, sizeof(write));
  write.version = PNG_IMAGE_VERSION;
  write.width = 2;
  write.height = 1;
  write.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&write, nullptr, &size, 0, rgba, 0, nullptr));
  std::vector<uint8_t> png(size);
  ASSERT_TRUE(png_image_write_to_memory(&write, png.data(), &size, 0, rgba, 0, nullptr));

  const MorvoImage image = MorvoImage::ImageWithPngData(png.data(), png.size());
  ASSERT_FALSE(image.empty());
  EXPECT_EQ(image.pixels, std::vector<uint8_t>(rgba, rgba + 8));
  // Data cut off halfway must give no image rather than a partly filled one.
  EXPECT_TRUE(MorvoImage::ImageWithPngData(png.data(), png.size() / 2).empty());
  EXPECT_TRUE(MorvoImage::ImageWithContentsOfFile("/nonexistent.png").empty());

  size_t length = 0;
  const MorvoMallocedBytes copy = MorvoLiveAssistTools::dataFromImage(image, &length);
  ASSERT_EQ(length, 8u);
  EXPECT_EQ(memcmp(copy.get(), rgba, 8), 0);
  const MorvoMallocedBytes bgra = MorvoLiveAssistTools::dataRGBAFromImage(image);
  // The blue pixel, 255 at alpha 128, becomes (255 * 128 + 127) / 255 = 128 and moves to the first
  // byte of its group.
  const uint8_t expected_bgra[] = {0, 0, 255, 255, 128, 0, 0, 128};  // premultiplied
  EXPECT_EQ(memcmp(bgra.get(), expected_bgra, 8), 0);

  // The block must come from malloc because its deleter uses free.
  MorvoMallocedBytes buffer(static_cast<uint8_t*>(malloc(8)));
  memcpy(buffer.get(), rgba, 8);
  const MorvoImage wrapped = MorvoLiveAssistTools::convertBufferToUIImage(std::move(buffer), 2, 1);
  EXPECT_EQ(wrapped.pixels, image.pixels);
}

TEST(MorvoLiveAssistToolsTest, CopiesNoMoreThanTheImageHolds) {
  MorvoImage image = Solid(4, 4, 1, 2, 3, 4);
  // The rows really take 16 bytes, 64 in all. The claim of 64 per row makes the reported length 64
  // * 4 = 256.
  image.bytesPerRow = 64;  // claims four times the rows it holds
  size_t length = 0;
  const MorvoMallocedBytes copy = MorvoLiveAssistTools::dataFromImage(image, &length);
  ASSERT_EQ(length, 256u);
  // Byte 63 is the alpha of the last real pixel, which shows that everything held was copied.
  EXPECT_EQ(copy.get()[63], 4);
  EXPECT_EQ(copy.get()[64], 0);  // beyond the pixels: zero, not read past
  // Draw finds fewer pixels than the rows claim and returns an empty image instead of sampling.
  EXPECT_TRUE(MorvoLiveAssistTools::imageCompressWithSimple(image, 2, 2).empty());
  EXPECT_EQ(MorvoLiveAssistTools::dataFromImage(MorvoImage()), nullptr);
}

TEST(MorvoLiveAssistToolsTest, ScalesImages) {
  const MorvoImage image = Solid(8, 4, 10, 20, 30, 255);
  // The width is halved and the height kept, which shows that this method does not preserve the
  // aspect.
  const MorvoImage exact = MorvoLiveAssistTools::imageCompressWithSimple(image, 4, 4);
  ASSERT_EQ(exact.width, 4);
  ASSERT_EQ(exact.height, 4);
  EXPECT_EQ(exact.pixels[0], 10);
  EXPECT_EQ(exact.pixels[3], 255);

  // The drawn area is 4 x 2 in the corner of an 8 x 4 canvas, so the last pixel, at column 7 of
  // row 3, must have alpha 0.
  const MorvoImage half = MorvoLiveAssistTools::imageCompressWithSimpleScale(image, 0.5);
  ASSERT_EQ(half.width, 8);
  EXPECT_EQ(half.pixels[3], 255);                  // top-left: drawn
  EXPECT_EQ(half.pixels[(3 * 8 + 7) * 4 + 3], 0);  // bottom-right: left transparent

  const MorvoImage narrow = MorvoLiveAssistTools::imageCompressWithSimpleTargetWidth(image, 4);
  EXPECT_EQ(narrow.width, 4);
  EXPECT_EQ(narrow.height, 2);  // aspect kept
  EXPECT_EQ(narrow.pixels[3], 255);
  // A zero target width and an empty source both skip the drawing and end in the logged failure.
  EXPECT_TRUE(MorvoLiveAssistTools::imageCompressWithSimpleTargetWidth(image, 0).empty());
  EXPECT_TRUE(MorvoLiveAssistTools::imageCompressWithSimpleTargetWidth(MorvoImage(), 4).empty());
}

TEST(MorvoLiveAssistToolsTest, ConvertsNV12AndScalesI420) {
  // Strides twice the width leave zero padding after each row, so a converter that ignored them
  // would bring zeros into the output.
  const int width = 4, height = 2, y_stride = 8, uv_stride = 8;
  std::vector<uint8_t> nv12(y_stride * height + uv_stride * height / 2, 0);
  for (int y = 0; y < height; ++y) memset(&nv12[y * y_stride], 100, width);
  for (int x = 0; x < width; x += 2) {
    nv12[y_stride * height + x] = 50;       // U
    nv12[y_stride * height + x + 1] = 200;  // V
  }
  std::vector<uint8_t> i420(width * height * 3 / 2, 0);
  ASSERT_EQ(MorvoLiveAssistTools::convertToI420(nv12.data(), i420.data(), width, height, y_stride,
                                                uv_stride),
            0);
  EXPECT_EQ(i420[0], 100);
  // In the packed 4 x 2 result U starts at byte 8 and V at byte 10.
  EXPECT_EQ(i420[width * height], 50);
  EXPECT_EQ(i420[width * height * 5 / 4], 200);
  std::vector<uint8_t> scaled(8 * 4 * 3 / 2, 0);
  ASSERT_EQ(MorvoLiveAssistTools::I420Scale(i420.data(), width, height, scaled.data(), 8, 4), 0);
  // The 8 x 4 output has 32 luma bytes, then 8 of U and 8 of V. Bytes 31, 32 and 47 are the last
  // Y, the first U and the last V, so a misplaced plane boundary would show.
  EXPECT_EQ(scaled[31], 100);
  EXPECT_EQ(scaled[32], 50);
  EXPECT_EQ(scaled[47], 200);
  EXPECT_NE(MorvoLiveAssistTools::convertToI420(nullptr, i420.data(), width, height, 8, 8), 0);
}

TEST(MorvoLiveFileToolsTest, FoldersArePrivateUnderTheApplicationDirectory) {
  const std::string log = MorvoLiveFileTools::getInfomationReportLogPath();
  EXPECT_EQ(log, std::string(getenv("MORVO_APP_DIR")) + "/MorvoLivePush/EventLog");
  // Asking for the path must also have created the folder, with access for its owner alone.
  struct stat info;
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(MorvoLiveFileTools::getWatermarkImageCachePath().empty());
}

TEST(MorvoLivePusherHardwareInfoTest, AddressPrefersEn0ThenEn2AndNeverIPv6) {
  using Address = MorvoLivePusherHardwareInfo::InterfaceAddress;
  // en2 is listed first, so its loss to en0 shows that the interface name decides, not the order.
  EXPECT_EQ(MorvoLivePusherHardwareInfo::IPAddressOf({{"en2", true, false, "10.0.0.2"},
                                                      {"en0", true, false, "10.0.0.1"},
                                                      {"en0", true, true, "fe80::1"}}),
            "10.0.0.1");
  // Neither en0 entry qualifies, one being IPv6 and the other having its first flag false, so en2
  // is used.
  EXPECT_EQ(MorvoLivePusherHardwareInfo::IPAddressOf({{"en0", true, true, "fe80::1"},
                                                      {"en0", false, false, "10.0.0.9"},
                                                      {"en2", true, false, "10.0.0.2"}}),
            "10.0.0.2");
  EXPECT_EQ(MorvoLivePusherHardwareInfo::IPAddressOf(
                {{"en0", true, false, "10.0.0.1"}, {"en0", true, false, "10.0.0.3"}}),
            "10.0.0.3");  // a later address of the same family replaces the earlier
  EXPECT_EQ(MorvoLivePusherHardwareInfo::IPAddressOf(std::vector<Address>{}), "0.0.0.0");
  // The machine's real address is unknown to the test, so it only requires some text.
  EXPECT_FALSE(MorvoLivePusherHardwareInfo::getIPAddress().empty());
  EXPECT_EQ(MorvoLivePusherHardwareInfo::getTerminalType(), "phone");
  EXPECT_EQ(MorvoLivePusherHardwareInfo::generateUUID().size(), 36u);
}

// The vendor identifier is the reports' stand-in, as UUID text, stable from call to call, also
// when the application directory cannot keep it.
TEST(MorvoLivePusherHardwareInfoTest, DeviceIdIsTheReportsIdentifierAsStableUuidText) {
  // Upper-case hex in groups of 8-4-4-4-12 (std::regex trips gcc's uninitialised-use warning).
  const auto is_uuid = [](const std::string& id) {
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
      // Groups of 8, 4, 4, 4 and 12 digits put the dashes at indexes 8, 13, 18 and 23, and make 36
      // characters in all.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? id[i] != '-' : !(isdigit(static_cast<unsigned char>(id[i])) ||
                                  (id[i] >= 'A' && id[i] <= 'F')))
        return false;
    }
    return true;
  };
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returns.
  const std::string app_dir = getenv("MORVO_APP_DIR");
  // A regular file in the path: no directory can be made there.
  const std::string blocker = app_dir + "/not_a_directory";
  std::ofstream(blocker) << "x";
  const std::string unwritable = blocker + "/app";
  for (const std::string& dir : {app_dir, unwritable}) {
    SCOPED_TRACE(dir);
    setenv("MORVO_APP_DIR", dir.c_str(), 1);
    const std::string id = MorvoLivePusherHardwareInfo::getDeviceId();
    EXPECT_TRUE(is_uuid(id)) << id;
    // The second call must repeat the identifier even under the blocked path, where no file can
    // hold it.
    EXPECT_EQ(MorvoLivePusherHardwareInfo::getDeviceId(), id);
    // The reports carry the same identifier without dashes and in lower case, so it is brought to
    // that form before comparing.
    std::string digits;
    for (char c : id) {
      if (c != '-') digits += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(QivLiveEventReportInfoUtils::getPhoneUUID(), digits);
    EXPECT_EQ(QivLiveEventReportInfoUtils::getCommomProperties()["device_id"], digits);
  }
  // Later tests read this variable and would otherwise be left with the blocked path.
  setenv("MORVO_APP_DIR", app_dir.c_str(), 1);
}

}  // namespace
