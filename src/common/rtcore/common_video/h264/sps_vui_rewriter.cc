/*
 * Rewrites the VUI of an SPS so that it declares no frame reordering and a decoded frame buffer no
 * larger than the reference count, and can replace the colour description on the way. RewriteSps
 * parses up to the VUI flag, copies those bytes, lets CopyVui copy or patch the VUI field by
 * field, then copies the remaining bits and escapes the result. Reader and writer must stay on the
 * same syntax element, so replaced source fields are still consumed. The destination buffer is
 * written only when the result is kVuiRewritten.
 */
#include "common/rtcore/common_video/h264/sps_vui_rewriter.h"

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/bit_buffer.h"
#include "common/rtcore/rtc_base/color_space.h"
#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {
namespace {

// video_format written when the rewriter creates a video signal type: unspecified.
constexpr uint32_t kVideoFormatUnspecified = 5;

}  // namespace

// Every failed read or write names its function and step and stops the rewrite; each
// function defines kLogFunction.
#define RETURN_FALSE_ON_FAIL(x)                                       \
  do {                                                                \
    if (!(x)) {                                                       \
      RTC_LOG(kLogError) << log_style.prefix << kLogFunction << ": "  \
                         << " (line:" << __LINE__ << ") FAILED: " #x; \
      return false;                                                   \
    }                                                                 \
  } while (0)

// The value stays in tmp after the copy, so a flag can be copied and then tested. tmp is a
// uint32_t, which limits one copy to 32 bits. The do-while makes the pair a single statement,
// usable after an unbraced if.
#define COPY_BITS(src, dst, tmp, bits)               \
  do {                                               \
    RETURN_FALSE_ON_FAIL(src->ReadBits(&tmp, bits)); \
    RETURN_FALSE_ON_FAIL(dst->WriteBits(tmp, bits)); \
  } while (0)

// Decodes and encodes again instead of copying raw bits, because the length of the code is known
// only after decoding it. A value has just one such code, so the output bits equal the input bits.
#define COPY_EXP_GOLOMB(src, dst, tmp)                      \
  do {                                                      \
    RETURN_FALSE_ON_FAIL(src->ReadExponentialGolomb(&tmp)); \
    RETURN_FALSE_ON_FAIL(dst->WriteExponentialGolomb(tmp)); \
  } while (0)

namespace {

// Writes the three 8-bit codes in the order the syntax wants them: primaries, transfer, matrix. It
// logs under its caller's name, and because the call itself is wrapped in the same macro, a failed
// write here is logged once more one level up.
bool WriteColorDescription(rtc::BitWriter* destination, const avbase::ColorSpace& color_space,
                           const RewriterLogStyle& log_style) {
  static constexpr char kLogFunction[] = "CopyAndRewriteVuiWithColorSpace";
  RETURN_FALSE_ON_FAIL(destination->WriteBits(color_space.primaries(), 8));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(color_space.transfer(), 8));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(color_space.matrix(), 8));
  return true;
}

// Only a range value of 2 sets the bit; every other value is written as limited range.
uint32_t FullRangeBit(const avbase::ColorSpace& color_space) {
  return color_space.range() == 2 ? 1 : 0;
}

// The VUI copy shared by both variants; `color_space` non-null replaces the colour
// information and makes every success a rewrite.
bool CopyVui(const SpsFields& sps, rtc::BitBuffer* source, rtc::BitWriter* destination,
             const avbase::ColorSpace* color_space, SpsVuiRewriter::ParseResult* out_vui_rewritten,
             const RewriterLogStyle& log_style) {
  // The macros pick this name up from the enclosing scope, which is how the shared code logs as
  // whichever public variant was called.
  const char* const kLogFunction =
      color_space ? "CopyAndRewriteVuiWithColorSpace" : "CopyAndRewriteVui";
  // Unqualified names, so that the failure logs name the steps as they are called.
  auto AddBitstreamRestriction = [&log_style](rtc::BitWriter* writer, uint32_t max_num_ref_frames) {
    return SpsVuiRewriter::AddBitstreamRestriction(writer, max_num_ref_frames, log_style);
  };
  auto CopyHrdParameters = [&log_style](rtc::BitBuffer* reader, rtc::BitWriter* writer) {
    return SpsVuiRewriter::CopyHrdParameters(reader, writer, log_style);
  };
  uint32_t golomb_tmp = 0;
  uint32_t bits_tmp = 0;

  *out_vui_rewritten = SpsVuiRewriter::kVuiOk;
  // vui_parameters_present_flag
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));

  // Nothing is read from the source in this branch, which builds a complete VUI from constants.
  // With a colour space the part before the restriction fields takes 2 + 1 + 3 + 1 + 1 + 24 + 5 +
  // 1 = 38 bits, all of it growth that the output buffer must have room for.
  if (!sps.vui_params_present) {
    if (color_space) {
      // aspect_ratio_info_present_flag, overscan_info_present_flag
      RETURN_FALSE_ON_FAIL(destination->WriteBits(0, 2));
      // video_signal_type_present_flag, video_format, video_full_range_flag,
      // colour_description_present_flag
      RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
      RETURN_FALSE_ON_FAIL(destination->WriteBits(kVideoFormatUnspecified, 3));
      RETURN_FALSE_ON_FAIL(destination->WriteBits(FullRangeBit(*color_space), 1));
      RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
      RETURN_FALSE_ON_FAIL(WriteColorDescription(destination, *color_space, log_style));
      // chroma_loc, timing, nal_hrd, vcl_hrd, pic_struct: all absent.
      RETURN_FALSE_ON_FAIL(destination->WriteBits(0, 5));
    } else {
      // aspect ratio, overscan, video signal type, chroma location, timing, NAL HRD, VCL HRD
      // and picture structure: all absent.
      RETURN_FALSE_ON_FAIL(destination->WriteBits(0, 8));
    }
    // bitstream_restriction_flag
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
    // The restriction fields are the last of the VUI, so the source's trailing bits can follow
    // directly.
    RETURN_FALSE_ON_FAIL(AddBitstreamRestriction(destination, sps.max_num_ref_frames));
    *out_vui_rewritten = SpsVuiRewriter::kVuiRewritten;
    return true;
  }

  // aspect_ratio_info_present_flag
  uint32_t aspect_ratio_info_present_flag = 0;
  // From here on the reader has to stand right behind vui_parameters_present_flag, which is where
  // ParseSpsUpToVui leaves it without read_vui.
  COPY_BITS(source, destination, aspect_ratio_info_present_flag, 1);
  if (aspect_ratio_info_present_flag) {
    uint32_t aspect_ratio_idc = 0;
    COPY_BITS(source, destination, aspect_ratio_idc, 8);
    if (aspect_ratio_idc == 255) COPY_BITS(source, destination, bits_tmp, 32);  // sar
  }
  // overscan_info_present_flag, overscan_appropriate_flag
  uint32_t overscan_info_present_flag = 0;
  COPY_BITS(source, destination, overscan_info_present_flag, 1);
  if (overscan_info_present_flag) COPY_BITS(source, destination, bits_tmp, 1);

  uint32_t video_signal_type_present_flag = 0;
  if (color_space) {
    // The source flag is read only to learn what follows it. The output flag is 1 in either case,
    // because the new colours need a video signal type to sit in.
    RETURN_FALSE_ON_FAIL(source->ReadBits(&video_signal_type_present_flag, 1));
    RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
    if (video_signal_type_present_flag) {
      COPY_BITS(source, destination, bits_tmp, 3);   // video_format
      RETURN_FALSE_ON_FAIL(source->ConsumeBits(1));  // video_full_range_flag
      RETURN_FALSE_ON_FAIL(destination->WriteBits(FullRangeBit(*color_space), 1));
      uint32_t colour_description_present_flag = 0;
      RETURN_FALSE_ON_FAIL(source->ReadBits(&colour_description_present_flag, 1));
      RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
      // Drops the three old 8-bit codes; left unread, they would be taken for the chroma location
      // and timing fields.
      if (colour_description_present_flag) RETURN_FALSE_ON_FAIL(source->ConsumeBits(24));
      RETURN_FALSE_ON_FAIL(WriteColorDescription(destination, *color_space, log_style));
    } else {
      // The source has no signal type, so these fields are pure growth: 3 + 1 + 1 + 24 = 29 bits
      // more than were read.
      RETURN_FALSE_ON_FAIL(destination->WriteBits(kVideoFormatUnspecified, 3));
      RETURN_FALSE_ON_FAIL(destination->WriteBits(FullRangeBit(*color_space), 1));
      RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
      RETURN_FALSE_ON_FAIL(WriteColorDescription(destination, *color_space, log_style));
    }
  } else {
    // Without a colour space the section passes through unchanged, whether or not it is present.
    COPY_BITS(source, destination, video_signal_type_present_flag, 1);
    if (video_signal_type_present_flag) {
      // video_format, video_full_range_flag
      COPY_BITS(source, destination, bits_tmp, 4);
      uint32_t colour_description_present_flag = 0;
      COPY_BITS(source, destination, colour_description_present_flag, 1);
      if (colour_description_present_flag) COPY_BITS(source, destination, bits_tmp, 24);
    }
  }

  // chroma_loc_info_present_flag and the two sample locations
  uint32_t chroma_loc_info_present_flag = 0;
  COPY_BITS(source, destination, chroma_loc_info_present_flag, 1);
  if (chroma_loc_info_present_flag) {
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);
  }
  // timing_info_present_flag: num_units_in_tick, time_scale, fixed_frame_rate_flag
  uint32_t timing_info_present_flag = 0;
  COPY_BITS(source, destination, timing_info_present_flag, 1);
  if (timing_info_present_flag) {
    COPY_BITS(source, destination, bits_tmp, 32);
    COPY_BITS(source, destination, bits_tmp, 32);
    COPY_BITS(source, destination, bits_tmp, 1);
  }
  uint32_t nal_hrd_parameters_present_flag = 0;
  COPY_BITS(source, destination, nal_hrd_parameters_present_flag, 1);
  if (nal_hrd_parameters_present_flag) {
    RETURN_FALSE_ON_FAIL(CopyHrdParameters(source, destination));
  }
  uint32_t vcl_hrd_parameters_present_flag = 0;
  COPY_BITS(source, destination, vcl_hrd_parameters_present_flag, 1);
  if (vcl_hrd_parameters_present_flag) {
    RETURN_FALSE_ON_FAIL(CopyHrdParameters(source, destination));
  }
  // This flag is shared by both HRD blocks and appears once after them, so it must be skipped when
  // neither is present.
  if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag) {
    COPY_BITS(source, destination, bits_tmp, 1);  // low_delay_hrd_flag
  }
  COPY_BITS(source, destination, bits_tmp, 1);  // pic_struct_present_flag

  uint32_t bitstream_restriction_flag = 0;
  // The restriction block is wanted in every rewritten SPS, so the output flag is 1 whatever the
  // source says.
  RETURN_FALSE_ON_FAIL(source->ReadBits(&bitstream_restriction_flag, 1));
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
  // A source without the block ends its VUI here, so appending a full block keeps reader and
  // writer aligned for the trailing bits.
  if (!bitstream_restriction_flag) {
    RETURN_FALSE_ON_FAIL(AddBitstreamRestriction(destination, sps.max_num_ref_frames));
    *out_vui_rewritten = SpsVuiRewriter::kVuiRewritten;
    return true;
  }
  // motion_vectors_over_pic_boundaries_flag
  COPY_BITS(source, destination, bits_tmp, 1);
  // max_bytes_per_pic_denom, max_bits_per_mb_denom, log2_max_mv_length_horizontal and
  // log2_max_mv_length_vertical
  COPY_EXP_GOLOMB(source, destination, golomb_tmp);
  COPY_EXP_GOLOMB(source, destination, golomb_tmp);
  COPY_EXP_GOLOMB(source, destination, golomb_tmp);
  COPY_EXP_GOLOMB(source, destination, golomb_tmp);
  uint32_t max_num_reorder_frames = 0;
  uint32_t max_dec_frame_buffering = 0;
  // Read without copying, since these two values decide what gets written in their place.
  RETURN_FALSE_ON_FAIL(source->ReadExponentialGolomb(&max_num_reorder_frames));
  RETURN_FALSE_ON_FAIL(source->ReadExponentialGolomb(&max_dec_frame_buffering));
  // No reordering together with a buffer within the reference count needs no change. With 4
  // reference frames, reorder 0 and buffering 4 pass, while buffering 16 or any reordering goes to
  // the else branch.
  if (max_num_reorder_frames == 0 && max_dec_frame_buffering <= sps.max_num_ref_frames) {
    if (rtc::LogLine::IsEnabled(log_style.optimal_severity)) {
      rtc::LogLine(__FILE__, __LINE__, log_style.optimal_severity).stream()
          << log_style.prefix << "VUI bitstream already contains an optimal VUI.";
    }
    // The output is abandoned half written here, which is fine because RewriteSps returns on
    // kVuiOk without using it.
    if (!color_space) {
      *out_vui_rewritten = SpsVuiRewriter::kVuiOk;
      return true;
    }
    // The colour information changed, so the SPS is still rewritten.
    RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(0));
    // Keeps the source's buffering, which may be below the reference count: 1 stays 1 even with 4
    // reference frames.
    RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(max_dec_frame_buffering));
  } else {
    // Replaces the source values: reorder 2 and buffering 16 with 4 reference frames become 0 and
    // 4.
    RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(0));
    RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(sps.max_num_ref_frames));
  }
  *out_vui_rewritten = SpsVuiRewriter::kVuiRewritten;
  return true;
}

}  // namespace

// Produces a complete escaped SPS payload in `destination`, or reports why none was needed. `sps`
// and `color_space` may be null; a null `color_space` selects the variant that leaves colours
// alone. The results kVuiOk and kPocOk mean that the caller can go on using its original bytes.
SpsVuiRewriter::ParseResult SpsVuiRewriter::RewriteSps(const uint8_t* buffer, size_t length,
                                                       std::optional<SpsFields>* sps,
                                                       rtc::Buffer* destination,
                                                       const avbase::ColorSpace* color_space,
                                                       const RewriterLogStyle& log_style) {
  if (!destination) return kFailure;
  std::vector<uint8_t> rbsp = H264::ParseRbsp(buffer, length);
  rtc::BitBuffer source(rbsp.data(), rbsp.size());
  std::optional<SpsFields> parsed = SpsParser::ParseSpsUpToVui(&source, false, log_style.prefix);
  if (!parsed) return kFailure;
  // Set before the checks that follow, so the caller gets the parsed fields with kPocOk and
  // kVuiOk, and also when the VUI copy fails later.
  if (sps) *sps = parsed;
  // Picture order count type 2 already ties output order to decoding order, so there is no
  // reordering to rule out. This return comes before any colour handling, so a given `color_space`
  // has no effect on such an SPS.
  if (parsed->pic_order_cnt_type >= 2) return kPocOk;

  // Copy what the parser consumed, then step back onto vui_parameters_present_flag.
  std::vector<uint8_t> out(length + kMaxVuiGrowth, 0);
  rtc::BitWriter writer(out.data(), out.size());
  size_t byte_offset = 0;
  size_t bit_offset = 0;
  source.GetCurrentOffset(&byte_offset, &bit_offset);
  // Counts a partly read byte as a whole one, so that the bits in front of the flag are copied
  // too. At byte 10, bit 3 this is 11 bytes; at byte 10, bit 0 it is 10.
  const size_t consumed = byte_offset + (bit_offset > 0 ? 1 : 0);
  for (size_t i = 0; i < consumed; ++i) out[i] = rbsp[i];
  // The flag is the last bit the parser read, so the writer goes one bit back to overwrite it.
  // Byte 10, bit 3 becomes byte 10, bit 2. On a byte boundary the flag is the lowest bit of the
  // previous byte, so byte 10, bit 0 becomes byte 9, bit 7.
  if (bit_offset == 0) {
    writer.Seek(byte_offset - 1, 7);
  } else {
    writer.Seek(byte_offset, bit_offset - 1);
  }

  ParseResult vui_result = kFailure;
  bool copied = color_space ? CopyAndRewriteVuiWithColorSpace(*parsed, &source, &writer,
                                                              *color_space, &vui_result, log_style)
                            : CopyAndRewriteVui(*parsed, &source, &writer, &vui_result, log_style);
  // The return value has to be checked before vui_result, because CopyVui sets that to kVuiOk at
  // its start and a failed copy can leave it so.
  if (!copied) {
    RTC_LOG(kLogError) << log_style.prefix << "Failed to parse/copy SPS VUI.";
    return kFailure;
  }
  if (vui_result == kVuiOk) return kVuiOk;

  // What is left in the source now is the end of the payload with its stop bit, which the new SPS
  // needs as well.
  if (!CopyRemainingBits(&source, &writer)) {
    RTC_LOG(kLogError) << log_style.prefix << "Failed to parse/copy SPS VUI.";
    return kFailure;
  }
  // The VUI can change length by a number of bits that is not a multiple of 8, so the last byte
  // may be partly filled. It is padded with zeros and counted: byte 20, bit 3 takes 5 zero bits
  // and gives 21 bytes.
  writer.GetCurrentOffset(&byte_offset, &bit_offset);
  if (bit_offset > 0) {
    writer.WriteBits(0, 8 - bit_offset);
    ++byte_offset;
  }
  // Escaping comes last, over the whole payload, because shifted bits can form byte patterns that
  // the source did not contain.
  H264::WriteRbsp(out.data(), byte_offset, destination);
  return kVuiRewritten;
}

bool SpsVuiRewriter::CopyAndRewriteVui(const SpsFields& sps, rtc::BitBuffer* source,
                                       rtc::BitWriter* destination, ParseResult* out_vui_rewritten,
                                       const RewriterLogStyle& log_style) {
  return CopyVui(sps, source, destination, nullptr, out_vui_rewritten, log_style);
}

bool SpsVuiRewriter::CopyAndRewriteVuiWithColorSpace(const SpsFields& sps, rtc::BitBuffer* source,
                                                     rtc::BitWriter* destination,
                                                     const avbase::ColorSpace& color_space,
                                                     ParseResult* out_vui_rewritten,
                                                     const RewriterLogStyle& log_style) {
  return CopyVui(sps, source, destination, &color_space, out_vui_rewritten, log_style);
}

// Writes the fields behind bitstream_restriction_flag, but not the flag itself, which the caller
// must already have written as 1. With 4 reference frames the block takes 1 + 3 + 3 + 9 + 9 + 1 +
// 5 = 31 bits.
bool SpsVuiRewriter::AddBitstreamRestriction(rtc::BitWriter* destination,
                                             uint32_t max_num_ref_frames,
                                             const RewriterLogStyle& log_style) {
  static constexpr char kLogFunction[] = "AddBitstreamRestriction";
  // motion_vectors_over_pic_boundaries_flag
  RETURN_FALSE_ON_FAIL(destination->WriteBits(1, 1));
  // max_bytes_per_pic_denom
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(2));
  // max_bits_per_mb_denom
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(1));
  // log2_max_mv_length_horizontal, log2_max_mv_length_vertical
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(16));
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(16));
  // max_num_reorder_frames
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(0));
  // max_dec_frame_buffering
  RETURN_FALSE_ON_FAIL(destination->WriteExponentialGolomb(max_num_ref_frames));
  return true;
}

// Copies one HRD block unchanged. It serves the NAL and the VCL block alike, with the presence
// flag already copied by the caller.
bool SpsVuiRewriter::CopyHrdParameters(rtc::BitBuffer* source, rtc::BitWriter* destination,
                                       const RewriterLogStyle& log_style) {
  static constexpr char kLogFunction[] = "CopyHrdParameters";
  uint32_t golomb_tmp = 0;
  uint32_t bits_tmp = 0;
  uint32_t cpb_cnt_minus1 = 0;
  COPY_EXP_GOLOMB(source, destination, cpb_cnt_minus1);
  // bit_rate_scale, cpb_size_scale
  COPY_BITS(source, destination, bits_tmp, 8);
  // The count is stored minus one, so a value of 0 still copies one entry. The 64-bit counter can
  // pass UINT32_MAX, and an oversized count stops at the first failed read.
  for (uint64_t i = 0; i <= cpb_cnt_minus1; ++i) {
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);  // bit_rate_value_minus1
    COPY_EXP_GOLOMB(source, destination, golomb_tmp);  // cpb_size_value_minus1
    COPY_BITS(source, destination, bits_tmp, 1);       // cbr_flag
  }
  // initial_cpb_removal_delay_length_minus1, cpb_removal_delay_length_minus1,
  // dpb_output_delay_length_minus1, time_offset_length
  COPY_BITS(source, destination, bits_tmp, 20);
  return true;
}

// Moves everything the reader has left to the writer, whose bit position may differ, so whole
// bytes cannot simply be copied across. An exhausted source copies nothing and succeeds.
bool SpsVuiRewriter::CopyRemainingBits(rtc::BitBuffer* source, rtc::BitWriter* destination,
                                       const RewriterLogStyle& log_style) {
  static constexpr char kLogFunction[] = "CopyRemainingBits";
  uint32_t bits_tmp = 0;
  const uint64_t odd = source->RemainingBitCount() % 8;
  // Takes the odd bits first so that the rest is a whole number of bytes: 77 remaining bits go as
  // 5, then 32, 32 and 8.
  if (odd > 0) COPY_BITS(source, destination, bits_tmp, odd);
  while (source->RemainingBitCount() > 0) {
    const size_t count =
        source->RemainingBitCount() < 32 ? static_cast<size_t>(source->RemainingBitCount()) : 32;
    COPY_BITS(source, destination, bits_tmp, count);
  }
  return true;
}

#undef COPY_EXP_GOLOMB
#undef COPY_BITS
#undef RETURN_FALSE_ON_FAIL

}  // namespace rtcore
