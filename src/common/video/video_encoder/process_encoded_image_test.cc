/*
 * Drives ProcessEncodedImage with small hand-written H.264 units and one real x264 picture, and
 * checks the delivered bytes, frame types, results and key-frame record. FakeFrame supplies the
 * fields and copy operation the template needs, Callback carries the flags under test, and Sink
 * plays the receiver and keeps what it is given. Frames may be converted in place, so expectations
 * are compared with separate byte vectors, and the copied flag tells a replaced frame from the
 * original one.
 */
#include "common/video/video_encoder/process_encoded_image.h"

#include <string>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/sps_parser.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "gtest/gtest.h"

namespace avbase {
namespace {

using Bytes = std::vector<uint8_t>;

struct FakeColorSpace {
  uint8_t primaries() const { return p; }
  uint8_t transfer() const { return t; }
  uint8_t matrix() const { return m; }
  int32_t range() const { return r; }
  uint8_t p = 2, t = 2, m = 2;
  int32_t r = 0;
};

// Stands in for the encoded frame record: the fields and operations the frame path uses.
struct FakeFrame {
  FakeFrame(const Bytes& bytes, int32_t type, int32_t codec)
      : frame_type_(type), codec_type_(codec), size_(static_cast<int32_t>(bytes.size())) {
    // The extra byte keeps the malloc request above zero for the empty vector that CopyWithPayload
    // passes in.
    payload_.reset(static_cast<uint8_t*>(std::malloc(bytes.size() + 1)));
    std::copy(bytes.begin(), bytes.end(), payload_.get());
  }
  static std::shared_ptr<FakeFrame> CopyWithPayload(const FakeFrame& src, uint8_t* payload,
                                                    int32_t size) {
    auto f = std::make_shared<FakeFrame>(Bytes(), src.frame_type_, src.codec_type_);
    f->color_space_ = src.color_space_;
    // Takes ownership of the caller's malloc'ed payload and frees the one-byte placeholder from
    // the constructor.
    f->payload_.reset(payload);
    f->size_ = size;
    f->copied = true;
    return f;
  }
  const uint8_t* Data() const { return payload_.get(); }
  uint8_t* MutableData() { return payload_.get(); }
  Bytes Bytes_() const { return Bytes(Data(), Data() + size_); }

  int32_t frame_type_;
  int32_t codec_type_;
  FakeColorSpace color_space_;
  int32_t size_;
  bool copied = false;

 private:
  // The payload comes from malloc, here or in CopyFrameWithBytes, so it must go back through free,
  // not delete.
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> payload_;
};

// The override only makes the class concrete: ProcessEncodedImage hands frames to its deliver
// argument and does not call OnEncodedImage.
class Callback : public GenericVideoEncoderCallback {
 public:
  Callback(int32_t flags, int32_t vui) : GenericVideoEncoderCallback(nullptr, flags, vui) {}
  int32_t OnEncodedImage(std::shared_ptr<EncodedVideoFrame>) override { return 0; }
};

struct Sink {
  int32_t operator()(std::shared_ptr<FakeFrame> f) {
    frames.push_back(f);
    // The frame is already stored, so its index is size minus one. A non-empty results list needs
    // an entry for every delivery: {-1, 0} fails the first frame and accepts the second.
    return results.empty() ? 0 : results[frames.size() - 1];
  }
  std::vector<std::shared_ptr<FakeFrame>> frames;
  std::vector<int32_t> results;
};

// The low five bits of the byte after the start code give the NAL type: 0x67 is 7 (SPS), 0x68 is 8
// (PPS), 0x65 is 5 (IDR slice).
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ProcessEncodedImageTest, ConvertsRecordsAndSplitsKeyFrames) {
  struct Case {
    const char* name;
    int32_t flags;
    int32_t type;
    std::vector<int32_t> results;
    std::vector<Bytes> delivered;
    std::vector<int32_t> types;
    int32_t result;
  };
  const Bytes all = Join({kSps, kPps, kIdr});
  // Start code and length prefix both take four bytes, so the size stays 8 + 8 + 7 = 23 and no
  // copy is needed.
  const Bytes prefixed = {0,    0,    0,    4,    0x67, 0x42, 0x00, 0x1F, 0,    0,    0,   4,
                          0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    3,    0x65, 0x88, 0x84};
  // The two parameter sets fill 4 + 4 bytes each, so the picture starts at offset 16.
  const Bytes info(prefixed.begin(), prefixed.begin() + 16);
  const Bytes picture(prefixed.begin() + 16, prefixed.end());
  const Case cases[] = {
      {"convert only", 1, kEncodedFrameKey, {}, {prefixed}, {1}, 0},
      {"convert and split", 3, kEncodedFrameKey, {}, {info, picture}, {3, 1}, 0},
      {"failed info frame still sends the picture",
       3,
       kEncodedFrameKey,
       {-1, 0},
       {info, picture},
       {3, 1},
       0},
      {"delta frames are not split", 3, kEncodedFrameDelta, {}, {prefixed}, {2}, 0},
      {"no conversion", 0, kEncodedFrameKey, {}, {all}, {1}, 0},
      {"receiver result comes back", 1, kEncodedFrameDelta, {-1}, {prefixed}, {2}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Callback cb(c.flags, 0);
    // A fixed clock makes the recorded key-frame time exactly 5000.
    cb.SetClockForTesting([] { return 5000; });
    Sink sink;
    sink.results = c.results;
    auto frame = std::make_shared<FakeFrame>(all, c.type, kVideoCodecH264);
    EXPECT_EQ(ProcessEncodedImage(&cb, frame, std::ref(sink)), c.result);
    // Stops before the loop could index frames that were not delivered.
    ASSERT_EQ(sink.frames.size(), c.delivered.size());
    for (size_t i = 0; i < c.delivered.size(); ++i) {
      EXPECT_EQ(sink.frames[i]->Bytes_(), c.delivered[i]) << i;
      EXPECT_EQ(sink.frames[i]->frame_type_, c.types[i]) << i;
    }
    int64_t last = 0, count = 0;
    cb.GetKeyFrameRecord(&last, &count);
    EXPECT_EQ(count, c.type == kEncodedFrameKey ? 1 : 0);
    // Without a key frame the time keeps its initial -1.
    EXPECT_EQ(last, c.type == kEncodedFrameKey ? 5000 : -1);
  }
}

TEST(ProcessEncodedImageTest, TrailerIsCutAndUnsplittableFramesPassWhole) {
  Callback cb(3, 0);
  Sink sink;
  // 23 bytes of units plus 8 of trailer make 31; the effective size of 23 differs from that, which
  // forces a shortened copy.
  Bytes with_trailer = Join({kSps, kPps, kIdr, {8, 0, 0, 0, 0, 0, 0, 0}});
  auto frame = std::make_shared<FakeFrame>(with_trailer, kEncodedFrameDelta, kVideoCodecH264);
  EXPECT_EQ(ProcessEncodedImage(&cb, frame, std::ref(sink)), 0);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_TRUE(sink.frames[0]->copied);
  EXPECT_EQ(sink.frames[0]->size_, static_cast<int32_t>(with_trailer.size() - 8));

  // A key frame holding only parameter sets has no picture to split off.
  Sink only;
  // Split is on, yet the original object must arrive with its key type, so neither conversion nor
  // splitting may copy it.
  auto params = std::make_shared<FakeFrame>(Join({kSps, kPps}), kEncodedFrameKey, kVideoCodecH264);
  EXPECT_EQ(ProcessEncodedImage(&cb, params, std::ref(only)), 0);
  ASSERT_EQ(only.frames.size(), 1u);
  EXPECT_EQ(only.frames[0]->frame_type_, kEncodedFrameKey);
  EXPECT_FALSE(only.frames[0]->copied);

  // A null frame returns before the callback or the sink is touched.
  EXPECT_EQ(ProcessEncodedImage(&cb, std::shared_ptr<FakeFrame>(), std::ref(only)),
            kVideoEncoderError);
}

TEST(ProcessEncodedImageTest, VuiIsRewrittenBeforeConversion) {
  h264_test::EncodeOptions o;
  o.frames = 1;
  o.interlaced = true;
  o.width = 320;
  o.height = 240;
  std::vector<h264_test::EncodedPicture> pics = h264_test::EncodeX264(o);
  ASSERT_EQ(pics.size(), 1u);
  Bytes au = h264_test::WithFourByteStartCodes(pics[0].data);

  // Conversion without splitting keeps the SPS at the front of the single delivered frame, where
  // the checks below read it.
  Callback cb(1, 1);
  Sink sink;
  auto frame = std::make_shared<FakeFrame>(au, kEncodedFrameKey, kVideoCodecH264);
  frame->color_space_.m = 1;
  frame->color_space_.p = 1;
  frame->color_space_.t = 1;
  // Range 2 is the value expected to come out as video_full_range_flag 1.
  frame->color_space_.r = 2;
  EXPECT_EQ(ProcessEncodedImage(&cb, frame, std::ref(sink)), 0);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_TRUE(sink.frames[0]->copied);
  const Bytes out = sink.frames[0]->Bytes_();
  ASSERT_GT(out.size(), 5u);
  ASSERT_EQ(out[4] & 0x1F, rtcore::H264::kSps);
  // The prefix is big-endian: 0, 0, 0, 4 would mean four bytes, counting the NAL header at out[4].
  const size_t sps_len = (size_t{out[0]} << 24) | (out[1] << 16) | (out[2] << 8) | out[3];
  ASSERT_LE(4 + sps_len, out.size());
  // Parsing starts after the one-byte NAL header, hence offset 5 and a length one shorter.
  std::optional<rtcore::SpsFields> sps = rtcore::SpsParser::ParseSps(&out[5], sps_len - 1);
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->matrix_coefficients, 1u);
  EXPECT_EQ(sps->video_full_range_flag, 1u);

  // HEVC frames and an unspecified colour space are left alone.
  Sink hevc;
  auto h = std::make_shared<FakeFrame>(au, kEncodedFrameKey, kVideoCodecHevc);
  h->color_space_.m = 1;
  // With flags 0 the start codes stay, so the output can be compared with the input byte for byte.
  Callback plain(0, 1);
  EXPECT_EQ(ProcessEncodedImage(&plain, h, std::ref(hevc)), 0);
  EXPECT_FALSE(hevc.frames[0]->copied);
  EXPECT_EQ(hevc.frames[0]->Bytes_(), au);
}

}  // namespace
}  // namespace avbase
