#include "codec/h264/encoder/encode_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/trace_capture_for_test.h"
#include "codec/h264/encoder/deblocking_filter.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/enhancement_decision.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/param_adjust.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/reference_strategy.h"
#include "codec/h264/encoder/screen_block_feature.h"
#include "codec/h264/encoder/screen_mode_decision.h"
#include "codec/h264/encoder/slice_segment.h"
#include "codec/h264/encoder/test_clips_for_test.h"
#include "codec/h264/encoder/test_encoder_for_test.h"
#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/common_video/h264/sps_parser.h"
#include "common/rtcore/common_video/h264/x264_test_stream.h"
#include "common/rtcore/rtc_base/bit_buffer.h"
#include "logging/scoped_temp_dir.h"

namespace PikeEnc {
namespace {

double PsnrY(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int32_t count) {
  double sse = 0;
  for (int32_t i = 0; i < count; ++i) sse += (a[i] - b[i]) * (a[i] - b[i]);
  if (sse == 0) return 99.99;
  return 10.0 * std::log10(255.0 * 255.0 * count / sse);
}

// Encodes the clip and runs the decode check: every frame decoded, byte-identical to the
// reconstruction dump, with the SPS's profile and level.
void EncodeAndCheck(const pike_test::Clip& clip, int32_t qp, bool check_psnr, int32_t slices = 1,
                    uint32_t size_limit = 0, int32_t usage = 0,
                    const std::function<void(SPikeSvcCodingParam*)>& adjust = nullptr) {
  SCOPED_TRACE(testing::Message() << clip.width << "x" << clip.height << " QP " << qp << ", "
                                  << slices << " slices");
  logtest::ScopedTempDir dir;
  const std::string dump = dir.path() + "/rec.yuv";
  TestEncoder encoder(clip.width, clip.height, qp, dump, static_cast<uint32_t>(slices), size_limit,
                      usage, adjust);
  ASSERT_EQ(0, encoder.init_result());
  EncodedStream stream;
  ASSERT_EQ(0, encoder.EncodeClip(clip, &stream));
  for (const SFrameBitstreamInfo& info : stream.infos) {
    EXPECT_EQ(videoFrameTypeIDR, info.eFrameType);
    ASSERT_EQ(2, info.iLayerNum);
    EXPECT_EQ(0, info.sLayerInfo[0].uiLayerType);
    EXPECT_EQ(2, info.sLayerInfo[0].iNalCount);
    EXPECT_EQ(1, info.sLayerInfo[1].uiLayerType);
    if (size_limit == 0) {
      EXPECT_EQ(slices, info.sLayerInfo[1].iNalCount);
    } else {
      EXPECT_GE(info.sLayerInfo[1].iNalCount, 2);
      for (int32_t n = 0; n < info.sLayerInfo[1].iNalCount; ++n) {
        EXPECT_LE(info.sLayerInfo[1].pNalLengthInByte[n], static_cast<int32_t>(size_limit));
      }
    }
    EXPECT_EQ(0, info.iPoc);
    EXPECT_EQ(-1, info.iRefPoc);
  }
  if (size_limit == 0) {
    const size_t per_frame = 2 + slices;
    ASSERT_EQ(per_frame * clip.frames.size(), stream.first_nal_headers.size());
    for (size_t i = 0; i < stream.first_nal_headers.size(); ++i) {
      const size_t k = i % per_frame;
      EXPECT_EQ(k == 0 ? 0x67 : (k == 1 ? 0x68 : 0x65), stream.first_nal_headers[i]);
    }
  }
  EXPECT_EQ(1, stream.infos.front().uiIdrPicId);
  EXPECT_EQ(static_cast<int32_t>(clip.frames.size()), stream.infos.back().uiIdrPicId);

  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units, true);
  EXPECT_FALSE(decoded.error);
  ASSERT_EQ(static_cast<int>(clip.frames.size()), decoded.frames);
  EXPECT_EQ(clip.width, decoded.width);
  EXPECT_EQ(clip.height, decoded.height);
  const SSpsRecord& sps = encoder.ctx()->pSpsArray[0];
  EXPECT_EQ(sps.uiProfileIdc, decoded.profile);
  EXPECT_EQ(sps.uiLevelIdc, decoded.level);

  std::ifstream file(dump, std::ios::binary);
  const std::vector<uint8_t> recon((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  const size_t frame_bytes = static_cast<size_t>(clip.width) * clip.height * 3 / 2;
  ASSERT_EQ(frame_bytes * clip.frames.size(), recon.size());
  for (size_t n = 0; n < clip.frames.size(); ++n) {
    const std::vector<uint8_t> rec(recon.begin() + n * frame_bytes,
                                   recon.begin() + (n + 1) * frame_bytes);
    EXPECT_TRUE(rec == decoded.pictures[n]) << "frame " << n;
    if (check_psnr) {
      EXPECT_NEAR(PsnrY(clip.frames[n], decoded.pictures[n], clip.width * clip.height),
                  stream.infos[n].fPsnrY, 0.01);
    }
  }
}

TEST(EncodeFrameTest, IntraStreamsDecodeToTheReconstruction) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 640, 360, 2, &clip));
  for (int32_t qp : {22, 26, 34, 40}) EncodeAndCheck(clip, qp, false);
}

TEST(EncodeFrameTest, FixedSlicesOnOneThreadDecode) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 240, 2, &clip));
  EncodeAndCheck(clip, 30, false, 4);
}

TEST(EncodeFrameTest, ScreenContentIntraStreamDecodes) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 240, 2, &clip));
  EncodeAndCheck(clip, 26, false, 1, 0, SCREEN_CONTENT_REAL_TIME);
}

TEST(EncodeFrameTest, SizeLimitedSlicesStayWithinTheLimit) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 240, 2, &clip));
  EncodeAndCheck(clip, 26, false, 1, 1200);
  // Small slices: more than the slice list first holds, so the list and the NAL list grow.
  EncodeAndCheck(clip, 16, false, 1, 450);
}

TEST(EncodeFrameTest, CameraLike720pDecodesWithItsPsnr) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kCamera, 1280, 720, 2, &clip));
  EncodeAndCheck(clip, 26, true);
}

// The reported luma PSNR is that of what a decoder shows against the caller's picture: over the
// caller's size (not the coded area padded to whole macroblocks), and against the picture as
// given even where background detection replaced blocks of the coding picture.
TEST(EncodeFrameTest, PsnrIsOfTheCallersPictureAgainstItsSource) {
  struct Case {
    pike_test::ClipKind kind;
    int32_t width, height, frames, qp;
    bool background;  // P frames with background detection
  };
  const Case kCases[] = {
      {pike_test::ClipKind::kMotion, 360, 640, 2, 34, false},
      {pike_test::ClipKind::kCamera, 200, 120, 2, 40, false},
      {pike_test::ClipKind::kCamera, 320, 240, 8, 36, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height
                                    << (c.background ? " background" : ""));
    pike_test::Clip clip;
    ASSERT_TRUE(pike_test::MakeClip(c.kind, c.width, c.height, c.frames, &clip));
    TestEncoder encoder(c.width, c.height, c.qp, "", 1, 0, 0, [&](SPikeSvcCodingParam* p) {
      if (!c.background) return;
      p->uiIntraPeriod = 0;
      p->bEnableBackgroundDetection = true;
    });
    ASSERT_EQ(0, encoder.init_result());
    EncodedStream stream;
    ASSERT_EQ(0, encoder.EncodeClip(clip, &stream));
    const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units, true);
    ASSERT_EQ(static_cast<int>(clip.frames.size()), decoded.frames);
    for (size_t n = 0; n < clip.frames.size(); ++n) {
      EXPECT_NEAR(PsnrY(clip.frames[n], decoded.pictures[n], c.width * c.height),
                  stream.infos[n].fPsnrY, 0.01)
          << "frame " << n;
    }
  }
}

// The deblocked reconstruction equals the decoder's picture: the whole picture (idc 0), slice by
// slice (idc 2, fixed and size-limited slices), with the offsets at both ends of their range.
TEST(EncodeFrameTest, DeblockedIntraStreamsDecodeToTheReconstruction) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 640, 360, 2, &clip));
  struct Case {
    int32_t idc, alpha, beta, qp, slices;
    uint32_t size_limit;
  };
  const Case cases[] = {{0, 0, 0, 26, 1, 0}, {0, 6, -6, 34, 1, 0}, {0, -3, 4, 40, 4, 0},
                        {2, 0, 0, 30, 4, 0}, {2, 6, 6, 22, 3, 0},  {2, -6, 2, 28, 1, 1200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "idc " << c.idc << ", offsets " << c.alpha << "/" << c.beta);
    EncodeAndCheck(clip, c.qp, false, c.slices, c.size_limit, 0, [&c](SPikeSvcCodingParam* p) {
      p->iLoopFilterDisableIdc = c.idc;
      p->iLoopFilterAlphaC0Offset = c.alpha;
      p->iLoopFilterBetaOffset = c.beta;
    });
  }
}

TEST(EncodeFrameTest, ParameterSetsAloneMakeOneLayer) {
  TestEncoder encoder(64, 64, 26, "");
  ASSERT_EQ(0, encoder.init_result());
  SFrameBitstreamInfo info;
  ASSERT_EQ(0, PikeEncoderEncodeParameterSets(encoder.ctx(), &info));
  EXPECT_EQ(1, info.iLayerNum);
  EXPECT_EQ(videoFrameTypeInvalid, info.eFrameType);
  const SLayerBitstreamInfo& layer = info.sLayerInfo[0];
  ASSERT_EQ(2, layer.iNalCount);
  EXPECT_EQ(0, layer.uiLayerType);
  EXPECT_EQ(0x67, layer.pBsBuf[4]);
  EXPECT_EQ(0x68, layer.pBsBuf[layer.pNalLengthInByte[0] + 4]);
  EXPECT_EQ(layer.pNalLengthInByte[0] + layer.pNalLengthInByte[1], info.iFrameSizeInBytes);
  EXPECT_EQ(ENC_RETURN_UNEXPECTED, PikeEncoderEncodeParameterSets(nullptr, &info));
}

TEST(EncodeFrameTest, NextTimestamp) {
  EXPECT_EQ(0, RcNextTimestamp(0, -1, 30.0f));
  EXPECT_EQ(133, RcNextTimestamp(0, 100, 30.0f));
  EXPECT_EQ(140, RcNextTimestamp(90, 100, 25.0f));
  EXPECT_EQ(200, RcNextTimestamp(200, 100, 25.0f));
}

TEST(EncodeFrameTest, RefusesAnInputItCannotCopyAndKeepsRunning) {
  TestEncoder encoder(64, 64, 26, "");
  ASSERT_EQ(0, encoder.init_result());
  std::vector<uint8_t> frame(64 * 64 * 3 / 2, 90);
  EncodedStream stream;
  ASSERT_EQ(0, encoder.Encode(frame, 64, 64, 0, &stream));
  // A luma stride below the width: refused as input, not coded as the previous picture again.
  SSourcePicture pic;
  pic.iPicWidth = 64;
  pic.iPicHeight = 64;
  pic.iStride[0] = 32;
  pic.iStride[1] = pic.iStride[2] = 32;
  pic.pData[0] = pic.pData[1] = pic.pData[2] = frame.data();
  SFrameBitstreamInfo info;
  EXPECT_EQ(ENC_RETURN_INVALIDINPUT, PikeEncoderEncodeExt(encoder.ctx(), &info, &pic));
  ASSERT_EQ(0, encoder.Encode(frame, 64, 64, 66, &stream));
  EXPECT_EQ(2, h264_test::DecodeH264(stream.units).frames);
}

// The kernels of the detected CPU give the stream of the portable table: intra frames in the
// low-complexity (SAD) and the SATD decisions, and P frames, whose motion search, sub-sample
// interpolation, inter transforms (4x4 and 8x8) and deblocking all go through the kernel table.
TEST(EncodeFrameTest, DetectedKernelsGiveThePortableStream) {
  struct KernelCase {
    const char* name;
    int width, height, frames;
    std::function<void(SPikeSvcCodingParam*)> adjust;
  };
  const auto inter = [](SPikeSvcCodingParam* p) {
    p->uiIntraPeriod = 0;
    p->iLoopFilterDisableIdc = 0;
  };
  const KernelCase cases[] = {
      {"intra, SAD decision", 320, 240, 2, [](SPikeSvcCodingParam* p) { p->iComplexityMode = 0; }},
      {"intra, SATD decision", 320, 240, 2, [](SPikeSvcCodingParam* p) { p->iComplexityMode = 2; }},
      {"P frames, low complexity", 176, 144, 60,
       [&](SPikeSvcCodingParam* p) {
         inter(p);
         p->iComplexityMode = 0;
       }},
      {"P frames, hexagon search and full refinement", 176, 144, 60,
       [&](SPikeSvcCodingParam* p) {
         inter(p);
         p->iComplexityMode = 2;
         p->iSubPelRefine = 7;
         p->iMeMethod = 8;
       }},
      {"P frames, preset 2 on CABAC (trellis, 8x8 transform)", 176, 144, 30,
       [&](SPikeSvcCodingParam* p) {
         inter(p);
         ApplyPresetSetting(nullptr, p, 2);
         p->iEntropyCodingModeFlag = 1;
         p->sSpatialLayers[0].uiProfileIdc = 100;
       }},
      {"P frames, 8x8 transform", 176, 144, 30,
       [&](SPikeSvcCodingParam* p) {
         inter(p);
         p->iComplexityMode = 2;
         p->bEnableTransform8x8 = true;
       }},
  };
  for (const KernelCase& c : cases) {
    SCOPED_TRACE(c.name);
    pike_test::Clip clip;
    ASSERT_TRUE(
        pike_test::MakeClip(pike_test::ClipKind::kMotion, c.width, c.height, c.frames, &clip));
    EncodedStream streams[2];
    for (int32_t portable = 0; portable < 2; ++portable) {
      TestEncoder encoder(clip.width, clip.height, 26, "", 1, 0, 0, c.adjust);
      ASSERT_EQ(0, encoder.init_result());
      if (portable == 1) {
        ASSERT_EQ(0, SetupFuncPtrList(encoder.ctx(), encoder.ctx()->pSvcParam, 0));
      }
      ASSERT_EQ(0, encoder.EncodeClip(clip, &streams[portable]));
    }
    ASSERT_EQ(clip.frames.size(), streams[0].infos.size());
    if (c.frames > 2) {
      EXPECT_EQ(videoFrameTypeP, streams[0].infos.back().eFrameType);
    }
    EXPECT_TRUE(streams[0].units == streams[1].units);
  }
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
}

// The in-slice deblocking switch may be on while the slices are coded on the driver's thread
// (the thread count left to the encoder can settle on one): the slice filter is installed for
// slice tasks, and the layer is still filtered here, so the reconstruction stays the decoder's.
TEST(EncodeFrameTest, SlicesOnTheDriversThreadAreDeblockedWhateverTheInSliceSwitch) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 240, 1, &clip));
  logtest::ScopedTempDir dir;
  const std::string dump = dir.path() + "/rec.yuv";
  TestEncoder encoder(clip.width, clip.height, 30, dump, 4, 0, 0,
                      [](SPikeSvcCodingParam* p) { p->iLoopFilterDisableIdc = 2; });
  ASSERT_EQ(0, encoder.init_result());
  encoder.ctx()->ppDqLayerList[0]->bDeblockingParallelFlag = true;
  EncodedStream stream;
  ASSERT_EQ(0, encoder.Encode(clip.frames[0], clip.width, clip.height, 0, &stream));
  EXPECT_EQ(encoder.ctx()->pFuncList->pfDeblockMbInLoop, DeblockingSlice);
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units, true);
  ASSERT_EQ(1, decoded.frames);
  EXPECT_TRUE(ReadFile(dump) == decoded.pictures[0]);
}

// Two simulcast layers (320x180 and 640x360), every frame IDR, under an increasing-id and an
// SPS-listing strategy: each layer is an AVC stream of its own with its SPS and PPS, and decodes
// to its reconstruction dump.
TEST(EncodeFrameTest, SimulcastLayersDecodeOnTheirOwn) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 640, 360, 2, &clip));
  const int32_t kWidths[2] = {320, 640};
  const int32_t kHeights[2] = {180, 360};
  for (int32_t strategy : {INCREASING_ID, SPS_LISTING}) {
    SCOPED_TRACE(strategy);
    logtest::ScopedTempDir dir;
    const std::string dumps[2] = {dir.path() + "/rec0.yuv", dir.path() + "/rec1.yuv"};
    TestEncoder encoder(
        clip.width, clip.height, 30, dumps[1], 1, 0, 0, [&](SPikeSvcCodingParam* p) {
          p->iSpatialLayerNum = 2;
          p->bSimulcastAVC = true;
          p->eSpsPpsIdStrategy = strategy;
          p->sSpatialLayers[1] = p->sSpatialLayers[0];
          p->sLayerInternals[1] = p->sLayerInternals[0];
          for (int32_t d = 0; d < 2; ++d) {
            p->sSpatialLayers[d].iVideoWidth = (kWidths[d] + 15) & ~15;
            p->sSpatialLayers[d].iVideoHeight = (kHeights[d] + 15) & ~15;
            p->sLayerInternals[d].iActualWidth = kWidths[d];
            p->sLayerInternals[d].iActualHeight = kHeights[d];
            snprintf(p->sLayerInternals[d].sRecFileName, sizeof(p->sLayerInternals[d].sRecFileName),
                     "%s", dumps[d].c_str());
          }
        });
    ASSERT_EQ(0, encoder.init_result());
    EncodedStream stream;
    ASSERT_EQ(0, encoder.EncodeClip(clip, &stream));
    for (const SFrameBitstreamInfo& info : stream.infos) {
      EXPECT_EQ(videoFrameTypeIDR, info.eFrameType);
      // SPS, PPS and the slice of each layer, in layer order.
      ASSERT_EQ(6, info.iLayerNum);
      for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(i / 3, info.sLayerInfo[i].uiSpatialId) << i;
        EXPECT_EQ(i % 3 == 2 ? 1 : 0, info.sLayerInfo[i].uiLayerType) << i;
      }
    }
    EXPECT_EQ(static_cast<int32_t>(clip.frames.size()), stream.infos.back().uiIdrPicId);
    for (int32_t d = 0; d < 2; ++d) {
      SCOPED_TRACE(d);
      const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.spatial_units[d], true);
      EXPECT_FALSE(decoded.error);
      ASSERT_EQ(static_cast<int>(clip.frames.size()), decoded.frames);
      EXPECT_EQ(kWidths[d], decoded.width);
      EXPECT_EQ(kHeights[d], decoded.height);
      const std::vector<uint8_t> recon = ReadFile(dumps[d]);
      const size_t frame_bytes = static_cast<size_t>(kWidths[d]) * kHeights[d] * 3 / 2;
      ASSERT_EQ(frame_bytes * clip.frames.size(), recon.size());
      for (size_t n = 0; n < clip.frames.size(); ++n) {
        EXPECT_TRUE(std::equal(decoded.pictures[n].begin(), decoded.pictures[n].end(),
                               recon.begin() + n * frame_bytes))
            << "frame " << n;
      }
    }
  }
}

// One layer under the listing strategies: an SPS output layer and a PPS output layer precede
// each IDR slice, and the stream decodes.
TEST(EncodeFrameTest, ListingStrategiesWriteParameterSetLayers) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 160, 96, 3, &clip));
  for (int32_t strategy : {SPS_LISTING, SPS_LISTING_AND_PPS_INCREASING, SPS_PPS_LISTING}) {
    SCOPED_TRACE(strategy);
    TestEncoder encoder(clip.width, clip.height, 30, "", 1, 0, 0,
                        [strategy](SPikeSvcCodingParam* p) { p->eSpsPpsIdStrategy = strategy; });
    ASSERT_EQ(0, encoder.init_result());
    EncodedStream stream;
    ASSERT_EQ(0, encoder.EncodeClip(clip, &stream));
    for (const SFrameBitstreamInfo& info : stream.infos) {
      ASSERT_EQ(3, info.iLayerNum);
      EXPECT_EQ(0, info.sLayerInfo[0].uiLayerType);
      EXPECT_EQ(0, info.sLayerInfo[1].uiLayerType);
      EXPECT_EQ(1, info.sLayerInfo[2].uiLayerType);
    }
    const std::vector<uint8_t> expected = {0x67, 0x68, 0x65, 0x67, 0x68, 0x65, 0x67, 0x68, 0x65};
    EXPECT_EQ(expected, stream.first_nal_headers);
    EXPECT_EQ(3, stream.infos.back().uiIdrPicId);
    const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units, true);
    EXPECT_FALSE(decoded.error);
    EXPECT_EQ(3, decoded.frames);
  }
}

TEST(EncodeFrameTest, FirstFrameIsIdrWhateverTheIdrPeriod) {
  std::vector<uint8_t> frame(64 * 64 * 3 / 2, 90);
  for (uint32_t period : {0u, 30u}) {
    SCOPED_TRACE(period);
    TestEncoder encoder(64, 64, 26, "", 1, 0, 0,
                        [period](SPikeSvcCodingParam* p) { p->uiIntraPeriod = period; });
    ASSERT_EQ(0, encoder.init_result());
    EncodedStream stream;
    ASSERT_EQ(0, encoder.Encode(frame, 64, 64, 0, &stream));
    EXPECT_EQ(videoFrameTypeIDR, stream.infos[0].eFrameType);
    EXPECT_EQ(1, stream.infos[0].uiIdrPicId);
    EXPECT_EQ(1, h264_test::DecodeH264(stream.units).frames);
  }
}

TEST(EncodeFrameTest, NoiseAtQpZeroGrowsTheBuffers) {
  constexpr int32_t kWidth = 176;
  constexpr int32_t kHeight = 144;
  TestEncoder encoder(kWidth, kHeight, 0, "");
  ASSERT_EQ(0, encoder.init_result());
  std::mt19937 random(7);
  EncodedStream stream;
  for (int32_t n = 0; n < 2; ++n) {
    std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2);
    for (uint8_t& v : frame) v = static_cast<uint8_t>(random());
    ASSERT_EQ(0, encoder.Encode(frame, kWidth, kHeight, n * 33, &stream));
  }
  // Larger than the raw pictures.
  EXPECT_GT(stream.units[0].size(), static_cast<size_t>(kWidth * kHeight * 3 / 2));
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(2, decoded.frames);
}

// Encodes the clip with `adjust` applied to the parameters (intra period 0 unless it says
// otherwise) and runs the decode check on every frame: decoded byte-identical to the
// reconstruction, so a P frame that predicts differently from the decoder shows at once.
// `after_frame` sees the encoder after every frame.
EncodedStream EncodeInterAndCheck(
    const pike_test::Clip& clip, int32_t qp,
    const std::function<void(SPikeSvcCodingParam*)>& adjust,
    const std::function<void(SPikeEncoderContext*)>& after_frame = nullptr,
    std::vector<std::string>* warnings = nullptr) {
  logtest::ScopedTempDir dir;
  const std::string dump = dir.path() + "/rec.yuv";
  TestEncoder encoder(clip.width, clip.height, qp, dump, 1, 0, 0, [&](SPikeSvcCodingParam* p) {
    p->uiIntraPeriod = 0;
    if (adjust) adjust(p);
  });
  EncodedStream stream;
  EXPECT_EQ(0, encoder.init_result());
  if (encoder.init_result() != 0) return stream;
  for (size_t n = 0; n < clip.frames.size(); ++n) {
    EXPECT_EQ(0, encoder.Encode(clip.frames[n], clip.width, clip.height,
                                static_cast<int64_t>(n * 33), &stream));
    if (after_frame) after_frame(encoder.ctx());
  }
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units, true);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(static_cast<int>(clip.frames.size()), decoded.frames);
  std::ifstream file(dump, std::ios::binary);
  const std::vector<uint8_t> recon((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  const size_t frame_bytes = static_cast<size_t>(clip.width) * clip.height * 3 / 2;
  EXPECT_EQ(frame_bytes * clip.frames.size(), recon.size());
  for (size_t n = 0; n < clip.frames.size() && n < decoded.pictures.size() &&
                     (n + 1) * frame_bytes <= recon.size();
       ++n) {
    const auto rec = recon.begin() + n * frame_bytes;
    const auto diff = std::mismatch(rec, rec + frame_bytes, decoded.pictures[n].begin());
    const size_t at = static_cast<size_t>(diff.first - rec);
    EXPECT_EQ(frame_bytes, at) << "frame " << n << ": first difference at sample " << at << " (x "
                               << at % clip.width << ", y " << at / clip.width << ")";
  }
  if (warnings != nullptr) *warnings = encoder.capture_.lines();
  return stream;
}

TEST(EncodeFrameTest, IdrThenPFramesDecodeToTheReconstruction) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 640, 360, 6, &clip));
  const EncodedStream stream = EncodeInterAndCheck(clip, 26, nullptr);
  ASSERT_EQ(clip.frames.size(), stream.infos.size());
  EXPECT_EQ(videoFrameTypeIDR, stream.infos[0].eFrameType);
  for (size_t n = 1; n < stream.infos.size(); ++n) {
    EXPECT_EQ(videoFrameTypeP, stream.infos[n].eFrameType) << n;
    EXPECT_EQ(stream.infos[n - 1].iPoc, stream.infos[n].iRefPoc) << n;
  }
  // Parameter sets, IDR slice, then one P slice of temporal layer 0 per frame.
  EXPECT_EQ(0x61, stream.first_nal_headers.back());
}

// Screen-like frames: still icons, a text page scrolling up 3 rows a frame for the first
// `scrolling` frames, and a textured window jumping right and down (too far for a descent, off
// the cross search's lines).
pike_test::Clip ScreenClip(int32_t frames, int32_t scrolling) {
  pike_test::Clip clip;
  clip.width = 320;
  clip.height = 240;
  std::mt19937 random(47);
  const int32_t page_rows = clip.height + 3 * frames;
  std::vector<uint8_t> page(static_cast<size_t>(192) * page_rows, 235);
  for (int32_t line = 0; line + 10 <= page_rows; line += 13) {
    for (int32_t glyph = 0; glyph + 8 <= 192; glyph += 9) {
      for (int32_t y = 0; y < 10; ++y) {
        for (int32_t x = 0; x < 8; ++x) {
          if (random() % 3 == 0) page[static_cast<size_t>(line + y) * 192 + glyph + x] = 20;
        }
      }
    }
  }
  std::vector<uint8_t> icons(96 * 96);
  for (uint8_t& v : icons) v = static_cast<uint8_t>(random() % 8 * 32);
  std::vector<uint8_t> window(48 * 40);
  for (uint8_t& v : window) v = static_cast<uint8_t>(random());
  for (int32_t n = 0; n < frames; ++n) {
    std::vector<uint8_t> frame(static_cast<size_t>(clip.width) * clip.height * 3 / 2, 128);
    uint8_t* luma = frame.data();
    std::fill(luma, luma + clip.width * clip.height, 200);
    const int32_t offset = 3 * std::min(n, scrolling);
    for (int32_t y = 0; y < clip.height; ++y) {
      std::copy_n(&page[static_cast<size_t>(y + offset) * 192], 192, luma + y * clip.width + 112);
    }
    for (int32_t y = 0; y < 96; ++y) {
      std::copy_n(&icons[y * 96], 96, luma + (8 + y) * clip.width + 8);
    }
    const int32_t wx = 4 + 22 * n, wy = 96 + 8 * n;
    for (int32_t y = 0; y < 40; ++y) {
      std::copy_n(&window[y * 48], 48, luma + (wy + y) * clip.width + wx);
    }
    clip.frames.push_back(frame);
  }
  return clip;
}

// Screen content with P frames: the scroll is detected, the block-feature search runs on the
// references' feature index and finds gains, and every frame decodes to the reconstruction.
// The frame number the frame just coded predicted from, as its first slice header names it: a
// temporal-layer-0 frame drops the older short-term pictures, its own reference among them, once
// it is stored.
int32_t CodedRefFrameNum(const SPikeEncoderContext* ctx) {
  const SSliceHeader& h = ctx->ppDqLayerList[0]->ppSliceInLayer[0]->sSliceHeader;
  const SReorderingSyntax& entry = h.sRefReordering.sEntries[0];
  if (entry.uiReorderingOfPicNumsIdc != 0) return -1;
  return h.iFrameNum - 1 - static_cast<int32_t>(entry.uiAbsDiffPicNumMinus1);
}

// Once list 0 is built, each screen reference has its block-feature index before the slices
// are coded, even on frames whose feature search stays off. Camera video leaves its references'
// storage alone.
TEST(EncodeFrameTest, ScreenReferencesArePreparedAfterTheListIsBuilt) {
  // Flat still frames: nothing for the feature search, which stays off.
  pike_test::Clip clip = ScreenClip(1, 0);
  std::fill(clip.frames[0].begin(), clip.frames[0].end(), 128);
  clip.frames.resize(5, clip.frames[0]);
  for (const int32_t usage : {SCREEN_CONTENT_REAL_TIME, CAMERA_VIDEO_REAL_TIME}) {
    SCOPED_TRACE(testing::Message() << "iUsageType " << usage);
    const bool screen = usage == SCREEN_CONTENT_REAL_TIME;
    int32_t off_frames = 0;
    std::vector<int32_t> prepared;
    EncodeInterAndCheck(
        clip, 26, [usage](SPikeSvcCodingParam* p) { p->iUsageType = usage; },
        [&](SPikeEncoderContext* ctx) {
          if (ctx->eSliceType != P_SLICE) return;
          const SScreenBlockFeatureStorage* storage =
              ctx->pRefList0[0]->pScreenBlockFeatureStorage;
          if (!screen) {
            EXPECT_TRUE(storage == nullptr || !storage->bFeaturesReady);
            return;
          }
          const SFeatureSearchPreparation* record =
              ctx->ppDqLayerList[0]->pFeatureSearchPreparation;
          ASSERT_NE(nullptr, storage);
          off_frames += !record->bFeatureSearchOn;
          // The reference was dropped once this frame was stored, which clears the ready mark;
          // its index still counts every block position.
          const uint32_t* counts = storage->pTimesOfFeatureValue;
          EXPECT_GT(std::accumulate(counts, counts + storage->iFeatureValueCount, uint64_t{0}), 0u);
          const auto* vpp = dynamic_cast<const CPikePreProcessScreen*>(ctx->pVPP);
          ASSERT_NE(nullptr, vpp);
          EXPECT_EQ(CodedRefFrameNum(ctx), vpp->prepared_ref_frame_num());
          prepared.push_back(vpp->prepared_ref_frame_num());
        });
    if (screen) {
      EXPECT_EQ(4, off_frames);
      EXPECT_EQ(4u, prepared.size());
    }
  }
}

TEST(EncodeFrameTest, ScreenContentPFramesWithFeatureSearchDecode) {
  const pike_test::Clip clip = ScreenClip(12, 8);
  struct Case {
    int32_t me;
    bool scc_opt;
    uint32_t slices;  // coded on as many threads
    int32_t qp;
  };
  const Case cases[] = {
      {1, false, 1, 26}, {8, false, 1, 26}, {1, true, 1, 26}, {8, false, 3, 26}, {1, true, 1, 14}};
  for (const Case c : cases) {
    SCOPED_TRACE(testing::Message() << "iMeMethod " << c.me << ", bSccOpt " << c.scc_opt << ", "
                                    << c.slices << " slices, QP " << c.qp);
    int32_t scrolls = 0, searches = 0, gains = 0, still_mbs = 0, scrolled_mbs = 0;
    int32_t skipped[2] = {};  // MBs the static and the scrolled skip decided
    const EncodedStream stream = EncodeInterAndCheck(
        clip, c.qp,
        [c](SPikeSvcCodingParam* p) {
          p->iUsageType = SCREEN_CONTENT_REAL_TIME;
          p->bEnableSceneChangeDetect = true;
          p->iComplexityMode = 2;  // every partition size is searched
          p->bEnableSub8x8Partition = true;
          p->iMeMethod = c.me;
          p->bSccOpt = c.scc_opt;
          if (c.slices > 1) {
            p->iMultipleThreadIdc = static_cast<uint16_t>(c.slices);
            p->sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
            p->sSpatialLayers[0].sSliceArgument.uiSliceNum = c.slices;
          }
        },
        [&](SPikeEncoderContext* ctx) {
          const SDqLayer* layer = ctx->ppDqLayerList[0];
          const SFeatureSearchPreparation* record = layer->pFeatureSearchPreparation;
          ASSERT_NE(nullptr, record);
          if (ctx->eSliceType != P_SLICE) return;
          if (ctx->pVaa->sScrollDetectInfo.bScrollDetectFlag &&
              ctx->pVaa->sScrollDetectInfo.iScrollMvY == 3) {
            ++scrolls;
            EXPECT_EQ(&MdSetScrollMv, ctx->pFuncList->pfApplyScrollMv);  // the scroll hint
          }
          if (record->bFeatureSearchOn && record->pRefFeatureStorage != nullptr &&
              record->pRefFeatureStorage->bFeaturesReady) {
            ++searches;
          }
          int64_t gain = 0;
          for (int32_t i = 0; i < GetCurrentSliceNum(layer); ++i) {
            const SSlice* slice = layer->ppSliceInLayer[i];
            gain += slice->uiFeatureGainSum;
            for (int32_t k = 0; k < 2; ++k) skipped[k] += slice->iStaticTypeSkipMbs[k];
          }
          gains += gain > 0 ? 1 : 0;
          // MBs found unchanged in place or at the scrolled place were coded at that vector.
          const SVaaFrameInfo* vaa = ctx->pVaa;
          const uint8_t* marks = vaa->sScreenRef.pBlockStaticIdc;
          if (!vaa->bScreenRefSelected || marks == nullptr ||
              CodedRefFrameNum(ctx) != vaa->iScreenRefFrameNum) {
            return;
          }
          const int32_t columns = 2 * layer->iMbWidth;
          const SMVUnitXY scroll = {static_cast<int16_t>(4 * vaa->sScrollDetectInfo.iScrollMvX),
                                    static_cast<int16_t>(4 * vaa->sScrollDetectInfo.iScrollMvY)};
          for (int32_t y = 0; y < layer->iMbHeight; ++y) {
            for (int32_t x = 0; x < layer->iMbWidth; ++x) {
              const uint8_t* m = marks + 2 * y * columns + 2 * x;
              const int32_t kind = m[0];
              if (kind == 0 || m[1] != kind || m[columns] != kind || m[columns + 1] != kind) {
                continue;
              }
              const SMVUnitXY mv = layer->pDecPic->sMvList[y * layer->iMbWidth + x];
              const SMVUnitXY want = kind == 1 ? SMVUnitXY{0, 0} : scroll;
              // Below QP 15 with bSccOpt they are left to the normal decision.
              if (!c.scc_opt || c.qp >= 15) {
                EXPECT_TRUE(mv.iMvX == want.iMvX && mv.iMvY == want.iMvY) << x << "," << y;
              }
              ++(kind == 1 ? still_mbs : scrolled_mbs);
            }
          }
        });
    // Every frame after the first found a screen reference: no scene-change IDR.
    for (size_t n = 1; n < stream.infos.size(); ++n) {
      EXPECT_EQ(videoFrameTypeP, stream.infos[n].eFrameType) << n;
    }
    EXPECT_GT(still_mbs, 0);
    EXPECT_GT(scrolled_mbs, 0);
    if (c.scc_opt && c.qp < 15) {
      EXPECT_EQ(0, skipped[0]);
      EXPECT_EQ(0, skipped[1]);
    } else {
      // Every MB so marked took its skip (in place, or at the scroll).
      EXPECT_EQ(still_mbs, skipped[0]);
      EXPECT_EQ(scrolled_mbs, skipped[1]);
    }
    EXPECT_EQ(8, scrolls);
    EXPECT_GE(searches, 8);
    EXPECT_GT(gains, 0);
  }
}

// Screen content predicts from the reference the screen pre-processing chose for the frame, and
// the stream decodes, CAVLC and CABAC.
TEST(EncodeFrameTest, ScreenContentPredictsFromTheChosenScreenReference) {
  const pike_test::Clip clip = ScreenClip(12, 8);
  for (const int32_t entropy : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "entropy mode " << entropy);
    int32_t chosen = 0;
    const EncodedStream stream = EncodeInterAndCheck(
        clip, 26,
        [entropy](SPikeSvcCodingParam* p) {
          p->iUsageType = SCREEN_CONTENT_REAL_TIME;
          p->bEnableSceneChangeDetect = true;
          p->iEntropyCodingModeFlag = entropy;
        },
        [&](SPikeEncoderContext* ctx) {
          if (ctx->eSliceType != P_SLICE) return;
          ASSERT_TRUE(ctx->pVaa->bScreenRefSelected);
          ASSERT_NE(nullptr, ctx->pRefPic);
          EXPECT_EQ(ctx->pVaa->iScreenRefFrameNum, CodedRefFrameNum(ctx));
          ++chosen;
        });
    EXPECT_EQ(static_cast<int32_t>(clip.frames.size()) - 1, chosen);
    for (size_t n = 1; n < stream.infos.size(); ++n) {
      EXPECT_EQ(videoFrameTypeP, stream.infos[n].eFrameType) << n;
    }
  }
}

// Camera coding with background detection: MBs of the still background are coded as P-skip at
// MV (0, 0) before any search, and each picture keeps the QP that made each MB's pixels (the
// reference's for an MB copied unchanged). Every frame decodes to the reconstruction.
TEST(EncodeFrameTest, BackgroundMbsAreSkippedAtZeroMvAndDecode) {
  const pike_test::Clip clip = ScreenClip(8, 4);
  for (const bool background : {true, false}) {
    SCOPED_TRACE(testing::Message() << "bEnableBackgroundDetection " << background);
    int32_t background_mbs = 0;
    std::vector<int8_t> last_qp;
    EncodeInterAndCheck(
        clip, 26,
        [background](SPikeSvcCodingParam* p) { p->bEnableBackgroundDetection = background; },
        [&](SPikeEncoderContext* ctx) {
          const SDqLayer* layer = ctx->ppDqLayerList[0];
          const SPicture* pic = layer->pDecPic;
          const int32_t mbs = layer->iMbWidth * layer->iMbHeight;
          if (ctx->eSliceType != P_SLICE) {
            // Intra MBs keep their own QP.
            for (int32_t i = 0; i < mbs; ++i) {
              EXPECT_EQ(layer->sMbDataP[i].uiLumaQp, pic->pRefMbQp[i]) << i;
            }
            last_qp.clear();  // the first P frame copies nothing from an I picture
            return;
          }
          for (int32_t i = 0; i < mbs; ++i) {
            const SMB& mb = layer->sMbDataP[i];
            if (pic->uiRefMbType[i] == MB_TYPE_BACKGROUND) {
              ++background_mbs;
              EXPECT_EQ(MB_TYPE_SKIP, mb.uiMbType) << i;  // written as a plain P-skip
              EXPECT_EQ(0, pic->sMvList[i].iMvX | pic->sMvList[i].iMvY) << i;
              // The source the next frame is analysed against holds what the skip showed: the
              // samples of the source its reference was compared as.
              const SVaaPlanes& from = ctx->pVaa->sBackgroundPictures[0];
              const SVaaPlanes& to = ctx->pVaa->sBackgroundPictures[1];
              ASSERT_EQ(ctx->pCodingPic->pData[0], to.pData[0]);
              const int32_t x = 16 * (i % layer->iMbWidth);
              const int32_t y = 16 * (i / layer->iMbWidth);
              for (int32_t row = 0; row < 16; ++row) {
                EXPECT_EQ(0, memcmp(from.pData[0] + (y + row) * from.iStride[0] + x,
                                    to.pData[0] + (y + row) * to.iStride[0] + x, 16))
                    << i;
              }
            }
            const bool copied = mb.uiCbp == 0 && pic->sMvList[i].iMvX == 0 &&
                                pic->sMvList[i].iMvY == 0 && !last_qp.empty();
            EXPECT_EQ(copied ? last_qp[i] : mb.uiLumaQp, pic->pRefMbQp[i]) << i;
          }
          last_qp.assign(pic->pRefMbQp, pic->pRefMbQp + mbs);
        });
    if (background) {
      EXPECT_GT(background_mbs, 0);
    } else {
      EXPECT_EQ(0, background_mbs);
    }
  }
}

// Screen content over a lossless link with long-term references: every reference is long-term in
// its slot (memory management operations in each slice), the slots fill up and are reused, and a
// frame that repeats an older one predicts from that older long-term picture, the screen
// reference choice. The stream decodes to the reconstruction, CAVLC and CABAC.
TEST(EncodeFrameTest, LosslessScreenLongTermReferencesFollowTheScreenChoice) {
  const pike_test::Clip screen = ScreenClip(2, 2);
  pike_test::Clip clip = screen;
  clip.frames.clear();
  // Frame n shows picture 0 up to frame 2, then pictures 1 and 0 alternate.
  for (int32_t n = 0; n < 12; ++n) clip.frames.push_back(screen.frames[n < 3 ? 0 : n % 2]);
  for (const int32_t entropy : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "entropy mode " << entropy);
    std::vector<int32_t> chosen;  // frame number of each P frame's screen reference choice
    uint8_t most_ltrs = 0;
    const EncodedStream stream = EncodeInterAndCheck(
        clip, 26,
        [entropy](SPikeSvcCodingParam* p) {
          p->iUsageType = SCREEN_CONTENT_REAL_TIME;
          p->bEnableSceneChangeDetect = true;
          p->bEnableLongTermReference = true;
          p->bIsLosslessLink = true;
          p->iLTRRefNum = 4;
          p->iNumRefFrame = 5;
          p->iEntropyCodingModeFlag = entropy;
        },
        [&](SPikeEncoderContext* ctx) {
          const SRefList* list = ctx->ppRefPicListExt[0];
          most_ltrs = std::max(most_ltrs, list->uiLongRefCount);
          EXPECT_LE(list->uiLongRefCount, 4);
          EXPECT_EQ(0, list->uiShortTermCount);
          const SSliceHeader& header = ctx->ppDqLayerList[0]->ppSliceInLayer[0]->sSliceHeader;
          ASSERT_EQ(3u, header.sRefMarking.uiMmcoCount);
          EXPECT_EQ(MMCO_SET_MAX_LONG, header.sRefMarking.sMmcoRef[0].iMmcoType);
          EXPECT_EQ(MMCO_LONG, header.sRefMarking.sMmcoRef[1].iMmcoType);
          if (ctx->eSliceType != P_SLICE) return;
          ASSERT_TRUE(ctx->pVaa->bScreenRefSelected);
          chosen.push_back(ctx->pVaa->iScreenRefFrameNum);
        });
    ASSERT_EQ(clip.frames.size(), stream.infos.size());
    ASSERT_EQ(clip.frames.size() - 1, chosen.size());
    // Frames alternate from frame 3 on: from frame 4 an older one holds the same picture.
    const auto content = [](size_t n) { return n < 3 ? 0 : n % 2; };
    for (size_t n = 1; n < stream.infos.size(); ++n) {
      size_t ref = 0;
      while (ref < n && stream.infos[ref].iPoc != stream.infos[n].iRefPoc) ++ref;
      ASSERT_LT(ref, n) << n;
      EXPECT_EQ(chosen[n - 1], static_cast<int32_t>(ref)) << n;
      if (n >= 4) {
        EXPECT_EQ(content(n), content(ref)) << n;
      }
    }
    EXPECT_EQ(4, most_ltrs);
  }
}

// Screen content at low complexity splits MBs only where pre-processing's 8x8 SADs differ by
// quadrant; 8x8 blocks that share MVs by column or row are coded as 8x16 or 16x8. Every frame
// decodes to the reconstruction.
TEST(EncodeFrameTest, ScreenPartitionsFollowTheQuadrantSadsAndDecode) {
  const pike_test::Clip clip = ScreenClip(10, 6);
  for (const bool sub8x8 : {false, true}) {
    SCOPED_TRACE(testing::Message() << "bEnableSub8x8Partition " << sub8x8);
    int32_t split = 0, merged = 0, split_where_sads_are_even = 0;
    EncodeInterAndCheck(
        clip, 26,
        [sub8x8](SPikeSvcCodingParam* p) {
          p->iUsageType = SCREEN_CONTENT_REAL_TIME;
          p->bEnableSceneChangeDetect = true;
          p->iComplexityMode = 0;
          p->bEnableSub8x8Partition = sub8x8;
        },
        [&](SPikeEncoderContext* ctx) {
          if (ctx->eSliceType != P_SLICE) return;
          EXPECT_EQ(&MdChoosePartitionsOnScreen, ctx->pFuncList->pfMdInterRefine);
          const SDqLayer* layer = ctx->ppDqLayerList[0];
          for (int32_t i = 0; i < layer->iMbWidth * layer->iMbHeight; ++i) {
            const uint32_t type = layer->sMbDataP[i].uiMbType;
            if (type != MB_TYPE_8x8 && type != MB_TYPE_16x8 && type != MB_TYPE_8x16) continue;
            ++split;
            merged += type != MB_TYPE_8x8 ? 1 : 0;
            if (ctx->pFuncList->pfInterVaaQuadrantMask(ctx->pVaa->sVaaCalcInfo.sad8x8[i]) == 15) {
              ++split_where_sads_are_even;
            }
          }
        });
    EXPECT_GT(split, merged);
    EXPECT_GT(merged, 0);
    EXPECT_EQ(0, split_where_sads_are_even);
  }
}

// CABAC streams of main (77) and high (100, with the 8x8 transform) profile, IDR then P frames,
// decode byte-identically to the reconstruction and carry the profile the SPS names.
TEST(EncodeFrameTest, CabacStreamsDecodeToTheReconstruction) {
  struct Case {
    int32_t width, height, profile;
    bool transform8x8;
  };
  for (const Case& c : {Case{640, 360, 77, false}, Case{640, 360, 100, true},
                        Case{1280, 720, 77, false}, Case{1280, 720, 100, true}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " profile " << c.profile);
    pike_test::Clip clip;
    ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, c.width, c.height, 4, &clip));
    const EncodedStream stream = EncodeInterAndCheck(clip, 28, [&](SPikeSvcCodingParam* p) {
      p->iEntropyCodingModeFlag = 1;
      p->bEnableTransform8x8 = c.transform8x8;
      p->sSpatialLayers[0].uiProfileIdc = c.profile;
    });
    ASSERT_EQ(clip.frames.size(), stream.infos.size());
    EXPECT_EQ(videoFrameTypeP, stream.infos.back().eFrameType);
    EXPECT_EQ(c.profile, h264_test::DecodeH264(stream.units).profile);
  }
}

// A flat 64x48 clip of `frames` frames whose second frame changes only MB 0.
pike_test::Clip FlatClipChangingMbZero(size_t frames) {
  pike_test::Clip clip;
  clip.width = 64;
  clip.height = 48;
  clip.frames.assign(frames, std::vector<uint8_t>(64 * 48 * 3 / 2, 128));
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) clip.frames[1][y * 64 + x] = static_cast<uint8_t>(40 + 9 * x);
  return clip;
}

// A P slice of one coded MB and eleven skipped ones: under CABAC every MB but the first is
// preceded by end_of_slice_flag and no skip run is written; a stray bit of either would make
// the decoder's arithmetic decoding drift.
TEST(EncodeFrameTest, CabacSliceOfSkippedMbsDecodes) {
  const pike_test::Clip clip = FlatClipChangingMbZero(3);
  const EncodedStream stream =
      EncodeInterAndCheck(clip, 26, [](SPikeSvcCodingParam* p) { p->iEntropyCodingModeFlag = 1; });
  ASSERT_EQ(3u, stream.units.size());
  EXPECT_EQ(videoFrameTypeP, stream.infos[2].eFrameType);
}

// Preset 2 on CABAC (trellis quantisation and, in high profile, the 8x8 transform): main and
// high profile streams, also in size-limited slices on one and four threads, decode to the
// reconstruction; the trellis changes the stream.
TEST(EncodeFrameTest, CabacTrellisStreamsDecodeToTheReconstruction) {
  struct Case {
    const char* name;
    int32_t profile;
    uint16_t threads;
    bool size_limited;
  };
  const Case cases[] = {{"main", 77, 1, false},
                        {"high", 100, 1, false},
                        {"high, size-limited slices on 1 thread", 100, 1, true},
                        {"high, size-limited slices on 4 threads", 100, 4, true}};
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kCamera, 640, 368, 3, &clip));
  const auto preset2 = [](const Case& c, bool trellis) {
    return [c, trellis](SPikeSvcCodingParam* p) {
      ApplyPresetSetting(nullptr, p, 2);
      p->iEntropyCodingModeFlag = 1;
      p->bTrellis = trellis;
      p->bEnableTransform8x8 = c.profile == 100;
      p->sSpatialLayers[0].uiProfileIdc = c.profile;
      p->iMultipleThreadIdc = c.threads;
      if (c.size_limited) {
        p->sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
        p->sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 6000;
      }
    };
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EncodedStream stream = EncodeInterAndCheck(clip, 26, preset2(c, true));
    ASSERT_EQ(clip.frames.size(), stream.infos.size());
    EXPECT_EQ(videoFrameTypeP, stream.infos.back().eFrameType);
    EXPECT_EQ(c.profile, h264_test::DecodeH264(stream.units).profile);
    if (c.size_limited) continue;
    const EncodedStream plain = EncodeInterAndCheck(clip, 26, preset2(c, false));
    EXPECT_NE(stream.units, plain.units);
  }
}

// Intra MBs keep their luma AC quantiser under trellis, but their DC blocks (intra 16x16 luma
// DC and chroma DC) go through the trellis too: an IDR frame changes with bTrellis and still
// decodes to the reconstruction.
TEST(EncodeFrameTest, CabacTrellisReachesTheDcBlocksOfAnIdr) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kCamera, 640, 368, 1, &clip));
  const auto preset2 = [](bool trellis) {
    return [trellis](SPikeSvcCodingParam* p) {
      ApplyPresetSetting(nullptr, p, 2);
      p->iEntropyCodingModeFlag = 1;
      p->bTrellis = trellis;
    };
  };
  const EncodedStream trellis = EncodeInterAndCheck(clip, 26, preset2(true));
  const EncodedStream plain = EncodeInterAndCheck(clip, 26, preset2(false));
  ASSERT_EQ(1u, trellis.infos.size());
  EXPECT_EQ(videoFrameTypeIDR, trellis.infos[0].eFrameType);
  EXPECT_NE(trellis.units, plain.units);
}

// At equal fixed QP the CABAC stream of a camera clip is smaller than its CAVLC stream.
TEST(EncodeFrameTest, CabacStreamIsSmallerThanCavlcAtEqualQp) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kCamera, 640, 360, 8, &clip));
  size_t bytes[2] = {};
  for (int32_t cabac = 0; cabac < 2; ++cabac) {
    const EncodedStream stream = EncodeInterAndCheck(
        clip, 28, [cabac](SPikeSvcCodingParam* p) { p->iEntropyCodingModeFlag = cabac; });
    for (const std::vector<uint8_t>& unit : stream.units) bytes[cabac] += unit.size();
  }
  const double saving = 100.0 * (1.0 - static_cast<double>(bytes[1]) / bytes[0]);
  std::printf("CAVLC %zu bytes, CABAC %zu bytes: %.1f%% smaller\n", bytes[0], bytes[1], saving);
  EXPECT_LT(bytes[1], bytes[0]);
}

// A cut to other content after 17 P frames: scene-change detection makes the cut an IDR, and
// the stream still decodes.
TEST(EncodeFrameTest, CutToOtherContentAfterSixteenPFramesIsAnIdr) {
  constexpr size_t kCut = 18;
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 240, kCut + 2, &clip));
  const size_t luma = static_cast<size_t>(clip.width) * clip.height;
  for (size_t n = kCut; n < clip.frames.size(); ++n) {
    for (size_t i = 0; i < luma; ++i)
      clip.frames[n][i] = static_cast<uint8_t>(255 - clip.frames[n][i]);
  }
  TestEncoder encoder(clip.width, clip.height, 26, "", 1, 0, 0,
                      [](SPikeSvcCodingParam* p) { p->uiIntraPeriod = 0; });
  ASSERT_EQ(0, encoder.init_result());
  EncodedStream stream;
  for (size_t n = 0; n < clip.frames.size(); ++n) {
    ASSERT_EQ(0, encoder.Encode(clip.frames[n], clip.width, clip.height,
                                static_cast<int64_t>(n * 33), &stream));
    if (n == kCut - 1) {
      EXPECT_FALSE(encoder.capture_.Contains("bSceneChangeFlag 1"));
    }
  }
  for (size_t n = 1; n < clip.frames.size(); ++n) {
    EXPECT_EQ(n == kCut ? videoFrameTypeIDR : videoFrameTypeP, stream.infos[n].eFrameType) << n;
  }
  EXPECT_TRUE(encoder.capture_.Contains(
      "encoding videoFrameTypeIDR due to ( bIdrPeriodFlag 0, bSceneChangeFlag 1, "
      "bEncCurFrmAsIdrFlag 0 )"));
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.units);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(static_cast<int>(clip.frames.size()), decoded.frames);
}

// Long runs: 300 frames of the motion clip follow the reconstruction to the end, with only the
// first IDR or an IDR period of 60; deblocking on, default settings otherwise.
void CheckLongInterRun(int width, int height, uint32_t intra_period, int frames) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, width, height, frames, &clip));
  const EncodedStream stream = EncodeInterAndCheck(clip, 28, [&](SPikeSvcCodingParam* p) {
    p->uiIntraPeriod = intra_period;
    p->iLoopFilterDisableIdc = 0;
  });
  ASSERT_EQ(clip.frames.size(), stream.infos.size());
  EXPECT_EQ(videoFrameTypeIDR, stream.infos[0].eFrameType);
  size_t last_idr = 0;
  for (size_t n = 1; n < stream.infos.size(); ++n) {
    if (stream.infos[n].eFrameType == videoFrameTypeIDR) {
      EXPECT_NE(0u, intra_period) << n;
      last_idr = n;
    } else {
      EXPECT_EQ(videoFrameTypeP, stream.infos[n].eFrameType) << n;
    }
    if (intra_period > 0) {
      EXPECT_LE(n - last_idr, intra_period) << n;
    }
  }
}

TEST(EncodeFrameTest, LongInterRunAt360pStaysInStep) { CheckLongInterRun(640, 360, 0, 300); }
// Under the sanitizers a 720p frame costs about 200 ms: there the run stops after the second
// IDR, which still crosses a periodic IDR with references on both sides.
TEST(EncodeFrameTest, LongInterRunAt720pWithIdrPeriodStaysInStep) {
#if defined(MORVO_WITH_ASAN) || defined(MORVO_WITH_TSAN)
  CheckLongInterRun(1280, 720, 60, 90);
#else
  CheckLongInterRun(1280, 720, 60, 300);
#endif
}

// A P slice whose last MBs are skipped ends with their count as mb_skip_run: a flat picture
// whose second frame changes only MB 0 leaves 11 skipped MBs of 12 after it.
TEST(EncodeFrameTest, TrailingSkippedMbsEndTheSliceWithTheirRun) {
  const pike_test::Clip clip = FlatClipChangingMbZero(2);
  const EncodedStream stream = EncodeInterAndCheck(clip, 26, nullptr);
  ASSERT_EQ(2u, stream.units.size());
  ASSERT_EQ(videoFrameTypeP, stream.infos[1].eFrameType);
  // The P access unit is one NAL unit; its last bits before the alignment zeros are ue(11)
  // (0001100) and the stop bit.
  const std::vector<uint8_t>& unit = stream.units[1];
  size_t end = unit.size();
  while (end > 0 && unit[end - 1] == 0) --end;
  ASSERT_GE(end, 2u);
  const uint32_t tail = (static_cast<uint32_t>(unit[end - 2]) << 8) | unit[end - 1];
  int zeros = 0;
  while (((tail >> zeros) & 1) == 0) ++zeros;
  EXPECT_EQ(0x19u, (tail >> zeros) & 0xFF) << std::hex << tail;  // 0001100 then 1
}

// References: the stored reconstruction is padded with one temporal layer, a reference of a
// higher temporal layer is not used, and the list modification wraps by MaxFrameNum.
TEST(EncodeFrameTest, CameraReferenceListAndSyntax) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 64, 48, 1, &clip));
  TestEncoder encoder(64, 48, 26, "", 1, 0, 0, [](SPikeSvcCodingParam* p) {
    p->uiIntraPeriod = 0;
    p->iComplexityMode = 2;
    p->iSubPelRefine = 2;
  });
  ASSERT_EQ(0, encoder.init_result());
  EncodedStream stream;
  ASSERT_EQ(0, encoder.Encode(clip.frames[0], 64, 48, 0, &stream));
  SPikeEncoderContext* ctx = encoder.ctx();
  SRefList* list = ctx->ppRefPicListExt[0];
  ASSERT_EQ(1, list->uiShortTermCount);
  SPicture* ref = list->pShortTermList[0];
  const int32_t stride = ref->iLineSize[0];
  const uint8_t* y = ref->pData[0];
  EXPECT_EQ(y[0], y[-1]);
  EXPECT_EQ(y[0], y[-32 * stride - 32]);
  EXPECT_EQ(y[47 * stride + 63], y[(47 + 32) * stride + 63 + 32]);
  EXPECT_TRUE(ref->bSubPelReady);

  ctx->eSliceType = P_SLICE;
  ctx->uiDependencyId = 0;
  ref->uiTemporalId = 2;
  ctx->uiTemporalId = 1;
  EXPECT_FALSE(ctx->pReferenceStrategy->BuildRefList(2));
  EXPECT_EQ(0, ctx->iNumRef0);
  ctx->uiTemporalId = 2;
  ASSERT_TRUE(ctx->pReferenceStrategy->BuildRefList(2));
  EXPECT_EQ(ref, ctx->pRefList0[0]);

  const int32_t max_frame_num = 1 << ctx->pCurDq->sLayerSps->iLog2FrameNumRange;
  ref->iFrameNum = max_frame_num - 1;
  ctx->pSvcParam->sLayerInternals[0].iFrameNum = 1;
  PikeUpdateRefSyntax(ctx, 2, videoFrameTypeP);
  const SSliceHeader& header = ctx->pCurDq->ppSliceInLayer[0]->sSliceHeader;
  EXPECT_EQ(1, header.uiRefCount);
  EXPECT_EQ(0u, header.sRefReordering.sEntries[0].uiReorderingOfPicNumsIdc);
  EXPECT_EQ(1u, header.sRefReordering.sEntries[0].uiAbsDiffPicNumMinus1);  // 1 - 15 - 1 + 16
  EXPECT_EQ(3u, header.sRefReordering.sEntries[1].uiReorderingOfPicNumsIdc);
}

// The P road under each search, refinement and partition setting, on one short clip: one test
// per setting, so the runs spread over the test shards.
struct InterSetting {
  const char* name;
  int32_t qp;
  std::function<void(SPikeSvcCodingParam*)> adjust;
};

std::vector<InterSetting> InterSettings() {
  std::vector<InterSetting> settings = {
      {"DiamondLowComplexity", 28, [](SPikeSvcCodingParam* p) { p->iMeMethod = 1; }},
      {"HexagonLowComplexity", 28, [](SPikeSvcCodingParam* p) { p->iMeMethod = 8; }},
      {"HighComplexitySubPel1", 28,
       [](SPikeSvcCodingParam* p) {
         p->iComplexityMode = 2;
         p->iSubPelRefine = 1;
       }},
      {"Transform8x8", 28,
       [](SPikeSvcCodingParam* p) {
         p->iComplexityMode = 2;
         p->bEnableTransform8x8 = true;
       }},
      {"Sub8x8Partitions", 28,
       [](SPikeSvcCodingParam* p) {
         p->iComplexityMode = 2;
         p->bEnableSub8x8Partition = true;
       }},
      {"SizeLimitedSlices", 28,
       [](SPikeSvcCodingParam* p) {
         p->sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
         p->sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1200;
       }},
      {"IntraFirst", 28,
       [](SPikeSvcCodingParam* p) {
         p->iComplexityMode = 2;
         p->bMdIntraFirst = 1;
       }},
      {"ExtraCandidatesHexagon", 28,
       [](SPikeSvcCodingParam* p) {
         p->iComplexityMode = 2;
         p->iMeMethod = 8;
         p->bMeExtraCandidates = true;
       }},
      // Fast convergence at QP 51 (no adaptive offsets below it) forces P-skips after motion.
      {"FastConvergeForcedSkipsAtQp51", 51,
       [](SPikeSvcCodingParam* p) {
         p->bRCFastConverge = true;
         p->bEnableAdaptiveQuant = false;
       }},
  };
  // Deblocked references: the whole picture, slice by slice, with offsets, and with the 8x8
  // transform and sub-8x8 partitions whose edges the filter treats apart.
  struct Deblocking {
    const char* name;
    int32_t idc, alpha, beta;
    uint32_t slices;
    bool transform8x8, sub8x8;
  };
  static const Deblocking kFilters[] = {
      {"DeblockingIdc0", 0, 0, 0, 1, false, false},
      {"DeblockingIdc0Offsets4M2Transform8x8", 0, 4, -2, 1, true, false},
      {"DeblockingIdc2ThreeSlicesSub8x8", 2, 0, 0, 3, false, true},
      {"DeblockingIdc2OffsetsM6P6FourSlicesTransform8x8", 2, -6, 6, 4, true, false},
      {"DeblockingIdc0Offsets6P6Sub8x8", 0, 6, 6, 1, false, true}};
  for (const Deblocking& d : kFilters) {
    settings.push_back({d.name, 30, [&d](SPikeSvcCodingParam* p) {
                          p->iComplexityMode = 2;
                          p->iLoopFilterDisableIdc = d.idc;
                          p->iLoopFilterAlphaC0Offset = d.alpha;
                          p->iLoopFilterBetaOffset = d.beta;
                          p->bEnableTransform8x8 = d.transform8x8;
                          p->bEnableSub8x8Partition = d.sub8x8;
                          if (d.slices > 1) {
                            p->sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
                            p->sSpatialLayers[0].sSliceArgument.uiSliceNum = d.slices;
                          }
                        }});
  }
  static const char* const kRefineNames[] = {"SubPelRefine2", "SubPelRefine3", "SubPelRefine4",
                                             "SubPelRefine5", "SubPelRefine6", "SubPelRefine7"};
  for (int32_t refine = 2; refine <= 7; ++refine) {
    settings.push_back({kRefineNames[refine - 2], 28, [refine](SPikeSvcCodingParam* p) {
                          p->iComplexityMode = 2;
                          p->iSubPelRefine = refine;
                        }});
  }
  return settings;
}

class InterSettingsMatrixTest : public ::testing::TestWithParam<InterSetting> {};

TEST_P(InterSettingsMatrixTest, DecodesWithoutDrift) {
  static const pike_test::Clip clip = [] {
    pike_test::Clip c;
    EXPECT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 640, 360, 8, &c));
    return c;
  }();
  ASSERT_EQ(8u, clip.frames.size());
  EncodeInterAndCheck(clip, GetParam().qp, GetParam().adjust);
}

INSTANTIATE_TEST_SUITE_P(EncodeFrameTest, InterSettingsMatrixTest,
                         ::testing::ValuesIn(InterSettings()),
                         [](const ::testing::TestParamInfo<InterSetting>& info) {
                           return std::string(info.param.name);
                         });

// Slices coded as tasks on the shared pool, and the same slices coded in turn on one thread,
// decode to the reconstruction; with several threads nothing is filtered across slices.
TEST(EncodeFrameTest, SliceThreadsDecodeToTheReconstruction) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 192, 4, &clip));
  struct Case {
    const char* name;
    uint32_t mode;
    uint32_t slices;
    uint16_t threads;
    bool load_balancing;
    bool bitrate_control = false;
  };
  const Case cases[] = {
      {"4 fixed slices on 4 threads", SM_FIXEDSLCNUM_SLICE, 4, 4, true},
      {"4 fixed slices in turn on 1 thread", SM_FIXEDSLCNUM_SLICE, 4, 1, true},
      {"8 fixed slices on 4 threads", SM_FIXEDSLCNUM_SLICE, 8, 4, false},
      {"raster slices by rows on 4 threads", SM_RASTER_SLICE, 0, 4, false},
      {"raster slices by rows on 1 thread", SM_RASTER_SLICE, 0, 1, false},
      {"4 fixed slices on 4 threads, bitrate control", SM_FIXEDSLCNUM_SLICE, 4, 4, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto adjust = [&c](SPikeSvcCodingParam* p) {
      p->iMultipleThreadIdc = c.threads;
      p->iLoopFilterDisableIdc = 0;
      p->bUseLoadBalancing = c.load_balancing;
      p->sSpatialLayers[0].sSliceArgument.uiSliceMode = c.mode;
      p->sSpatialLayers[0].sSliceArgument.uiSliceNum = c.slices;
      if (c.bitrate_control) {
        p->iRCMode = RC_BITRATE_MODE;
        p->iTargetBitrate = p->sSpatialLayers[0].iSpatialBitrate = 400000;
        p->iMaxBitrate = p->sSpatialLayers[0].iMaxSpatialBitrate = 800000;
      }
    };
    const EncodedStream stream = EncodeInterAndCheck(clip, 28, adjust);
    ASSERT_EQ(clip.frames.size(), stream.infos.size());
    const int32_t expected_slices = c.mode == SM_RASTER_SLICE ? clip.height / 16 : c.slices;
    for (size_t n = 0; n < stream.infos.size(); ++n) {
      const SFrameBitstreamInfo& info = stream.infos[n];
      const SLayerBitstreamInfo& coded = info.sLayerInfo[info.iLayerNum - 1];
      EXPECT_EQ(coded.iNalCount, expected_slices) << "frame " << n;
    }
    TestEncoder encoder(clip.width, clip.height, 28, "", 1, 0, 0, adjust);
    ASSERT_EQ(0, encoder.init_result());
    EXPECT_EQ(encoder.ctx()->pSvcParam->iLoopFilterDisableIdc, c.threads > 1 ? 2 : 0);
  }
}

// Size-limited slices of 1200 bytes, coded in turn on one thread and partition by partition on
// four, decode to the reconstruction, I and P frames alike; no slice passes the limit (at these
// QPs no MB alone comes near it), the I frame's many slices make the thread slice lists grow,
// and each partition has at least one slice. Small pictures make one partition (16x16: of one
// MB). CABAC slices end and step back the same way.
TEST(EncodeFrameTest, SliceThreadsCodeSizeLimitedSlicesWithinTheLimit) {
  constexpr uint32_t kLimit = 1200;
  struct Case {
    const char* name;
    int32_t width, height;
    uint16_t threads;
    bool bitrate_control;
    int32_t qp;
    int32_t first_frame_slices, later_slices;  // at least
    bool cabac;
  };
  const Case cases[] = {
      {"640x368 on 1 thread", 640, 368, 1, false, 12, 40, 1, false},
      {"640x368 on 4 threads", 640, 368, 4, false, 12, 40, 4, false},
      {"640x368 on 4 threads, bitrate control", 640, 368, 4, true, 12, 4, 4, false},
      {"16x16 on 4 threads", 16, 16, 4, false, 12, 1, 1, false},
      {"48x32 on 4 threads: one partition of six MBs", 48, 32, 4, false, 0, 2, 1, false},
      {"640x368 CABAC on 1 thread", 640, 368, 1, false, 12, 30, 1, true},
      {"640x368 CABAC on 4 threads", 640, 368, 4, false, 12, 30, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pike_test::Clip clip;
    ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kCamera, c.width, c.height, 3, &clip));
    const EncodedStream stream = EncodeInterAndCheck(clip, c.qp, [&c](SPikeSvcCodingParam* p) {
      p->iMultipleThreadIdc = c.threads;
      p->iEntropyCodingModeFlag = c.cabac ? 1 : 0;
      p->sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
      p->sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = kLimit;
      if (c.bitrate_control) {
        p->iRCMode = RC_BITRATE_MODE;
        p->iTargetBitrate = p->sSpatialLayers[0].iSpatialBitrate = 1500000;
        p->iMaxBitrate = p->sSpatialLayers[0].iMaxSpatialBitrate = 3000000;
      }
    });
    ASSERT_EQ(clip.frames.size(), stream.units.size());
    for (size_t n = 0; n < stream.units.size(); ++n) {
      int32_t slices = 0;
      const std::vector<uint8_t>& unit = stream.units[n];
      for (const auto& nal : rtcore::H264::FindNaluIndices(unit.data(), unit.size())) {
        const uint8_t type = rtcore::H264::ParseNaluType(unit[nal.payload_start_offset]);
        if (type != 1 && type != 5) continue;
        ++slices;
        EXPECT_LE(nal.payload_size + 4, kLimit) << "frame " << n;
      }
      EXPECT_GE(slices, n == 0 ? c.first_frame_slices : c.later_slices) << "frame " << n;
    }
  }
}

// A slice larger than its thread's buffer (noise at QP 0, one slice of all rows but the last)
// grows that buffer on its slice thread and gives the stream the driver's thread writes.
TEST(EncodeFrameTest, SliceThreadsGrowTheirBufferForALargeSlice) {
  constexpr int32_t kWidth = 176;
  constexpr int32_t kHeight = 144;
  std::mt19937 random(11);
  std::vector<uint8_t> frame(kWidth * kHeight * 3 / 2);
  for (uint8_t& v : frame) v = static_cast<uint8_t>(random());
  EncodedStream streams[2];
  for (const uint16_t threads : {1, 2}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    TestEncoder encoder(kWidth, kHeight, 0, "", 1, 0, 0, [threads](SPikeSvcCodingParam* p) {
      p->iMultipleThreadIdc = threads;
      SSliceSetting& arg = p->sSpatialLayers[0].sSliceArgument;
      arg.uiSliceMode = SM_RASTER_SLICE;
      arg.uiSliceNum = 2;
      arg.uiSliceMbNum[0] = (kWidth / 16) * (kHeight / 16 - 1);
      arg.uiSliceMbNum[1] = kWidth / 16;
    });
    ASSERT_EQ(0, encoder.init_result());
    ASSERT_EQ(0, encoder.Encode(frame, kWidth, kHeight, 0, &streams[threads - 1]));
  }
  ASSERT_EQ(1u, streams[1].units.size());
  // Larger than the raw picture, and so than the thread buffer planned for it.
  EXPECT_GT(streams[1].units[0].size(), frame.size() + 1024);
  EXPECT_EQ(streams[0].units, streams[1].units);
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(streams[1].units);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(1, decoded.frames);
}

// Five frames of moving content, then a cut to a camera scene (frame 5, temporal layer 1).
pike_test::Clip ClipWithCutAtFrameFive() {
  pike_test::Clip clip;
  pike_test::Clip cut;
  EXPECT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 192, 5, &clip));
  EXPECT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kCamera, 320, 192, 2, &cut));
  clip.frames.insert(clip.frames.end(), cut.frames.begin(), cut.frames.end());
  return clip;
}

// Bitrate control with two temporal layers and the scene-change relabel on.
void UseTwoTemporalLayersWithRelabel(SPikeSvcCodingParam* p) {
  p->iRCMode = RC_BITRATE_MODE;
  p->iTargetBitrate = p->sSpatialLayers[0].iSpatialBitrate = 400000;
  p->iMaxBitrate = p->sSpatialLayers[0].iMaxSpatialBitrate = 800000;
  p->iTemporalLayerNum = 2;
  UpdateGopSettings(p);
  p->bSceneChangeT0 = true;
  p->bEnableSceneChangeDetect = false;
}

// The nal_ref_idc of each coded slice of frame `n`; `temporal_id` gets the frame's temporal id.
std::vector<int> SliceRefIdcs(const EncodedStream& stream, size_t n, uint32_t* temporal_id) {
  std::vector<int> ref_idc;
  const std::vector<uint8_t>& unit = stream.units[n];
  for (const auto& nal : rtcore::H264::FindNaluIndices(unit.data(), unit.size())) {
    const uint8_t header = unit[nal.payload_start_offset];
    if (rtcore::H264::ParseNaluType(header) == 1) ref_idc.push_back(header >> 5);
  }
  const SFrameBitstreamInfo& info = stream.infos[n];
  *temporal_id = info.sLayerInfo[info.iLayerNum - 1].uiTemporalId;
  return ref_idc;
}

// The same cut in a single-slice layer: the slice, closed with nal_ref_idc 0, gets nal_ref_idc 3
// and the dec_ref_pic_marking bit in its written header before it is encapsulated, under CAVLC
// and CABAC, for a slice that ends inside a byte and one that ends on a byte boundary (the
// RBSP grows by a byte); the stream decodes to the reconstruction.
TEST(EncodeFrameTest, SingleSliceCutInTemporalLayerOneMovesToLayerZero) {
  const pike_test::Clip clip = ClipWithCutAtFrameFive();
  // Whether the cut frame's slice (header alone under CABAC, header and data under CAVLC) ends
  // on a byte boundary depends on the rate: each case takes the first rate that relabels with it.
  const struct {
    int32_t cabac;
    bool aligned;
  } cases[] = {{0, true}, {0, false}, {1, true}, {1, false}};
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    int32_t cut_bits = 0;
    EncodedStream stream;
    int32_t rate = 300000;  // lower rates skip frames
    for (; rate <= 800000; rate += 10000) {
      warnings.clear();
      int32_t frame = 0;
      stream = EncodeInterAndCheck(
          clip, 28,
          [&c, rate](SPikeSvcCodingParam* p) {
            UseTwoTemporalLayersWithRelabel(p);
            p->iTargetBitrate = p->sSpatialLayers[0].iSpatialBitrate = rate;
            p->iMaxBitrate = p->sSpatialLayers[0].iMaxSpatialBitrate = 2 * rate;
            p->iEntropyCodingModeFlag = c.cabac;
          },
          [&](SPikeEncoderContext* ctx) {
            if (frame++ == 5) cut_bits = ctx->pCurDq->ppSliceInLayer[0]->iSliceBitsTotal;
          },
          &warnings);
      const bool relabelled = std::any_of(
          warnings.begin(), warnings.end(),
          [](const std::string& line) { return line.find("targetBits ") != std::string::npos; });
      if (relabelled && c.aligned == (cut_bits % 8 == 0)) break;
    }
    SCOPED_TRACE(testing::Message() << (c.cabac ? "CABAC" : "CAVLC") << " at " << rate);
    ASSERT_LE(rate, 800000) << "no rate relabels with "
                            << (c.aligned ? "an aligned" : "an unaligned") << " slice end";
    ASSERT_EQ(clip.frames.size(), stream.units.size());
    // What follows the moved bits is still a valid end: the CABAC alignment ones up to the byte
    // boundary, or the CAVLC stop bit and zeros to the RBSP's end.
    const std::vector<uint8_t>& unit = stream.units[5];
    const auto nals = rtcore::H264::FindNaluIndices(unit.data(), unit.size());
    ASSERT_EQ(1u, nals.size());
    std::vector<uint8_t> rbsp =
        rtcore::H264::ParseRbsp(unit.data() + nals[0].payload_start_offset, nals[0].payload_size);
    rbsp.erase(rbsp.begin());  // the NAL header
    const auto bit = [&rbsp](int32_t i) { return (rbsp[i / 8] >> (7 - i % 8)) & 1; };
    const int32_t end = cut_bits + 1;  // one bit more for the inserted flag
    if (c.cabac) {
      for (int32_t i = end; i % 8 != 0; ++i) EXPECT_EQ(1, bit(i)) << "bit " << i;
    } else {
      ASSERT_EQ(static_cast<size_t>(end + 7) / 8, rbsp.size());
      EXPECT_EQ(1, bit(end - 1));
      for (int32_t i = end; i < 8 * static_cast<int32_t>(rbsp.size()); ++i) {
        EXPECT_EQ(0, bit(i)) << "bit " << i;
      }
    }
    uint32_t tid = 0;
    EXPECT_EQ(SliceRefIdcs(stream, 3, &tid), std::vector<int>{0});
    EXPECT_EQ(tid, 1u);
    EXPECT_EQ(SliceRefIdcs(stream, 5, &tid), std::vector<int>{3});
    EXPECT_EQ(tid, 0u);
    // The next frame is temporal layer 1 of the restarted GOP, referring to the moved one.
    EXPECT_EQ(SliceRefIdcs(stream, 6, &tid), std::vector<int>{0});
    EXPECT_EQ(tid, 1u);
    EXPECT_EQ(stream.infos[5].iPoc, stream.infos[6].iRefPoc);
    int relabels = 0;
    for (const std::string& line : warnings) {
      if (line.find("targetBits ") == std::string::npos) continue;
      ++relabels;
      EXPECT_NE(line.find(" > RefActBits "), std::string::npos) << line;
      EXPECT_NE(line.find(", && actBits>1.5 targetBits,  changed t1 to t0"), std::string::npos)
          << line;
    }
    EXPECT_EQ(relabels, 1);
  }
}

// Under bitrate control with two temporal layers, a cut to other content in a frame of temporal
// layer 1 coded on slice threads moves that frame to layer 0: every slice becomes a reference
// slice (nal_ref_idc 3, dec_ref_pic_marking added), and the stream still decodes to the
// reconstruction.
TEST(EncodeFrameTest, SliceThreadsMoveACutInTemporalLayerOneToLayerZero) {
  const pike_test::Clip clip = ClipWithCutAtFrameFive();
  const EncodedStream stream = EncodeInterAndCheck(clip, 28, [](SPikeSvcCodingParam* p) {
    p->iMultipleThreadIdc = 4;
    p->sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    p->sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
    UseTwoTemporalLayersWithRelabel(p);
  });
  ASSERT_EQ(clip.frames.size(), stream.units.size());
  uint32_t tid = 0;
  EXPECT_EQ(SliceRefIdcs(stream, 3, &tid), std::vector<int>(4, 0));
  EXPECT_EQ(tid, 1u);
  EXPECT_EQ(SliceRefIdcs(stream, 5, &tid), std::vector<int>(4, 3));
  EXPECT_EQ(tid, 0u);
}

// Reads back the fields of the scalable-stream NAL units as written: the three SVC header bytes
// of prefix and extension units, the subset SPS and the header of an extension slice.
class SvcReader {
 public:
  // `nal` starts at the NAL header byte.
  SvcReader(const uint8_t* nal, size_t size)
      : rbsp_(rtcore::H264::ParseRbsp(nal, size)), bits_(rbsp_.data(), rbsp_.size()) {}

  uint32_t U(size_t n) {
    uint32_t v = 0;
    ok_ = ok_ && bits_.ReadBits(&v, n);
    return v;
  }
  uint32_t Ue() {
    uint32_t v = 0;
    ok_ = ok_ && bits_.ReadExponentialGolomb(&v);
    return v;
  }
  int32_t Se() {
    int32_t v = 0;
    ok_ = ok_ && bits_.ReadSignedExponentialGolomb(&v);
    return v;
  }
  rtc::BitBuffer* bits() { return &bits_; }
  bool ok() const { return ok_; }
  // True when only the stop bit and its alignment zeros remain.
  bool AtTrailingBits() {
    const uint64_t left = bits_.RemainingBitCount();
    if (left == 0 || left > 8) return false;
    return U(static_cast<size_t>(left)) == (1u << (left - 1));
  }

 private:
  std::vector<uint8_t> rbsp_;
  rtc::BitBuffer bits_;
  bool ok_ = true;
};

struct SvcHeader {
  uint32_t type, ref_idc, idr, priority, no_inter_layer_pred, dependency, quality, temporal,
      use_ref_base, discardable, output, reserved;
};

SvcHeader ReadSvcHeader(SvcReader* r) {
  SvcHeader h;
  r->U(1);
  h.ref_idc = r->U(2);
  h.type = r->U(5);
  r->U(1);  // svc_extension_flag
  h.idr = r->U(1);
  h.priority = r->U(6);
  h.no_inter_layer_pred = r->U(1);
  h.dependency = r->U(3);
  h.quality = r->U(4);
  h.temporal = r->U(3);
  h.use_ref_base = r->U(1);
  h.discardable = r->U(1);
  h.output = r->U(1);
  h.reserved = r->U(2);
  return h;
}

// The header of an IDR slice as the encoder writes it (15-bit frame_num, 16-bit POC LSB,
// deblocking idc 1: no offsets); the reader is left at the slice data.
struct IdrSliceHeader {
  uint32_t first_mb, slice_type, pps_id, frame_num, idr_pic_id, poc, marking, deblocking_idc;
  int32_t qp_delta;
};

IdrSliceHeader ReadIdrSliceHeader(SvcReader* r) {
  IdrSliceHeader h;
  h.first_mb = r->Ue();
  h.slice_type = r->Ue();
  h.pps_id = r->Ue();
  h.frame_num = r->U(15);
  h.idr_pic_id = r->Ue();
  h.poc = r->U(16);
  h.marking = r->U(2);  // no_output_of_prior_pics_flag, long_term_reference_flag
  h.qp_delta = r->Se();
  h.deblocking_idc = r->Ue();
  EXPECT_EQ(1u, h.deblocking_idc);
  return h;
}

// The bits left in the RBSP up to its stop bit, as text (the alignment after it depends on the
// header's length).
std::string RemainingBits(SvcReader* r) {
  std::string bits;
  while (r->bits()->RemainingBitCount() > 0) bits += r->U(1) != 0 ? '1' : '0';
  return bits.substr(0, bits.find_last_of('1') + 1);
}

struct SubsetSps {
  uint32_t profile = 0, constraint_set2 = 0, level = 0, id = 0, width = 0, height = 0;
  uint32_t svc_ext[6] = {};  // deblocking control, ess idc, phase x, phase y, tcoeff, restriction
};

SubsetSps ReadSubsetSps(SvcReader* r) {
  SubsetSps s;
  s.profile = r->U(8);
  s.constraint_set2 = (r->U(8) >> 5) & 1;
  s.level = r->U(8);
  // The SPS fields again from the kit's parser, from seq_parameter_set_id on.
  r->bits()->Seek(1, 0);
  std::optional<rtcore::SpsFields> sps = rtcore::SpsParser::ParseSpsUpToVui(r->bits(), false);
  EXPECT_TRUE(sps.has_value());
  if (!sps) return s;
  s.id = sps->id;
  s.width = sps->width;
  s.height = sps->height;
  EXPECT_EQ(1u, sps->vui_params_present);
  // Our VUI: no aspect, overscan, signal type, chroma location, timing or HRD; a bitstream
  // restriction.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(0u, r->U(1)) << "VUI flag " << i;
  EXPECT_EQ(1u, r->U(1));  // bitstream_restriction_flag
  r->U(1);
  for (int i = 0; i < 6; ++i) r->Ue();
  s.svc_ext[0] = r->U(1);
  s.svc_ext[1] = r->U(2);
  s.svc_ext[2] = r->U(1);
  s.svc_ext[3] = r->U(2);
  s.svc_ext[4] = r->U(1);
  s.svc_ext[5] = r->U(1);
  EXPECT_EQ(0u, r->U(1));  // svc_vui_parameters_present_flag
  EXPECT_EQ(0u, r->U(1));  // additional_extension2_flag
  EXPECT_TRUE(r->AtTrailingBits());
  return s;
}

struct LayerCase {
  const char* name;
  int32_t strategy;
  int32_t widths[3];  // 0: no such layer
  int32_t heights[3];
  int32_t qps[3];
};

// The top layer of a scalable stream with P frames decides its MBs from the layer below: an MB
// over an intra MB below is intra 16x16 or P-skip. The base layer still decodes.
TEST(EncodeFrameTest, TopLayerDecidesFromTheLayerBelow) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 192, 4, &clip));
  TestEncoder encoder(clip.width, clip.height, 26, "", 1, 0, 0, [](SPikeSvcCodingParam* p) {
    p->uiIntraPeriod = 0;
    p->iSpatialLayerNum = 2;
    p->sSpatialLayers[1] = p->sSpatialLayers[0];
    p->sLayerInternals[1] = p->sLayerInternals[0];
    p->sSpatialLayers[0].iVideoWidth = p->sLayerInternals[0].iActualWidth = 160;
    p->sSpatialLayers[0].iVideoHeight = p->sLayerInternals[0].iActualHeight = 96;
  });
  ASSERT_EQ(0, encoder.init_result());
  EncodedStream stream;
  int32_t p_frames = 0, inter = 0;
  for (size_t n = 0; n < clip.frames.size(); ++n) {
    ASSERT_EQ(0, encoder.Encode(clip.frames[n], clip.width, clip.height,
                                static_cast<int64_t>(n * 33), &stream));
    SPikeEncoderContext* ctx = encoder.ctx();
    if (ctx->eSliceType != P_SLICE) continue;
    ++p_frames;
    EXPECT_EQ(&MdDecideEnhancementMb, ctx->pFuncList->pfMdMacroblock);  // the top layer's
    const SDqLayer* top = ctx->ppDqLayerList[1];
    const SDqLayer* base = ctx->ppDqLayerList[0];
    ASSERT_EQ(base, top->pRefLayer);
    for (int32_t y = 0; y < top->iMbHeight; ++y) {
      for (int32_t x = 0; x < top->iMbWidth; ++x) {
        const uint32_t below = base->sMbDataP[(y / 2) * base->iMbWidth + x / 2].uiMbType;
        const uint32_t type = top->sMbDataP[y * top->iMbWidth + x].uiMbType;
        if ((below & kMbTypeInterMask) == 0) {
          EXPECT_TRUE(type == MB_TYPE_INTRA16x16 || type == MB_TYPE_SKIP) << x << "," << y;
        } else {
          inter += (type & kMbTypeInterMask) != 0 ? 1 : 0;
        }
      }
    }
  }
  EXPECT_EQ(3, p_frames);
  EXPECT_GT(inter, 0);
  const h264_test::DecodeResult decoded = h264_test::DecodeH264(stream.spatial_units[0], true);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(static_cast<int>(clip.frames.size()), decoded.frames);
}

// Scalable streams without simulcast, every frame IDR: one output layer of parameter sets (the
// SPS, a subset SPS per enhancement layer, a PPS per layer), the base layer's prefix and IDR
// slice, then one coded slice extension per enhancement layer. libavcodec decodes the base layer
// to its reconstruction and skips the rest; the extension units read back as written.
TEST(EncodeFrameTest, ScalableLayersDecodeAtTheBaseAndReadBack) {
  const LayerCase kCases[] = {
      // Same-size layers: the base picture is the source itself. A listing strategy falls back
      // to constant ids for scalable layers.
      {"two layers of one size", SPS_LISTING, {320, 320, 0}, {192, 192, 0}, {34, 26, 0}},
      // Three sizes under advancing ids: the subset SPSs take their own ids.
      {"three sizes", INCREASING_ID, {80, 160, 320}, {48, 96, 192}, {30, 30, 26}},
  };
  constexpr int32_t kFrames = 2;
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kMotion, 320, 192, kFrames, &clip));
  for (const LayerCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const int32_t layers = c.widths[2] == 0 ? 2 : 3;
    logtest::ScopedTempDir dir;
    const std::string base_dump = dir.path() + "/rec0.yuv";
    TestEncoder encoder(
        clip.width, clip.height, c.qps[layers - 1], "", 1, 0, 0, [&](SPikeSvcCodingParam* p) {
          p->iSpatialLayerNum = layers;
          p->eSpsPpsIdStrategy = c.strategy;
          p->bDumpRecon = true;
          for (int32_t d = 0; d < layers; ++d) {
            p->sSpatialLayers[d] = p->sSpatialLayers[0];
            p->sLayerInternals[d] = p->sLayerInternals[0];
            p->sSpatialLayers[d].iVideoWidth = c.widths[d];
            p->sSpatialLayers[d].iVideoHeight = c.heights[d];
            p->sSpatialLayers[d].iDLayerQp = c.qps[d];
            p->sLayerInternals[d].iActualWidth = c.widths[d];
            p->sLayerInternals[d].iActualHeight = c.heights[d];
            snprintf(p->sLayerInternals[d].sRecFileName, sizeof(p->sLayerInternals[d].sRecFileName),
                     "%s/rec%d.yuv", dir.path().c_str(), d);
          }
        });
    ASSERT_EQ(0, encoder.init_result());
    EXPECT_EQ(c.strategy == SPS_LISTING ? CONSTANT_ID : c.strategy,
              encoder.ctx()->pSvcParam->eSpsPpsIdStrategy);
    EncodedStream stream;
    for (int32_t n = 0; n < kFrames; ++n) {
      ASSERT_EQ(0, encoder.Encode(clip.frames[n], clip.width, clip.height, n * 33, &stream));
    }

    std::vector<std::vector<uint8_t>> base_units;
    std::vector<std::string> top_slice_data;  // the slice data of layer 1
    for (int32_t n = 0; n < kFrames; ++n) {
      SCOPED_TRACE(n);
      const SFrameBitstreamInfo& info = stream.infos[n];
      EXPECT_EQ(videoFrameTypeIDR, info.eFrameType);
      ASSERT_EQ(1 + layers, info.iLayerNum);
      EXPECT_EQ(0, info.sLayerInfo[0].uiLayerType);
      EXPECT_EQ(1 + 2 * (layers - 1) + 1, info.sLayerInfo[0].iNalCount);
      for (int32_t d = 0; d < layers; ++d) {
        const SLayerBitstreamInfo& layer = info.sLayerInfo[1 + d];
        EXPECT_EQ(1, layer.uiLayerType);
        EXPECT_EQ(d, layer.uiSpatialId);
        EXPECT_EQ(d == 0 ? 2 : 1, layer.iNalCount);  // the base layer's prefix and slice
      }

      std::map<uint32_t, uint32_t> pps_to_sps;
      std::map<uint32_t, SubsetSps> subsets;
      std::vector<uint32_t> sps_ids;
      // What a decoder of the base layer alone keeps: all but the PPSs whose SPS id names no
      // SPS (they name a subset SPS, which such a decoder skips).
      std::vector<uint8_t> base_au;
      std::vector<SvcHeader> prefixes;
      int32_t next_layer = 1;
      const std::vector<uint8_t>& au = stream.units[n];
      for (const rtcore::H264::NaluIndex& index :
           rtcore::H264::FindNaluIndices(au.data(), au.size())) {
        const uint8_t* nal = au.data() + index.payload_start_offset;
        SvcReader r(nal, index.payload_size);
        const uint32_t type = nal[0] & 0x1F;
        bool keep = true;
        if (type == 7) {
          std::optional<rtcore::SpsFields> sps =
              rtcore::SpsParser::ParseSps(nal + 1, index.payload_size - 1);
          ASSERT_TRUE(sps.has_value());
          sps_ids.push_back(sps->id);
        } else if (type == 15) {
          r.U(8);
          const SubsetSps s = ReadSubsetSps(&r);
          subsets[s.id] = s;
        } else if (type == 8) {
          r.U(8);
          const uint32_t pps_id = r.Ue();
          pps_to_sps[pps_id] = r.Ue();
          keep = std::count(sps_ids.begin(), sps_ids.end(), pps_to_sps[pps_id]) > 0;
        } else if (type == 14) {
          prefixes.push_back(ReadSvcHeader(&r));
          // store_ref_base_pic_flag 0, additional_prefix_nal_unit_extension_flag 0.
          EXPECT_EQ(0u, r.U(2));
          EXPECT_TRUE(r.AtTrailingBits());
        } else if (type == 20) {
          const int32_t d = next_layer++;
          SCOPED_TRACE(d);
          const SvcHeader h = ReadSvcHeader(&r);
          EXPECT_EQ(3u, h.ref_idc);
          EXPECT_EQ(1u, h.idr);
          EXPECT_EQ(1u, h.no_inter_layer_pred);
          EXPECT_EQ(static_cast<uint32_t>(d), h.dependency);
          EXPECT_EQ(0u, h.quality);
          EXPECT_EQ(0u, h.temporal);
          EXPECT_EQ(0u, h.discardable);
          EXPECT_EQ(1u, h.output);
          EXPECT_EQ(3u, h.reserved);
          const IdrSliceHeader slice = ReadIdrSliceHeader(&r);
          EXPECT_EQ(0u, slice.first_mb);
          EXPECT_EQ(2u, slice.slice_type);  // EI
          ASSERT_EQ(1u, pps_to_sps.count(slice.pps_id));
          ASSERT_EQ(1u, subsets.count(pps_to_sps[slice.pps_id]));
          const SubsetSps& s = subsets[pps_to_sps[slice.pps_id]];
          EXPECT_EQ(83u, s.profile);
          EXPECT_EQ(static_cast<uint32_t>(c.widths[d]), s.width);
          EXPECT_EQ(static_cast<uint32_t>(c.heights[d]), s.height);
          const uint32_t kSvcExt[6] = {0, 0, 0, 1, 0, 1};
          EXPECT_TRUE(std::equal(kSvcExt, kSvcExt + 6, s.svc_ext));
          EXPECT_EQ(0u, slice.frame_num);
          EXPECT_EQ(static_cast<uint32_t>(n + 1), slice.idr_pic_id);
          EXPECT_EQ(0u, slice.poc);
          EXPECT_EQ(0u, slice.marking);
          EXPECT_EQ(c.qps[d], 26 + slice.qp_delta);
          if (d == 1) top_slice_data.push_back(RemainingBits(&r));
          EXPECT_TRUE(r.ok());
        }
        if (keep) {
          base_au.insert(base_au.end(), au.begin() + index.start_offset,
                         au.begin() + index.payload_start_offset + index.payload_size);
        }
      }
      base_units.push_back(base_au);
      EXPECT_EQ(layers, next_layer);
      ASSERT_EQ(1u, prefixes.size());
      EXPECT_EQ(3u, prefixes[0].ref_idc);
      EXPECT_EQ(1u, prefixes[0].idr);
      EXPECT_EQ(0u, prefixes[0].dependency);
      EXPECT_EQ(0u, prefixes[0].temporal);
      EXPECT_EQ(0u, prefixes[0].discardable);
      EXPECT_EQ(static_cast<size_t>(layers - 1), subsets.size());
    }

    // Two layers decode as written; with three, a PPS names a subset SPS id that no SPS has,
    // which libavcodec refuses rather than skips.
    const h264_test::DecodeResult decoded =
        h264_test::DecodeH264(layers == 2 ? stream.units : base_units, true);
    EXPECT_FALSE(decoded.error);
    ASSERT_EQ(kFrames, decoded.frames);
    EXPECT_EQ(c.widths[0], decoded.width);
    EXPECT_EQ(c.heights[0], decoded.height);
    EXPECT_EQ(encoder.ctx()->pSpsArray[0].uiProfileIdc, decoded.profile);
    EXPECT_EQ(encoder.ctx()->pSpsArray[0].uiLevelIdc, decoded.level);
    const std::vector<uint8_t> recon = ReadFile(base_dump);
    const size_t frame_bytes = static_cast<size_t>(c.widths[0]) * c.heights[0] * 3 / 2;
    ASSERT_EQ(frame_bytes * kFrames, recon.size());
    for (int32_t n = 0; n < kFrames; ++n) {
      EXPECT_TRUE(std::equal(decoded.pictures[n].begin(), decoded.pictures[n].end(),
                             recon.begin() + n * frame_bytes))
          << "frame " << n;
    }
    if (c.widths[0] == clip.width) {
      // The base layer codes the source, not a blank picture.
      EXPECT_GT(PsnrY(clip.frames[1], decoded.pictures[1], clip.width * clip.height), 30.0);
      // Without inter-layer prediction an extension slice carries the MB data of an AVC slice:
      // layer 1 has the slice data and the reconstruction of one layer coded alone at its QP.
      const std::string alone_dump = dir.path() + "/alone.yuv";
      TestEncoder alone(clip.width, clip.height, c.qps[1], alone_dump);
      ASSERT_EQ(0, alone.init_result());
      EncodedStream alone_stream;
      for (int32_t n = 0; n < kFrames; ++n) {
        ASSERT_EQ(0, alone.Encode(clip.frames[n], clip.width, clip.height, n * 33, &alone_stream));
        const std::vector<uint8_t>& au = alone_stream.units[n];
        const rtcore::H264::NaluIndex slice =
            rtcore::H264::FindNaluIndices(au.data(), au.size())[2];
        SvcReader r(au.data() + slice.payload_start_offset, slice.payload_size);
        EXPECT_EQ(0x65, r.U(8));
        ReadIdrSliceHeader(&r);
        EXPECT_TRUE(RemainingBits(&r) == top_slice_data[n]) << "frame " << n;
      }
      EXPECT_TRUE(ReadFile(alone_dump) == ReadFile(dir.path() + "/rec1.yuv"));
    }

    // The parameter sets alone: the SPS, the subset SPSs, then a PPS per layer.
    SFrameBitstreamInfo info;
    ASSERT_EQ(0, PikeEncoderEncodeParameterSets(encoder.ctx(), &info));
    ASSERT_EQ(1, info.iLayerNum);
    const SLayerBitstreamInfo& sets = info.sLayerInfo[0];
    ASSERT_EQ(2 * layers, sets.iNalCount);
    for (int32_t i = 0, offset = 0; i < sets.iNalCount; offset += sets.pNalLengthInByte[i++]) {
      EXPECT_EQ(i == 0 ? 0x67 : (i < layers ? 0x6F : 0x68), sets.pBsBuf[offset + 4]) << i;
    }
  }
}

void ScreenCabac(SPikeSvcCodingParam* p, bool ibc) {
  p->iUsageType = SCREEN_CONTENT_REAL_TIME;
  p->iEntropyCodingModeFlag = 1;
  p->bEnableSceneChangeDetect = true;
  p->bSccOpt = true;
  p->bEnableIBC = ibc;
}

// A screen stream with intra block copy: I slices copy blocks from the picture itself and luma
// blocks choose transform skip. No standard decoder reads it, so the check is that coding runs
// clean under the sanitizers and that the stream and the reconstruction come out the same twice.
struct IbcRun {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> recon;
  int32_t copied_mbs = 0;    // inter MBs of I slices
  int32_t p_copied_mbs = 0;  // MBs of P slices that copy from the current picture
  int32_t skip_blocks = 0;   // luma blocks coded with transform skip
  int32_t ibc_slices = 0;
};

// The screen clip with a textured 32x32 tile that appears from frame 1 on in two places, one
// above the other: in its first (P) frame the lower one is best copied from the upper one.
pike_test::Clip RepeatedTileClip() {
  pike_test::Clip clip = ScreenClip(6, 4);
  std::mt19937 random(11);
  uint8_t tile[32][32];
  for (auto& row : tile) {
    for (uint8_t& v : row) v = static_cast<uint8_t>(random() % 256);
  }
  for (size_t n = 1; n < clip.frames.size(); ++n) {
    for (const int32_t top : {32, 128}) {
      for (int32_t y = 0; y < 32; ++y) {
        memcpy(&clip.frames[n][static_cast<size_t>(top + y) * clip.width + 64], tile[y], 32);
      }
    }
  }
  return clip;
}

// Codes a screen clip with intra block copy twice and checks both runs agree; returns the first.
IbcRun EncodeIntraBlockCopyTwice(uint32_t slices) {
  const pike_test::Clip clip = RepeatedTileClip();
  auto encode = [&clip, slices]() {
    IbcRun run;
    logtest::ScopedTempDir dir;
    const std::string dump = dir.path() + "/rec.yuv";
    TestEncoder encoder(clip.width, clip.height, 26, dump, slices, 0, 0,
                        [slices](SPikeSvcCodingParam* p) {
                          p->uiIntraPeriod = 3;
                          p->iMultipleThreadIdc = static_cast<uint16_t>(slices);
                          // Slice sizes that follow coding times would vary from run to run.
                          p->bUseLoadBalancing = false;
                          ScreenCabac(p, true);
                        });
    EXPECT_EQ(0, encoder.init_result());
    if (encoder.init_result() != 0) return run;
    EncodedStream stream;
    for (size_t n = 0; n < clip.frames.size(); ++n) {
      EXPECT_EQ(0, encoder.Encode(clip.frames[n], clip.width, clip.height,
                                  static_cast<int64_t>(n * 33), &stream));
      const SPikeEncoderContext* ctx = encoder.ctx();
      const SDqLayer* layer = ctx->ppDqLayerList[0];
      bool ibc = false;
      for (int32_t i = 0; i < GetCurrentSliceNum(layer); ++i) {
        const SSlice* slice = layer->ppSliceInLayer[i];
        if (!slice->bIbcSlice) continue;
        ibc = true;
        ++run.ibc_slices;
        run.skip_blocks += slice->iBlockKindCount[1];
        if (ctx->eSliceType != P_SLICE) continue;
        // The current picture follows the one reference of a P slice.
        EXPECT_EQ(1, slice->iCurrentRefIdx);
        for (int32_t m = 0; m < layer->iMbWidth * layer->iMbHeight; ++m) {
          const SMB& mb = layer->sMbDataP[m];
          run.p_copied_mbs += mb.uiSliceIdc == slice->iSliceIdx &&
                              (mb.uiMbType & kMbTypeInterMask) != 0 &&
                              mb.uiMbType != MB_TYPE_SKIP && mb.pRefIndex[0] == 1;
        }
      }
      if (!ibc || ctx->eSliceType != I_SLICE) continue;
      for (int32_t i = 0; i < layer->iMbWidth * layer->iMbHeight; ++i) {
        run.copied_mbs += (layer->sMbDataP[i].uiMbType & kMbTypeInterMask) != 0;
      }
    }
    for (const std::vector<uint8_t>& unit : stream.units) {
      run.bytes.insert(run.bytes.end(), unit.begin(), unit.end());
    }
    std::ifstream file(dump, std::ios::binary);
    run.recon.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return run;
  };
  const IbcRun first = encode();
  const IbcRun second = encode();
  EXPECT_EQ(clip.frames.size() * clip.width * clip.height * 3 / 2, first.recon.size());
  EXPECT_TRUE(first.recon == second.recon);
  EXPECT_TRUE(first.bytes == second.bytes);
  EXPECT_GT(first.ibc_slices, 0);
  EXPECT_GT(first.skip_blocks, 0);
  return first;
}

// I slices and P slices both copy blocks from the picture being coded.
TEST(EncodeFrameTest, IntraBlockCopyStreamsAreDeterministic) {
  const IbcRun run = EncodeIntraBlockCopyTwice(1);
  EXPECT_GT(run.copied_mbs, 0);
  EXPECT_GT(run.p_copied_mbs, 0);
}

// Slices on their own threads share the layer's search record, each choosing its own reference
// per MB; they copy nothing from the picture being coded (the other threads' slices of it are
// still being written).
TEST(EncodeFrameTest, SliceThreadsCodeIntraBlockCopyDeterministically) {
  const IbcRun run = EncodeIntraBlockCopyTwice(3);
  EXPECT_EQ(0, run.copied_mbs);
  EXPECT_EQ(0, run.p_copied_mbs);
}

// The screen-content extension stays out of a CABAC screen stream without intra block copy: it
// decodes to the reconstruction.
TEST(EncodeFrameTest, ScreenCabacWithoutIntraBlockCopyDecodes) {
  const pike_test::Clip clip = ScreenClip(6, 4);
  int32_t skip_blocks = 0;
  EncodeInterAndCheck(
      clip, 26, [](SPikeSvcCodingParam* p) { ScreenCabac(p, false); },
      [&](SPikeEncoderContext* ctx) {
        const SSlice* slice = ctx->ppDqLayerList[0]->ppSliceInLayer[0];
        EXPECT_FALSE(slice->bIbcSlice);
        skip_blocks += slice->iBlockKindCount[1];
      });
  EXPECT_EQ(0, skip_blocks);
}

// The cabac_init_idc of each P slice of an access unit, read from its header as the encoder
// writes it (15-bit frame_num, 16-bit POC LSB, sliding-window marking).
std::vector<uint32_t> PSliceCabacInitIdcs(const std::vector<uint8_t>& unit) {
  std::vector<uint32_t> idcs;
  for (const auto& nal : rtcore::H264::FindNaluIndices(unit.data(), unit.size())) {
    SvcReader r(unit.data() + nal.payload_start_offset, nal.payload_size);
    const uint32_t header = r.U(8);
    if ((header & 0x1F) != 1) continue;
    r.Ue();                     // first_mb_in_slice
    EXPECT_EQ(0u, r.Ue() % 5);  // slice_type P
    r.Ue();                     // pic_parameter_set_id
    r.U(15 + 16);               // frame_num, pic_order_cnt_lsb
    if (r.U(1) != 0) r.Ue();    // num_ref_idx_l0_active_minus1
    if (r.U(1) != 0) {          // ref_pic_list_modification
      while (r.ok() && r.Ue() != 3) r.Ue();
    }
    if ((header >> 5) != 0) {
      EXPECT_EQ(0u, r.U(1));  // adaptive_ref_pic_marking_mode_flag
    }
    idcs.push_back(r.Ue());
    EXPECT_TRUE(r.ok());
  }
  return idcs;
}

// Each cabac_init_idc starts P slices from its own context states. A textured clip in high
// profile (4x4 and 8x8 residuals, motion-vector differences, skips) coded with each idc decodes
// to the reconstruction, which it only does when the encoder's initial states are the decoder's,
// and every P slice names the idc asked for.
TEST(EncodeFrameTest, EveryCabacInitIdcDecodesToTheReconstruction) {
  pike_test::Clip clip;
  ASSERT_TRUE(pike_test::MakeClip(pike_test::ClipKind::kCamera, 640, 368, 4, &clip));
  for (uint32_t idc = 0; idc <= 2; ++idc) {
    SCOPED_TRACE(testing::Message() << "cabac_init_idc " << idc);
    const EncodedStream stream = EncodeInterAndCheck(clip, 24, [idc](SPikeSvcCodingParam* p) {
      p->iEntropyCodingModeFlag = 1;
      p->bEnableTransform8x8 = true;
      p->sSpatialLayers[0].uiProfileIdc = 100;
      p->uiCabacInitIdc = idc;
    });
    ASSERT_EQ(clip.frames.size(), stream.units.size());
    for (size_t n = 1; n < stream.units.size(); ++n) {
      EXPECT_EQ(std::vector<uint32_t>{idc}, PSliceCabacInitIdcs(stream.units[n])) << "frame " << n;
    }
  }
}

}  // namespace
}  // namespace PikeEnc
