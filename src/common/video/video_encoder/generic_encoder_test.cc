/*
 * Checks GenericEncoder and its callback at three levels: the key-frame decision on a clock the
 * test moves by hand, each payload step called alone, and the whole OnEncodedImage path. Fakes
 * stand at both ends: an encoder that notes what reaches it, and receivers that keep what comes
 * out. Small hand-made Annex B units give exact byte counts, while libx264 streams show that a
 * rewritten stream still decodes. Order matters throughout: the VUI rewrite needs start codes, the
 * conversion overwrites them in place with lengths, and the split then walks those lengths.
 */
#include "common/video/video_encoder/generic_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/h264_test_builder.h"
#include "common/rtcore/common_video/h264/sps_parser.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/encoded_video_frame.h"
#include "common/rtcore/rtc_base/logging.h"
#include "gtest/gtest.h"

namespace avbase {
namespace {

using Bytes = std::vector<uint8_t>;

using h264_test::LogCapture;

// Stands in for the real encoder: each call leaves its arguments in a public member, which the
// tests read to see what GenericEncoder let through or changed.
class FakeEncoder : public VideoEncoder {
 public:
  int32_t InitEncode(const VideoEncoderSettings&, int32_t mode) override {
    init_mode = mode;
    return init_result;
  }
  // The comma expression counts the call and still returns 0.
  int32_t Release() override { return ++releases, 0; }
  int32_t RegisterEncodeCompleteCallback(VideoEncoderCallback* cb) override {
    callback = cb;
    return 0;
  }
  // Keeps the frame type and ignores the frame, which is why Harness can encode a null picture.
  int32_t Encode(std::shared_ptr<VideoFrame>, int32_t frame_type) override {
    types.push_back(frame_type);
    return 0;
  }
  int32_t CompleteFrames() override { return 0; }
  std::vector<int32_t> GetSupportedInputTypes() override { return {kVideoInputI420}; }
  int32_t SetRates(uint32_t bps, uint32_t fps) override {
    rates = {bps, fps};
    return 0;
  }
  int32_t SetOption(std::shared_ptr<VideoEncoderOptionBase> o) override {
    set_ids.push_back(o->id);
    return 0;
  }
  // Writes into the caller's option object for one id and leaves other options as they came, still
  // answering 0. A changed value therefore proves that the same object travelled down and back.
  int32_t GetOption(std::shared_ptr<VideoEncoderOptionBase> o) override {
    if (o->id == kVideoEncoderOptionImplementation) o->value = kVideoEncoderHardware;
    return 0;
  }

  VideoEncoderCallback* callback = nullptr;
  // -1 is no mode used here, so it tells "not initialised" from mode 0.
  int32_t init_mode = -1;
  // Set by a test to make InitEncode fail with a chosen code.
  int32_t init_result = 0;
  int releases = 0;
  std::vector<int32_t> types;
  std::pair<uint32_t, uint32_t> rates;
  std::vector<int32_t> set_ids;
};

// Receiver for the tests that drive GenericEncoder. Those tests push no pictures through the
// callback, so frames are dropped and just the events are kept.
class RecordingReceiver : public VideoEncoderCallback {
 public:
  int32_t OnEncodedImage(std::shared_ptr<EncodedVideoFrame>) override { return 0; }
  void OnEncoderEvent(std::shared_ptr<VideoEncoderEventBase> e) override { events.push_back(e); }
  std::vector<std::shared_ptr<VideoEncoderEventBase>> events;
};

using TestCallback = GenericVideoEncoderCallback;

// Wires fake encoder, callback and GenericEncoder together on a hand-set clock. Nothing delivers
// pictures by itself: a test calls KeyFrameOutAt to play the encoder's output and EncodeAt to play
// the plugin's input.
struct Harness {
  explicit Harness(int32_t mode, bool periodic = false, uint32_t interval_s = 0)
      : callback(&receiver, GenericVideoEncoderCallback::kConvertToLengthPrefixes, 0),
        generic(&encoder, &callback) {
    // The lambda reads `now` through `this` at each call, so assigning `now` is enough to move
    // time. It also ties the callback to this Harness object's address.
    callback.SetClockForTesting([this] { return now; });
    VideoEncoderSettings settings;
    settings.periodic_key_frames = periodic;
    settings.key_frame_interval = interval_s;
    generic.InitEncode(settings, mode);
  }
  // Returns the frame type the encoder was given, after the key-frame decision. The value is the
  // last one the fake stored, so it belongs to this call because Encode passes each picture on.
  int32_t EncodeAt(int64_t t, int32_t requested) {
    now = t;
    generic.Encode(nullptr, requested);
    return encoder.types.back();
  }
  // Records the key frame directly, without a payload, which sets the last key-frame time to `t`
  // and raises the count by one.
  void KeyFrameOutAt(int64_t t) {
    now = t;
    callback.RecordKeyFrame();
  }

  // Declaration order is construction order: the encoder, receiver and callback must exist before
  // `generic`, whose constructor registers the callback with the encoder. Destruction runs the
  // other way, so `generic` goes while the objects it points to are still alive.
  int64_t now = 0;
  FakeEncoder encoder;
  RecordingReceiver receiver;
  TestCallback callback;
  GenericEncoder generic;
};

TEST(GenericEncoderTest, ForwardsAndRegistersTheCallback) {
  LogCapture log;
  Harness h(1);
  EXPECT_EQ(h.encoder.callback, &h.callback);
  EXPECT_EQ(h.encoder.init_mode, 1);
  EXPECT_EQ(h.generic.SetRates(800000, 25), 0);
  EXPECT_EQ(h.encoder.rates, std::make_pair(800000u, 25u));
  EXPECT_EQ(h.generic.SetOption(std::make_shared<VideoEncoderOptionBase>(
                kVideoEncoderOptionPreferredImplementation, 1)),
            0);
  EXPECT_EQ(h.encoder.set_ids, std::vector<int32_t>{kVideoEncoderOptionPreferredImplementation});
  // Starts at -1 so that the value checked below can come from the fake encoder alone.
  auto get = std::make_shared<VideoEncoderOptionBase>(kVideoEncoderOptionImplementation, -1);
  EXPECT_EQ(h.generic.GetOption(get), 0);
  EXPECT_EQ(get->value, kVideoEncoderHardware);
  h.callback.OnEncoderEvent(std::make_shared<VideoEncodingFirstFrame>());
  ASSERT_EQ(h.receiver.events.size(), 1u);
  EXPECT_EQ(h.receiver.events[0]->type, kVideoEncoderEventFirstFrame);
  EXPECT_EQ(h.generic.Release(), 0);
  EXPECT_EQ(h.encoder.releases, 1);

  // Set after the harness has initialised once, so the second InitEncode fails. The encoder's code
  // must come back unchanged and also appear in the log.
  h.encoder.init_result = -4;
  EXPECT_EQ(h.generic.InitEncode(VideoEncoderSettings(), 1), -4);
  EXPECT_TRUE(log.Contains("<Video:encoder> [GenericEncoder:"));
  EXPECT_TRUE(log.Contains("] [Tag:api] start to init encode"));
  EXPECT_TRUE(log.Contains("[Tag:info] encoder init error=-4"));
  EXPECT_TRUE(log.Contains("(generic_encoder.cc:"));

  // Without a receiver events go nowhere.
  TestCallback lone(nullptr, 1, 0);
  lone.OnEncoderEvent(std::make_shared<VideoEncoderEventCreate>());
}

// Plays sequences of delivered and requested pictures against the clock. In the requested and
// expected columns 1 is a key frame and 2 a delta frame.
TEST(GenericEncoderTest, KeyFrameRequestRule) {
  struct Step {
    // When set, the record is updated before the picture is encoded, so the decision already sees
    // this key frame.
    int64_t key_frame_out_at;  // -1: none before this picture
    int64_t encode_at;
    int32_t requested;
    int32_t expected;
  };
  struct Case {
    const char* name;
    int32_t mode;
    bool periodic;
    uint32_t interval_s;
    std::vector<Step> steps;
  };
  // In the 600 ms case the key frame came out at 1000: at 1599 the distance is 599 and the request
  // becomes 2, at 1600 it is exactly 600 and passes. With no key frame recorded, the request at 10
  // must pass, although subtracting the initial -1 would give just 11 ms. With a 2 s interval,
  // 3000 forces a key frame; 3100 does not, because the delivered count has not moved. The
  // delivery at 3200 restarts the interval, so the next is due at 5200.
  const Case cases[] = {
      {"mode 1 passes requests unchanged",
       1,
       false,
       0,
       {{1000, 1001, 1, 1}, {-1, 1002, 2, 2}, {-1, 1003, 1, 1}}},
      {"first request before any key frame is honoured",
       0,
       false,
       0,
       {{-1, 10, 1, 1}, {-1, 20, 2, 2}}},
      {"a request within 600 ms of the last key frame is downgraded",
       0,
       false,
       0,
       {{1000, 1599, 1, 2}, {-1, 1600, 1, 1}, {-1, 1700, 2, 2}}},
      {"periodic key frames come after the interval, once per delivered key frame",
       0,
       true,
       2,
       {{1000, 1100, 2, 2},
        {-1, 2999, 2, 2},
        {-1, 3000, 2, 1},
        {-1, 3100, 2, 2},  // the forced key frame has not come out yet
        {3200, 5199, 2, 2},
        {-1, 5200, 2, 1}}},
      {"periodic mode ignores requests", 0, true, 2, {{1000, 1700, 1, 2}, {-1, 3000, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case, because the key-frame record and the forced count carry over from
    // picture to picture.
    Harness h(c.mode, c.periodic, c.interval_s);
    for (const Step& s : c.steps) {
      if (s.key_frame_out_at >= 0) h.KeyFrameOutAt(s.key_frame_out_at);
      EXPECT_EQ(h.EncodeAt(s.encode_at, s.requested), s.expected) << s.encode_at;
    }
  }
  // The refusal is logged: 1200 is 200 ms after the key frame at 1000, so the request is
  // downgraded.
  LogCapture log;
  Harness h(0);
  h.KeyFrameOutAt(1000);
  h.EncodeAt(1200, 1);
  EXPECT_TRUE(log.Contains("[Tag:info] key frame required time < 600ms, set key_frame = false"));
}

// Start code and length prefix both take 4 bytes, so the conversion works in place and the total
// size stays the same.
TEST(GenericEncoderTest, AnnexBBecomesLengthPrefixed) {
  TestCallback cb(nullptr, 1, 0);
  Bytes au = {0,    0,    0,    1,    0x67, 0x42, 0x00, 0x1F, 0,    0,    0,   1,
              0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84};
  size_t effective = 0;
  ASSERT_TRUE(cb.ConvertToLengthPrefixes(au.data(), au.size(), &effective));
  EXPECT_EQ(effective, au.size());
  // The lengths count the NAL header but not the prefix: 4, 4 and 3 bytes for the units starting
  // at 0, 8 and 16. The last unit has no following start code and is measured to the end of the
  // payload.
  const Bytes expected = {0,    0,    0,    4,    0x67, 0x42, 0x00, 0x1F, 0,    0,    0,   4,
                          0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    3,    0x65, 0x88, 0x84};
  EXPECT_EQ(au, expected);

  // A real access unit: every prefix gives the size of the NAL unit found in Annex B.
  h264_test::EncodeOptions o;
  o.frames = 1;
  std::vector<h264_test::EncodedPicture> pics = h264_test::EncodeX264(o);
  ASSERT_EQ(pics.size(), 1u);
  // The conversion handles 4-byte start codes; a 3-byte one would leave no room for a 4-byte
  // length, so the stream is normalised first.
  Bytes x = h264_test::WithFourByteStartCodes(pics[0].data);
  // The units must be located before the conversion, which overwrites the start codes this search
  // relies on.
  std::vector<rtcore::H264::NaluIndex> units = rtcore::H264::FindNaluIndices(x.data(), x.size());
  ASSERT_TRUE(cb.ConvertToLengthPrefixes(x.data(), x.size(), &effective));
  size_t offset = 0;
  for (const rtcore::H264::NaluIndex& u : units) {
    ASSERT_EQ(u.payload_start_offset - u.start_offset, 4u);
    // Keeps a wrong earlier length from sending the prefix read below past the buffer.
    ASSERT_LE(offset + 4, x.size());
    uint32_t len =
        (uint32_t{x[offset]} << 24) | (x[offset + 1] << 16) | (x[offset + 2] << 8) | x[offset + 3];
    EXPECT_EQ(len, u.payload_size);
    offset += 4 + len;
  }
  // The prefixes and units must cover the payload without gap or rest.
  EXPECT_EQ(offset, x.size());
}

TEST(GenericEncoderTest, NonAnnexBPayloadsPassUnchanged) {
  LogCapture log;
  TestCallback cb(nullptr, 1, 0);
  // In order: a 3-byte start code, a payload that already has a length prefix (4, followed by 4
  // bytes), one too short for a start code, and an empty one.
  const Bytes cases[] = {{0, 0, 1, 0x65, 0x88}, {0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00}, {0, 0}, {}};
  for (const Bytes& c : cases) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.size() + 1]);
    // The conversion writes in place, so it gets a copy and the case itself stays as the reference
    // for the comparison.
    std::copy(c.begin(), c.end(), exact.get());
    // No case is 99 bytes long, so a size left unwritten on the false path would be noticed.
    size_t effective = 99;
    EXPECT_FALSE(cb.ConvertToLengthPrefixes(exact.get(), c.size(), &effective));
    EXPECT_EQ(effective, c.size());
    EXPECT_TRUE(std::equal(c.begin(), c.end(), exact.get()));
  }
  EXPECT_TRUE(log.Contains("[Tag:api] this frame is not AnnexB format to init encode"));
}

TEST(GenericEncoderTest, TrailerIsStrippedOnlyWhenValid) {
  // 15 bytes, with start codes at 0 and 8. A valid trailer therefore names offset 8; offset 5
  // lands on 88 84 21 00, which is no start code, and 200 lies outside the picture.
  const Bytes picture = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0, 0, 0, 1, 0x65, 0x11, 0x22};
  struct Case {
    const char* name;
    Bytes trailer;
    size_t expected;
  };
  const size_t n = picture.size();
  const Case cases[] = {
      {"offset of the second start code", {8, 0, 0, 0, 0, 0, 0, 0}, n},
      {"offset of the first start code is 0: no trailer", {0, 0, 0, 0, 0, 0, 0, 0}, n + 8},
      {"offset past the picture", {200, 0, 0, 0, 0, 0, 0, 0}, n + 8},
      {"offset without a start code", {5, 0, 0, 0, 0, 0, 0, 0}, n + 8},
      {"last bytes not zero", {8, 0, 0, 0, 0, 0, 0, 1}, n + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes au = picture;
    au.insert(au.end(), c.trailer.begin(), c.trailer.end());
    // Tested alone first, while the start codes the trailer's offset points at are still there;
    // the conversion below replaces them.
    EXPECT_EQ(GenericVideoEncoderCallback::SizeWithoutTrailer(au.data(), au.size()), c.expected);
    TestCallback cb(nullptr, 1, 0);
    size_t effective = 0;
    ASSERT_TRUE(cb.ConvertToLengthPrefixes(au.data(), au.size(), &effective));
    EXPECT_EQ(effective, c.expected);
    if (c.expected == n) {
      // The picture's units are measured up to the trailer, not into it.
      EXPECT_EQ(au[3], 4);
      // Counting the trailer as picture data would give 3 + 8 = 11 here.
      EXPECT_EQ(au[11], 3);
    }
  }
  // Payloads of up to 8 bytes never count as carrying a trailer; exact-size buffers let the
  // address sanitizer see a read before their start.
  for (size_t size = 0; size <= 8; ++size) {
    std::unique_ptr<uint8_t[]> zeros(new uint8_t[size + 1]());
    EXPECT_EQ(GenericVideoEncoderCallback::SizeWithoutTrailer(zeros.get(), size), size);
  }
}

TEST(GenericEncoderTest, InfoFrameSplitIsBoundedByThePayload) {
  // Builds a length-prefixed unit of 4 + 1 + `body` bytes. The length counts the header byte and
  // is written to the last prefix byte alone, so `body` must stay below 255.
  auto unit = [](uint8_t header, size_t body) {
    Bytes u = {0, 0, 0, static_cast<uint8_t>(body + 1), header};
    u.insert(u.end(), body, 0xAA);
    return u;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Whole sizes with prefix: SPS 11, PPS 8, IDR 25 and VPS 10 bytes. H.264 thus expects 11 + 8 =
  // 19. HEVC expects 10 + 11 + 8 = 29, covering the first three units even though SPS and PPS keep
  // their H.264 headers.
  const Bytes sps = unit(0x67, 6);
  const Bytes pps = unit(0x68, 3);
  const Bytes idr = unit(0x65, 20);
  const Bytes vps = unit(0x40, 5);
  struct Case {
    const char* name;
    Bytes payload;
    int32_t codec;
    size_t expected;
  };
  Bytes long_prefix = join({sps, pps, idr});
  // The prefix now claims 255 bytes in a payload of 44.
  long_prefix[3] = 0xFF;  // SPS length runs past the payload
  Bytes huge_prefix = join({sps, pps, idr});
  // Index 11 is the top byte of the PPS prefix, making it 0xFF000004. Read as a signed 32-bit
  // number it would be negative and could slip under an upper bound.
  huge_prefix[sps.size()] = 0xFF;  // PPS length near 4 GB
  // With parameter sets only, the 19 bytes found equal the whole payload. The answer is 0 because
  // a split would leave an empty picture.
  const Case cases[] = {
      {"h264", join({sps, pps, idr}), kVideoCodecH264, sps.size() + pps.size()},
      {"hevc", join({vps, sps, pps, idr}), kVideoCodecHevc, vps.size() + sps.size() + pps.size()},
      {"parameter sets only", join({sps, pps}), kVideoCodecH264, 0},
      {"length past the end", long_prefix, kVideoCodecH264, 0},
      {"length near 4 GB", huge_prefix, kVideoCodecH264, 0},
      {"prefix cut short", Bytes{0, 0, 0}, kVideoCodecH264, 0},
      {"empty", Bytes{}, kVideoCodecH264, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.payload.size() + 1]);
    std::copy(c.payload.begin(), c.payload.end(), exact.get());
    EXPECT_EQ(GenericVideoEncoderCallback::InfoFrameSize(exact.get(), c.payload.size(), c.codec),
              c.expected)
        << c.name;
  }
}

// Covers the decision whether to rewrite, the two ways a rewrite is refused, and a rewritten
// stream that goes through a decoder and through the conversion.
TEST(GenericEncoderTest, VuiRewriteOfAccessUnits) {
  LogCapture log;
  TestCallback cb(nullptr, 1, 1);
  TestCallback off(nullptr, 1, 0);
  struct Want {
    const TestCallback* cb;
    int32_t codec;
    uint8_t matrix;
    int32_t range;
    bool wants;
  };
  // Matrix 1 is enough without a range, and range 2 is enough with matrix 2; the pair 2 and 0
  // gives nothing to write. HEVC, or a callback built with a zero last argument, refuses values
  // that would otherwise qualify.
  const Want wants[] = {{&cb, kVideoCodecH264, 1, 0, true},
                        {&cb, kVideoCodecH264, 2, 2, true},
                        {&cb, kVideoCodecH264, 2, 0, false},
                        {&cb, kVideoCodecHevc, 1, 2, false},
                        {&off, kVideoCodecH264, 1, 2, false}};
  for (const Want& w : wants) {
    EXPECT_EQ(w.cb->WantsVuiRewrite(w.codec, w.matrix, w.range), w.wants);
  }

  const ColorSpace bt709 = h264_test::MakeColorSpace(1, 1, 1, 2);

  // Progressive libx264 output uses pic_order_cnt_type 2: the rewrite fails and the caller
  // keeps the frame as it is.
  h264_test::EncodeOptions plain;
  plain.frames = 1;
  std::vector<h264_test::EncodedPicture> p = h264_test::EncodeX264(plain);
  ASSERT_EQ(p.size(), 1u);
  // Filled beforehand to show that a refused rewrite leaves the output buffer as it was, with no
  // partial result in it.
  rtc::Buffer out = h264_test::FromBytes({1, 2, 3});
  EXPECT_FALSE(cb.RewriteVui(p[0].data.data(), p[0].data.size(), bt709, &out));
  EXPECT_EQ(h264_test::ToBytes(out), (Bytes{1, 2, 3}));
  EXPECT_TRUE(log.Contains("[Tag:api] Rewrite vui failed!"));

  const Bytes no_start_code = {1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(cb.RewriteVui(no_start_code.data(), no_start_code.size(), bt709, &out));
  EXPECT_TRUE(log.Contains("[Tag:api] Start code is not found!"));

  // Interlaced libx264 output (pic_order_cnt_type 0) is rewritten; the stream still decodes
  // and carries the new colour description, also after conversion to length prefixes.
  std::vector<h264_test::EncodedPicture> pics = h264_test::EncodeInterlaced(6, 640, 360);
  ASSERT_EQ(pics.size(), 6u);
  std::vector<Bytes> units;
  for (const h264_test::EncodedPicture& pic : pics) {
    // Four-byte start codes are needed because the first unit is converted to length prefixes
    // further down.
    Bytes au = h264_test::WithFourByteStartCodes(pic.data);
    rtc::Buffer rewritten;
    // A rewrite may succeed on key pictures alone. The others go to the decoder unchanged and in
    // order, so that it sees the complete stream of six.
    if (cb.RewriteVui(au.data(), au.size(), bt709, &rewritten)) {
      EXPECT_TRUE(pic.key);
      units.push_back(h264_test::ToBytes(rewritten));
    } else {
      units.push_back(au);
    }
  }
  // The loop above would also pass if no picture had been rewritten; this line and the decoded
  // colour values rule that out.
  EXPECT_TRUE(log.Contains("[Tag:api] Rewrite vui succed!"));
  h264_test::DecodeResult d = h264_test::DecodeH264(units);
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.frames, 6);
  EXPECT_EQ(d.primaries, AVCOL_PRI_BT709);
  EXPECT_EQ(d.range, AVCOL_RANGE_JPEG);

  // After conversion, the information part of the key frame is exactly its SPS and PPS.
  Bytes key = units[0];
  size_t effective = 0;
  ASSERT_TRUE(cb.ConvertToLengthPrefixes(key.data(), key.size(), &effective));
  size_t info = GenericVideoEncoderCallback::InfoFrameSize(key.data(), effective, kVideoCodecH264);
  ASSERT_GT(info, 0u);
  // The low five bits of an H.264 NAL header are the unit type. The first header follows the
  // 4-byte prefix.
  EXPECT_EQ(key[4] & 0x1F, rtcore::H264::kSps);
  // Uses the two low prefix bytes, enough for an SPS below 65536 bytes. The PPS header then lies
  // past both prefixes: with a length of 20 it would be at index 4 + 20 + 4 = 28.
  const size_t sps_len = (key[2] << 8) | key[3];
  EXPECT_EQ(key[4 + sps_len + 4] & 0x1F, rtcore::H264::kPps);
  // The unit after the information part must not be a PPS, or the split point would have come too
  // early.
  EXPECT_NE(key[info + 4] & 0x1F, rtcore::H264::kPps);
}

// Encoded frames over a copy of `bytes`, with fields that every copy must keep.
std::shared_ptr<EncodedVideoFrame> MakeFrame(const Bytes& bytes, int32_t type, int32_t codec) {
  // Stays null with size 0 for empty input, which gives the tests a frame without payload.
  uint8_t* payload = nullptr;
  if (!bytes.empty()) {
    payload = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), payload);
  }
  // The field values differ from one another, so a copy that loses or swaps one is caught by
  // ExpectSameFields. The decoding time and id are set afterwards because they are not passed
  // here.
  auto frame = std::make_shared<EncodedVideoFrame>(payload, static_cast<int32_t>(bytes.size()), 640,
                                                   360, 77, 1234, 5678000, type, 90, codec);
  frame->dts_us_ = 5600000;
  frame->id_ = "cam";
  return frame;
}

Bytes PayloadOf(const EncodedVideoFrame& frame) {
  return Bytes(frame.Data(), frame.Data() + frame.size_);
}

// Leaves out payload, size and frame type, which conversion, trailer cut and split may change; all
// the fields compared here must survive into each delivered frame.
void ExpectSameFields(const EncodedVideoFrame& copy, const EncodedVideoFrame& source) {
  EXPECT_EQ(copy.width_, source.width_);
  EXPECT_EQ(copy.height_, source.height_);
  EXPECT_EQ(copy.ssrc_, source.ssrc_);
  EXPECT_EQ(copy.pts_us_, source.pts_us_);
  EXPECT_EQ(copy.dts_us_, source.dts_us_);
  EXPECT_EQ(copy.rotation_, source.rotation_);
  EXPECT_EQ(copy.codec_type_, source.codec_type_);
  EXPECT_EQ(copy.id_, source.id_);
  EXPECT_TRUE(copy.color_space_ == source.color_space_);
}

// The plugin's side of the callback: keeps every frame and answers with the queued results.
class FrameSink : public VideoEncoderCallback {
 public:
  // The n-th frame gets the n-th queued result, and 0 once the list is used up. With {-1, 0} the
  // information frame fails and the picture succeeds. Keeping the pointers lets tests tell a
  // passed-on frame from a new one.
  int32_t OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) override {
    frames.push_back(frame);
    return results.size() >= frames.size() ? results[frames.size() - 1] : 0;
  }
  void OnEncoderEvent(std::shared_ptr<VideoEncoderEventBase>) override {}
  std::vector<std::shared_ptr<EncodedVideoFrame>> frames;
  std::vector<int32_t> results;
};

// Units of 8, 8 and 7 bytes. Joined, the PPS starts at 8 and the IDR slice at 16; the trailer
// offset and the split point used below rest on these sizes.
const Bytes kSps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F};
const Bytes kPps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88, 0x84};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(GenericVideoEncoderCallbackTest, ConvertsRecordsAndSplitsKeyFrames) {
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
  const Bytes prefixed = {0,    0,    0,    4,    0x67, 0x42, 0x00, 0x1F, 0,    0,    0,   4,
                          0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    3,    0x65, 0x88, 0x84};
  // Two parameter sets of 4 prefix and 4 data bytes each make 16.
  const Bytes info(prefixed.begin(), prefixed.begin() + 16);
  const Bytes picture(prefixed.begin() + 16, prefixed.end());
  // Delivered types are 1 for key, 2 for delta and 3 for information frames. In the failure case
  // the information frame's -1 is logged but not returned: the result is the picture's 0.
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
    LogCapture log;
    FrameSink sink;
    sink.results = c.results;
    TestCallback cb(&sink, c.flags, 0);
    cb.SetClockForTesting([] { return 5000; });
    // Built anew for each case, because conversion may change the payload in place.
    auto frame = MakeFrame(all, c.type, kVideoCodecH264);
    EXPECT_EQ(cb.OnEncodedImage(frame), c.result);
    ASSERT_EQ(sink.frames.size(), c.delivered.size());
    for (size_t i = 0; i < c.delivered.size(); ++i) {
      EXPECT_EQ(PayloadOf(*sink.frames[i]), c.delivered[i]) << i;
      EXPECT_EQ(sink.frames[i]->frame_type_, c.types[i]) << i;
      ExpectSameFields(*sink.frames[i], *frame);
    }
    // Queued results together with flags 3 single out the failed information frame; the other case
    // with a queued -1 has flags 1 and so no split.
    EXPECT_EQ(log.Contains("[Tag:api] Send info frame failed"), !c.results.empty() && c.flags == 3);
    int64_t last = 0, count = 0;
    cb.GetKeyFrameRecord(&last, &count);
    // A split key frame reaches the receiver as two frames but counts once. Without a key frame
    // the time keeps its initial -1.
    EXPECT_EQ(count, c.type == kEncodedFrameKey ? 1 : 0);
    EXPECT_EQ(last, c.type == kEncodedFrameKey ? 5000 : -1);
  }
}

TEST(GenericVideoEncoderCallbackTest, TrailerIsCutAndUnsplittableFramesPassWhole) {
  FrameSink sink;
  TestCallback cb(&sink, 3, 0);
  // The trailer names offset 8, the start code of the PPS, so 31 bytes go in and 23 come out.
  Bytes with_trailer = Join({kSps, kPps, kIdr, {8, 0, 0, 0, 0, 0, 0, 0}});
  auto frame = MakeFrame(with_trailer, kEncodedFrameDelta, kVideoCodecH264);
  EXPECT_EQ(cb.OnEncodedImage(frame), 0);
  ASSERT_EQ(sink.frames.size(), 1u);
  // Cutting the trailer yields a new frame object, so its other fields have to be carried over.
  EXPECT_NE(sink.frames[0], frame);
  EXPECT_EQ(sink.frames[0]->size_, static_cast<int32_t>(with_trailer.size() - 8));
  ExpectSameFields(*sink.frames[0], *frame);

  // A key frame holding only parameter sets has no picture to split off.
  FrameSink only;
  TestCallback split(&only, 3, 0);
  auto params = MakeFrame(Join({kSps, kPps}), kEncodedFrameKey, kVideoCodecH264);
  EXPECT_EQ(split.OnEncodedImage(params), 0);
  ASSERT_EQ(only.frames.size(), 1u);
  EXPECT_EQ(only.frames[0]->frame_type_, kEncodedFrameKey);
  // The original object comes through: without a trailer or a split, conversion in place needs no
  // new frame.
  EXPECT_EQ(only.frames[0], params);

  EXPECT_EQ(split.OnEncodedImage(nullptr), kVideoEncoderError);
}

TEST(GenericVideoEncoderCallbackTest, FramesWithoutPayloadOrReceiver) {
  // A frame without payload passes every step untouched: nothing is copied from it.
  FrameSink sink;
  TestCallback cb(&sink, 3, 1);
  auto empty = MakeFrame({}, kEncodedFrameKey, kVideoCodecH264);
  // Together with the H.264 key type and flags 3 this makes the frame eligible for rewrite,
  // conversion and split, so the missing payload alone keeps these steps away.
  empty->color_space_.SetMatrix(1);
  EXPECT_EQ(cb.OnEncodedImage(empty), 0);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0], empty);

  // Without a receiver the frame is still recorded and processed, and the answer is -1.
  LogCapture log;
  TestCallback lone(nullptr, 3, 0);
  lone.SetClockForTesting([] { return 700; });
  EXPECT_EQ(
      lone.OnEncodedImage(MakeFrame(Join({kSps, kPps, kIdr}), kEncodedFrameKey, kVideoCodecH264)),
      kVideoEncoderError);
  // A delta frame fails the same way but is not recorded, so the count below stays at 1.
  EXPECT_EQ(lone.OnEncodedImage(MakeFrame(kIdr, kEncodedFrameDelta, kVideoCodecH264)),
            kVideoEncoderError);
  EXPECT_TRUE(log.Contains("[Tag:api] Send info frame failed"));
  int64_t last = 0, count = 0;
  lone.GetKeyFrameRecord(&last, &count);
  EXPECT_EQ(last, 700);
  EXPECT_EQ(count, 1);
}

// The rewrite finds the SPS by its start code, so it has to run before the conversion replaces the
// start codes with lengths. The delivered frame must show both steps.
TEST(GenericVideoEncoderCallbackTest, VuiIsRewrittenBeforeConversion) {
  std::vector<h264_test::EncodedPicture> pics = h264_test::EncodeInterlaced(1, 320, 240);
  ASSERT_EQ(pics.size(), 1u);
  Bytes au = h264_test::WithFourByteStartCodes(pics[0].data);

  FrameSink sink;
  TestCallback cb(&sink, 1, 1);
  auto frame = MakeFrame(au, kEncodedFrameKey, kVideoCodecH264);
  // Setting the colour space is what asks for the rewrite; MakeFrame leaves it at its default.
  frame->color_space_ = h264_test::MakeColorSpace(1, 1, 1, 2);
  EXPECT_EQ(cb.OnEncodedImage(frame), 0);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_NE(sink.frames[0], frame);
  ExpectSameFields(*sink.frames[0], *frame);
  const Bytes out = PayloadOf(*sink.frames[0]);
  ASSERT_GT(out.size(), 5u);
  ASSERT_EQ(out[4] & 0x1F, rtcore::H264::kSps);
  const size_t sps_len = (size_t{out[0]} << 24) | (out[1] << 16) | (out[2] << 8) | out[3];
  ASSERT_LE(4 + sps_len, out.size());
  // Skips the 4-byte prefix and the NAL header byte; the length includes that header, hence the
  // minus one.
  std::optional<rtcore::SpsFields> sps = rtcore::SpsParser::ParseSps(&out[5], sps_len - 1);
  ASSERT_TRUE(sps);
  EXPECT_EQ(sps->matrix_coefficients, 1u);
  EXPECT_EQ(sps->video_full_range_flag, 1u);

  // HEVC frames and an unspecified colour space are left alone.
  FrameSink hevc;
  auto h = MakeFrame(au, kEncodedFrameKey, kVideoCodecHevc);
  h->color_space_.SetMatrix(1);
  // Flags 0 turn conversion and split off while the rewrite stays enabled, so any changed byte
  // would have to come from the rewrite. The HEVC label alone protects what are really H.264
  // bytes.
  TestCallback plain(&hevc, 0, 1);
  EXPECT_EQ(plain.OnEncodedImage(h), 0);
  EXPECT_EQ(hevc.frames[0], h);
  EXPECT_EQ(PayloadOf(*hevc.frames[0]), au);
  auto unspecified = MakeFrame(au, kEncodedFrameKey, kVideoCodecH264);
  EXPECT_EQ(plain.OnEncodedImage(unspecified), 0);
  EXPECT_EQ(hevc.frames[1], unspecified);
}

}  // namespace
}  // namespace avbase
