/*
 * Exercises PngReader on files written to a temporary directory, and on the stored fuzz seeds. The
 * accepting tests compare the returned RGBA bytes with literal values, covering premultiplication,
 * grey, palette and 16-bit input. The refusing test patches valid files into bad ones with
 * PatchSize and uses the log text to tell at which stage the reader gave up. The seed test reads
 * header fields from the raw bytes and checks the decoded size against them.
 */
#include "render/png_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "logging/scoped_temp_dir.h"
#include "render/gl_test_util.h"
#include "render/png_test_util.h"

namespace avcore {
namespace {

TEST(PngReaderTest, PremultipliesColourByAlpha) {
  logtest::ScopedTempDir dir;
  const std::string path = dir.path() + "/p.png";
  const std::vector<uint8_t> pixels = {200, 100, 50,  128,  // half
                                       200, 100, 50,  255,  // opaque
                                       200, 100, 50,  0,    // transparent
                                       255, 255, 255, 1};
  ASSERT_TRUE(WritePng(path, 4, 1, PNG_FORMAT_RGBA, pixels));
  const std::shared_ptr<DrawBitmap> bitmap = PngReader(path);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->width, 4);
  EXPECT_EQ(bitmap->row_length, 4);
  EXPECT_EQ(bitmap->height, 1);
  // Each product is divided by 255 and truncated: 200 x 128 / 255 = 100.4 gives 100, and 50 x 128
  // / 255 = 25.1 gives 25. Opaque pixels are unchanged, transparent ones lose their colour, and
  // 255 at alpha 1 gives 1.
  const std::vector<uint8_t> expected = {100, 50, 25, 128, 200, 100, 50, 255,
                                         0,   0,  0,  0,   1,   1,   1,  1};
  EXPECT_EQ(std::vector<uint8_t>(bitmap->pixels.get(), bitmap->pixels.get() + 16), expected);
}

TEST(PngReaderTest, GreyAndPaletteFilesComeBackAsRgba) {
  logtest::ScopedTempDir dir;
  const std::string grey = dir.path() + "/grey.png";
  ASSERT_TRUE(WritePng(grey, 2, 1, PNG_FORMAT_GRAY, {10, 240}));
  std::shared_ptr<DrawBitmap> bitmap = PngReader(grey);
  ASSERT_TRUE(bitmap);
  // Grey spreads to all three colours, and a file without alpha comes back opaque, so
  // premultiplying changes nothing.
  const std::vector<uint8_t> expected = {10, 10, 10, 255, 240, 240, 240, 255};
  EXPECT_EQ(std::vector<uint8_t>(bitmap->pixels.get(), bitmap->pixels.get() + 8), expected);

  // A colour-mapped file: palette of two entries.
  const std::string palette = dir.path() + "/palette.png";
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = 2;
  image.height = 1;
  image.format = PNG_FORMAT_RGB_COLORMAP;
  // Must match the colour map below: 6 bytes at 3 an entry.
  image.colormap_entries = 2;
  const uint8_t colormap[6] = {255, 0, 0, 0, 0, 255};
  // Out of order on purpose: the first pixel is entry 1 (blue) and the second entry 0 (red), so a
  // reader that ignored the indices would fail.
  const uint8_t indices[2] = {1, 0};
  ASSERT_TRUE(png_image_write_to_file(&image, palette.c_str(), 0, indices, 0, colormap));
  bitmap = PngReader(palette);
  ASSERT_TRUE(bitmap);
  const std::vector<uint8_t> mapped = {0, 0, 255, 255, 255, 0, 0, 255};
  EXPECT_EQ(std::vector<uint8_t>(bitmap->pixels.get(), bitmap->pixels.get() + 8), mapped);
}

// Sixteen-bit files carry no gamma chunk here: their samples are read as the same sRGB values
// an 8-bit file holds, not as linear light (which would brighten 0x8080 grey to 186).
TEST(PngReaderTest, SixteenBitFilesKeepTheirValues) {
  logtest::ScopedTempDir dir;
  struct Case {
    const char* name;
    int color_type;
    std::vector<uint16_t> samples;
    std::vector<uint8_t> expected;  // premultiplied RGBA
  };
  // An 8-bit value v is v x 257 in 16 bits, so 0x8080 = 32896 = 128 x 257 must return as 128.
  // Alpha is full in each case, which keeps premultiplication out of the result.
  const Case cases[] = {
      {"grey", PNG_COLOR_TYPE_GRAY, {0x8080}, {128, 128, 128, 255}},
      {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, {200 * 257, 100 * 257, 50 * 257, 65535},
       {200, 100, 50, 255}},
      {"rgb", PNG_COLOR_TYPE_RGB, {0, 32896, 65535}, {0, 128, 255, 255}},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path() + "/" + c.name + ".png";
    ASSERT_TRUE(WritePng16(path, 1, 1, c.color_type, c.samples)) << c.name;
    const std::shared_ptr<DrawBitmap> bitmap = PngReader(path);
    ASSERT_TRUE(bitmap) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(bitmap->pixels.get(), bitmap->pixels.get() + 4), c.expected)
        << c.name;
  }
}

// Rewrites the width and height of a PNG's header chunk (and its CRC).
void PatchSize(const std::string& path, uint32_t width, uint32_t height) {
  std::string bytes = logtest::ReadFile(path);
  // The signature (8) and the whole header chunk (4 + 4 + 13 + 4) take 33 bytes, the last that the
  // writes below touch being byte 32.
  ASSERT_GT(bytes.size(), 33u);
  auto put = [&bytes](size_t at, uint32_t v) {
    // PNG stores integers with the high byte first.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put(16, width);  // signature 8, length 4, "IHDR" 4
  put(20, height);
  // The CRC covers the chunk type and its 13 data bytes, 17 from offset 12, and is stored right
  // after them at 29. With a stale CRC libpng would reject the header, and the size check under
  // test would never be reached.
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
  put(29, static_cast<uint32_t>(crc));
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(PngReaderTest, RefusesMissingMalformedAndOversizedFiles) {
  logtest::ScopedTempDir dir;
  // Counts are running totals over the whole test. "read png head failed!!" marks a file refused
  // at opening or in its header; "read png failed!!" marks one refused for its size or in
  // decoding.
  LogRecorder log;
  EXPECT_FALSE(PngReader(dir.path() + "/missing.png"));
  EXPECT_EQ(log.Count("[PngReader]read png head failed!! " + dir.path() + "/missing.png"), 1);

  const std::string text = dir.path() + "/text.png";
  std::ofstream(text) << "not a png";
  EXPECT_FALSE(PngReader(text));
  EXPECT_EQ(log.Count("read png head failed!!"), 2);

  // A pipe would block the reader until something wrote into it.
  const std::string pipe = dir.path() + "/pipe.png";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(PngReader(pipe));
  EXPECT_EQ(log.Count("read png head failed!!"), 3);

  // 65536 x 65536 x 4 wraps to 0 in 32 bits; the reader refuses before allocating.
  const std::string huge = dir.path() + "/huge.png";
  // Starts from a valid 1 x 1 file, so that the patched size is the only thing wrong with it.
  ASSERT_TRUE(WriteSolidPng(huge, 1, 1, 1, 2, 3));
  PatchSize(huge, 65536, 65536);
  EXPECT_FALSE(PngReader(huge));
  EXPECT_EQ(log.Count("read png failed!!"), 1);

  // Within the limit but with too little data: the decode fails cleanly.
  const std::string truncated = dir.path() + "/truncated.png";
  ASSERT_TRUE(WriteSolidPng(truncated, 1, 1, 1, 2, 3));
  // 64 x 64 passes the size limit, but the compressed data still holds a single pixel, so the
  // failure comes from the decode step.
  PatchSize(truncated, 64, 64);
  EXPECT_FALSE(PngReader(truncated));
  EXPECT_EQ(log.Count("read png failed!!"), 2);
}

// The PNG fuzz targets start from seed images of every kind the decoder takes; each decodes
// with the size its header gives.
TEST(PngReaderTest, FuzzSeedsCoverEveryKindAndDecode) {
  for (const char* target : {"png_reader_fuzz", "morvo_image_fuzz"}) {
    const std::filesystem::path corpus =
        std::filesystem::path(MORVO_TESTDATA_DIR) / "fuzz" / target;
    std::set<int> depths, colour_types;
    int interlaced = 0;
    int seeds = 0;
    std::error_code error;
    // With the error code, a missing directory gives an empty loop instead of an exception, and
    // the seed count below then fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(corpus, error)) {
      if (entry.path().extension() != ".png") continue;
      ++seeds;
      std::ifstream file(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                 std::istreambuf_iterator<char>());
      // Guards the fixed header offsets read below, the highest of which is 28.
      ASSERT_GE(bytes.size(), 33u) << entry.path();
      auto be32 = [&](size_t at) {
        // Widened to unsigned before shifting, since a high byte shifted by 24 could overflow an
        // int.
        return static_cast<int32_t>(uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
                                    uint32_t{bytes[at + 2]} << 8 | bytes[at + 3]);
      };
      // After the width at 16 and the height at 20, the header holds the bit depth at 24, the
      // colour type at 25 and the interlace method at 28, which is 0 or 1 and so adds up to a
      // count.
      depths.insert(bytes[24]);
      colour_types.insert(bytes[25]);
      interlaced += bytes[28];
      const std::shared_ptr<DrawBitmap> bitmap = PngReader(entry.path().string());
      ASSERT_TRUE(bitmap) << entry.path();
      EXPECT_EQ(bitmap->width, be32(16)) << entry.path();
      EXPECT_EQ(bitmap->height, be32(20)) << entry.path();
    }
    EXPECT_GE(seeds, 5) << corpus;
    EXPECT_TRUE(depths.count(8) && depths.count(16)) << corpus;
    // These are all the colour types PNG defines: grey, RGB, palette, grey with alpha and RGB with
    // alpha. Equality means that dropping the last seed of one type fails here.
    EXPECT_EQ(colour_types, (std::set<int>{0, 2, 3, 4, 6})) << corpus;
    EXPECT_GT(interlaced, 0) << corpus;
  }
}

}  // namespace
}  // namespace avcore
