/*
 * Parses H.264 and HEVC sequence parameter sets into one record type. The entry points that take
 * bytes unescape them and pass a bit reader to the matching reader function. The H.264 path
 * delegates to the shared parser, while the HEVC path walks the syntax here, reading unwanted
 * fields too because their lengths decide where the next field starts. Short-term reference
 * picture sets are stored in index order, since a later set may be predicted from an earlier one
 * in the same record. Any failed read ends the parse without a result.
 */
#include "qos_client/zamo/rtcore/common_video/h264/sps_parser.h"

#include <algorithm>
#include <vector>

#include "common/rtcore/rtc_base/bit_buffer.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/common_video/h264/h264_common.h"

namespace rtcore_qos {
namespace {

// H.265's range of delta_poc_s0_minus1, delta_poc_s1_minus1 and abs_delta_rps_minus1; larger
// values would overflow the POC arithmetic of the sets predicted from them.
constexpr uint32_t kMaxDeltaPocMinus1 = (1u << 15) - 1;

// One list of a set under construction; refuses a 17th entry.
class DeltaPocList {
 public:
  // Writes go straight into the caller's array, which must hold kMaxDeltaPocs entries. A refused
  // Add leaves both the array and the count as they were.
  explicit DeltaPocList(int32_t* values) : values_(values) {}
  bool Add(int32_t value) {
    if (count_ == kMaxDeltaPocs) return false;
    values_[count_++] = value;
    return true;
  }
  uint32_t count() const { return count_; }

 private:
  int32_t* const values_;
  uint32_t count_ = 0;
};

}  // namespace

// The macro is defined twice, because the HEVC reader returns an optional and the set reader a
// bool. It expands to a bare if, so an else placed after a use would attach to it.
#define READ_OR_FAIL(expr) \
  if (!(expr)) return std::nullopt

std::optional<SpsRecord> SpsParser::ParseSps(const uint8_t* data, size_t length) {
  std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, length);
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  return ReadSpsUpToVui(&reader);
}

std::optional<SpsRecord> SpsParser::ReadSpsUpToVui(rtc::BitBuffer* reader) {
  std::optional<rtcore::SpsFields> fields =
      rtcore::SpsParser::ParseSpsUpToVui(reader, false, kZamoLogPrefix);
  if (!fields) return std::nullopt;
  // Only the shared base is filled in. The reference set counts and arrays keep their zero
  // defaults, so an H.264 record reports no sets.
  return SpsRecord{*fields};
}

std::optional<SpsRecord> SpsParser::ParseHevcSps(const uint8_t* data, size_t length) {
  std::vector<uint8_t> rbsp = H264::UnescapeRbsp(data, length);
  rtc::BitBuffer reader(rbsp.data(), rbsp.size());
  return ReadHevcSps(&reader);
}

std::optional<SpsRecord> SpsParser::ReadHevcSps(rtc::BitBuffer* reader) {
  SpsRecord sps;
  uint32_t golomb_ignored = 0;
  int32_t signed_ignored = 0;
  uint32_t flag = 0;

  // sps_video_parameter_set_id, sps_max_sub_layers_minus1, sps_temporal_id_nesting_flag.
  uint32_t first_byte = 0;
  READ_OR_FAIL(reader->ReadBits(&first_byte, 8));
  // The byte holds 4, 3 and 1 bits: 0x03 gives (3 >> 1) & 7 = 1 sub-layer above the first.
  const uint32_t sps_max_sub_layers_minus1 = (first_byte >> 1) & 7;
  // profile_tier_level: the general profile, tier and level.
  READ_OR_FAIL(reader->ConsumeBytes(12));
  // The presence flags of all sub-layers come before any of their data, so they are collected
  // first. The count is at most 7, which fits the arrays of 8.
  if (sps_max_sub_layers_minus1 > 0) {
    bool profile_present[8] = {};
    bool level_present[8] = {};
    for (uint32_t i = 0; i < sps_max_sub_layers_minus1; ++i) {
      READ_OR_FAIL(reader->ReadBits(&flag, 1));
      profile_present[i] = flag != 0;
      READ_OR_FAIL(reader->ReadBits(&flag, 1));
      level_present[i] = flag != 0;
    }
    // The flag pairs are padded to eight pairs: one sub-layer has 2 flag bits and 2 * 7 = 14
    // reserved bits. With no sub-layers the padding is absent as well, hence the enclosing
    // condition.
    READ_OR_FAIL(reader->ConsumeBits(2 * (8 - sps_max_sub_layers_minus1)));  // reserved
    for (uint32_t i = 0; i < sps_max_sub_layers_minus1; ++i) {
      // A sub-layer's profile part takes 88 bits and its level 8, each present only if flagged.
      if (profile_present[i]) READ_OR_FAIL(reader->ConsumeBytes(11));
      if (level_present[i]) READ_OR_FAIL(reader->ConsumeBytes(1));
    }
  }

  READ_OR_FAIL(reader->ReadExponentialGolomb(&sps.id));
  READ_OR_FAIL(reader->ReadExponentialGolomb(&golomb_ignored));  // chroma_format_idc
  uint32_t pic_width = 0;
  uint32_t pic_height = 0;
  READ_OR_FAIL(reader->ReadExponentialGolomb(&pic_width));
  READ_OR_FAIL(reader->ReadExponentialGolomb(&pic_height));
  // Widened to 64 bits so that the crop sums below, built from 32-bit offsets, can't wrap before
  // they are compared.
  uint64_t width = pic_width;
  uint64_t height = pic_height;
  READ_OR_FAIL(reader->ReadBits(&flag, 1));  // conformance_window_flag
  if (flag) {
    // The offsets count chroma samples, which in 4:2:0 span two luma samples each way. Offsets 1
    // and 3 therefore remove 2 * (1 + 3) = 8 luma columns.
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    READ_OR_FAIL(reader->ReadExponentialGolomb(&left));
    READ_OR_FAIL(reader->ReadExponentialGolomb(&right));
    READ_OR_FAIL(reader->ReadExponentialGolomb(&top));
    READ_OR_FAIL(reader->ReadExponentialGolomb(&bottom));
    // A window larger than the picture would wrap into a bogus size.
    const uint64_t crop_width = 2 * (uint64_t{left} + right);
    const uint64_t crop_height = 2 * (uint64_t{top} + bottom);
    // Equality is refused too, so cropping never leaves a size of zero.
    if (crop_width >= width || crop_height >= height) return std::nullopt;
    width -= crop_width;
    height -= crop_height;
  }
  sps.width = static_cast<uint32_t>(width);
  sps.height = static_cast<uint32_t>(height);

  READ_OR_FAIL(reader->ReadExponentialGolomb(&golomb_ignored));  // bit_depth_luma_minus8
  READ_OR_FAIL(reader->ReadExponentialGolomb(&golomb_ignored));  // bit_depth_chroma_minus8
  READ_OR_FAIL(reader->ReadExponentialGolomb(&sps.log2_max_pic_order_cnt_lsb_minus4));
  READ_OR_FAIL(reader->ReadBits(&flag, 1));  // sps_sub_layer_ordering_info_present_flag
  // Without the flag a single triple is sent, for the highest sub-layer, so the loop starts at its
  // last index. With two sub-layers above the first it reads three triples if the flag is set,
  // otherwise one.
  for (uint32_t i = flag ? 0 : sps_max_sub_layers_minus1; i <= sps_max_sub_layers_minus1; ++i) {
    // sps_max_dec_pic_buffering_minus1, sps_max_num_reorder_pics,
    // sps_max_latency_increase_plus1
    for (int j = 0; j < 3; ++j) READ_OR_FAIL(reader->ReadExponentialGolomb(&golomb_ignored));
  }
  // Coding and transform block sizes, transform hierarchy depths.
  for (int i = 0; i < 6; ++i) READ_OR_FAIL(reader->ReadExponentialGolomb(&golomb_ignored));

  READ_OR_FAIL(reader->ReadBits(&flag, 1));  // scaling_list_enabled_flag
  if (flag) {
    READ_OR_FAIL(reader->ReadBits(&flag, 1));  // sps_scaling_list_data_present_flag
    if (flag) {
      for (uint32_t size_id = 0; size_id < 4; ++size_id) {
        // The largest size has just two lists, numbered 0 and 3, so the step there is 3. The
        // smaller sizes have six.
        for (uint32_t matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
          READ_OR_FAIL(reader->ReadBits(&flag, 1));  // scaling_list_pred_mode_flag
          if (!flag) {
            // scaling_list_pred_matrix_id_delta
            READ_OR_FAIL(reader->ReadExponentialGolomb(&golomb_ignored));
            // A predicted list carries no coefficients of its own, so the reads below must be
            // skipped.
            continue;
          }
          // scaling_list_dc_coef_minus8, then the delta coefficients.
          if (size_id > 1) READ_OR_FAIL(reader->ReadSignedExponentialGolomb(&signed_ignored));
          // Size 0 has 1 << 4 = 16 coefficients and size 1 has 64. Sizes 2 and 3 would give 256
          // and 1024, but at most 64 are coded.
          const uint32_t coef_num = std::min(64u, 1u << (4 + (size_id << 1)));
          for (uint32_t i = 0; i < coef_num; ++i) {
            READ_OR_FAIL(reader->ReadSignedExponentialGolomb(&signed_ignored));
          }
        }
      }
    }
  }

  // amp_enabled_flag, sample_adaptive_offset_enabled_flag.
  READ_OR_FAIL(reader->ConsumeBits(2));
  READ_OR_FAIL(reader->ReadBits(&flag, 1));  // pcm_enabled_flag
  if (flag) {
    // PCM sample bit depths, then the PCM coding block sizes and pcm_loop_filter_disabled_flag.
    READ_OR_FAIL(reader->ConsumeBits(8));
    READ_OR_FAIL(reader->ReadExponentialGolomb(&golomb_ignored));
    READ_OR_FAIL(reader->ReadExponentialGolomb(&golomb_ignored));
    READ_OR_FAIL(reader->ConsumeBits(1));
  }

  // The count must be in the record before any set is read: ReadShortTermRefPicSet compares idx
  // with it to recognise a set from a slice header.
  READ_OR_FAIL(reader->ReadExponentialGolomb(&sps.num_short_term_ref_pic_sets));
  // A count of 65 is refused although the arrays have 65 rows, which keeps row 64 free for a slice
  // header's set.
  if (sps.num_short_term_ref_pic_sets >= kMaxShortTermRefPicSets) return std::nullopt;
  for (uint32_t idx = 0; idx < sps.num_short_term_ref_pic_sets; ++idx) {
    if (!ReadShortTermRefPicSet(reader, idx, &sps)) return std::nullopt;
  }

  READ_OR_FAIL(reader->ReadBits(&flag, 1));  // long_term_ref_pics_present_flag
  if (flag) {
    uint32_t num_long_term_ref_pics_sps = 0;
    READ_OR_FAIL(reader->ReadExponentialGolomb(&num_long_term_ref_pics_sps));
    // The entries are fixed-width, as wide as the picture order count's low bits: a coded 4 means
    // 8 bits. The sum is done in size_t.
    const size_t lsb_bits = size_t{sps.log2_max_pic_order_cnt_lsb_minus4} + 4;
    for (uint32_t i = 0; i < num_long_term_ref_pics_sps; ++i) {
      // lt_ref_pic_poc_lsb_sps, used_by_curr_pic_lt_sps_flag
      READ_OR_FAIL(reader->ReadBits(&golomb_ignored, lsb_bits));
      READ_OR_FAIL(reader->ConsumeBits(1));
    }
  }
  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag.
  READ_OR_FAIL(reader->ConsumeBits(2));
  READ_OR_FAIL(reader->ReadBits(&sps.vui_params_present, 1));
  return sps;
}

#undef READ_OR_FAIL

#define READ_OR_FAIL(expr) \
  if (!(expr)) return false

// Sets 0 to idx - 1 must already be in the record. On failure the row for idx may be partly
// overwritten, but its counts are untouched.
bool SpsParser::ReadShortTermRefPicSet(rtc::BitBuffer* reader, uint32_t idx, SpsRecord* sps) {
  if (idx >= kMaxShortTermRefPicSets) return false;
  DeltaPocList s0(sps->delta_poc_s0[idx]);
  DeltaPocList s1(sps->delta_poc_s1[idx]);
  uint32_t inter_ref_pic_set_prediction_flag = 0;
  // Set 0 has no earlier set to be predicted from, so the stream carries no flag for it.
  if (idx > 0) READ_OR_FAIL(reader->ReadBits(&inter_ref_pic_set_prediction_flag, 1));

  if (inter_ref_pic_set_prediction_flag) {
    uint32_t delta_idx_minus1 = 0;
    // Inside the SPS the reference is the set just before. An idx equal to the set count means a
    // slice header's set, which may name one further back.
    if (idx == sps->num_short_term_ref_pic_sets) {
      READ_OR_FAIL(reader->ReadExponentialGolomb(&delta_idx_minus1));
    }
    if (delta_idx_minus1 >= idx) return false;  // RefRpsIdx would be negative
    // The check above gives 0 <= ref < idx, so the rows read below are never the ones being
    // written.
    const uint32_t ref = idx - (delta_idx_minus1 + 1);
    uint32_t delta_rps_sign = 0;
    uint32_t abs_delta_rps_minus1 = 0;
    READ_OR_FAIL(reader->ReadBits(&delta_rps_sign, 1));
    READ_OR_FAIL(reader->ReadExponentialGolomb(&abs_delta_rps_minus1));
    if (abs_delta_rps_minus1 > kMaxDeltaPocMinus1) return false;
    // Sign 1 with a coded magnitude of 0 gives -1. The result stays within -32768 to 32768.
    const int32_t delta_rps = (1 - 2 * static_cast<int32_t>(delta_rps_sign)) *
                              (static_cast<int32_t>(abs_delta_rps_minus1) + 1);
    // One flag per picture of the reference set and one for deltaRps itself.
    bool use_delta_flag[2 * kMaxDeltaPocs + 1] = {};
    // The flags are indexed with the negative pictures first, then the positive ones, and deltaRps
    // last at ref_total. Both lists hold at most 16, so the last index is at most 32.
    const uint32_t ref_negative = sps->num_negative_pics[ref];
    const uint32_t ref_positive = sps->num_positive_pics[ref];
    const uint32_t ref_total = sps->num_delta_pocs[ref];
    for (uint32_t j = 0; j <= ref_total; ++j) {
      uint32_t used_by_curr_pic_flag = 0;
      // The second flag is sent only when the picture is not used by the current one. Otherwise it
      // is inferred as 1.
      uint32_t use_delta = 1;
      READ_OR_FAIL(reader->ReadBits(&used_by_curr_pic_flag, 1));
      if (!used_by_curr_pic_flag) READ_OR_FAIL(reader->ReadBits(&use_delta, 1));
      use_delta_flag[j] = use_delta != 0;
    }
    const int32_t* ref_s0 = sps->delta_poc_s0[ref];
    const int32_t* ref_s1 = sps->delta_poc_s1[ref];
    // Negative list: the reference's positive pictures in reverse, deltaRps, then its
    // negative pictures; each kept when it falls before the current picture.
    for (uint32_t j = ref_positive; j-- > 0;) {
      // Going from the farthest positive picture inward keeps the new list ordered by distance.
      // With -1 -2 | +1 and deltaRps -1, +1 lands on 0 and is dropped, deltaRps gives -1, and the
      // negatives become -2 and -3.
      const int32_t poc = ref_s1[j] + delta_rps;
      if (poc < 0 && use_delta_flag[ref_negative + j]) READ_OR_FAIL(s0.Add(poc));
    }
    if (delta_rps < 0 && use_delta_flag[ref_total]) READ_OR_FAIL(s0.Add(delta_rps));
    for (uint32_t j = 0; j < ref_negative; ++j) {
      const int32_t poc = ref_s0[j] + delta_rps;
      if (poc < 0 && use_delta_flag[j]) READ_OR_FAIL(s0.Add(poc));
    }
    // Positive list: the mirror image.
    for (uint32_t j = ref_negative; j-- > 0;) {
      // With -1 -2 -3 and deltaRps +2, only -1 moves above zero, to +1. deltaRps then adds +2, so
      // the distances rise here as well.
      const int32_t poc = ref_s0[j] + delta_rps;
      if (poc > 0 && use_delta_flag[j]) READ_OR_FAIL(s1.Add(poc));
    }
    if (delta_rps > 0 && use_delta_flag[ref_total]) READ_OR_FAIL(s1.Add(delta_rps));
    for (uint32_t j = 0; j < ref_positive; ++j) {
      const int32_t poc = ref_s1[j] + delta_rps;
      if (poc > 0 && use_delta_flag[ref_negative + j]) READ_OR_FAIL(s1.Add(poc));
    }
  } else {
    uint32_t num_negative_pics = 0;
    uint32_t num_positive_pics = 0;
    READ_OR_FAIL(reader->ReadExponentialGolomb(&num_negative_pics));
    READ_OR_FAIL(reader->ReadExponentialGolomb(&num_positive_pics));
    // Checking the counts before the loops is what lets the result of Add be ignored below.
    if (num_negative_pics > kMaxDeltaPocs || num_positive_pics > kMaxDeltaPocs) return false;
    for (int list = 0; list < 2; ++list) {
      DeltaPocList& pocs = list == 0 ? s0 : s1;
      const int32_t direction = list == 0 ? -1 : 1;
      int32_t poc = 0;
      for (uint32_t i = 0; i < (list == 0 ? num_negative_pics : num_positive_pics); ++i) {
        uint32_t delta_poc_minus1 = 0;
        READ_OR_FAIL(reader->ReadExponentialGolomb(&delta_poc_minus1));
        // Sixteen steps of at most 32768 reach 524288, well inside int32_t.
        if (delta_poc_minus1 > kMaxDeltaPocMinus1) return false;
        READ_OR_FAIL(reader->ConsumeBits(1));  // used_by_curr_pic_s0/s1_flag
        // Distances are coded as steps from the previous picture, less one: 0, 0 in the negative
        // list gives -1, -2.
        poc += direction * (static_cast<int32_t>(delta_poc_minus1) + 1);
        pocs.Add(poc);
      }
    }
  }
  // Counts are stored last, once both lists are complete, because later sets use them as loop
  // bounds.
  sps->num_negative_pics[idx] = s0.count();
  sps->num_positive_pics[idx] = s1.count();
  sps->num_delta_pocs[idx] = s0.count() + s1.count();
  return true;
}

#undef READ_OR_FAIL

}  // namespace rtcore_qos
