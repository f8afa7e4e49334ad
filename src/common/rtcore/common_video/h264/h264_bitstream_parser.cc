/*
 * Recovers the quantiser of the most recent slice from an Annex B H.264 stream without decoding a
 * picture. ParseBitstream splits the buffer into NAL units and ParseSlice sends each one on by its
 * type: an SPS or PPS replaces the stored one, while a slice header is walked field by field,
 * because slice_qp_delta sits behind fields of variable length. The stored parameter sets decide
 * which fields are present and how wide they are, so both must arrive before the first slice.
 * GetLastSliceQp then adds the stored delta to the base value of the stored PPS.
 */
#include "common/rtcore/common_video/h264/h264_bitstream_parser.h"

#include <cstdlib>
#include <vector>

#include "common/rtcore/common_video/h264/h264_common.h"
#include "common/rtcore/rtc_base/bit_buffer.h"
#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {
namespace {

// Bounds slice_qp_delta alone; the sum made in GetLastSliceQp has its own range of 0 to 51. A
// delta of -51 passes here, yet on a base of 26 it gives -25 and is refused there.
constexpr int kMaxAbsQpDeltaValue = 51;
constexpr int kMinQpValue = 0;
constexpr int kMaxQpValue = 51;

}  // namespace

// Every failed read of the slice header names the read that failed and rejects the slice.
#define RETURN_INV_ON_FAIL(x)                          \
  do {                                                 \
    if (!(x)) {                                        \
      RTC_LOG(kLogError) << "ParseNonParameterSetNalu" \
                         << ": "                       \
                         << "FAILED: " #x;             \
      return kInvalidStream;                           \
    }                                                  \
  } while (0)

// Fields whose values are thrown away must still be consumed at their exact width: one bit too
// many or too few shifts all that follows and yields a false delta.
H264BitstreamParser::Result H264BitstreamParser::ParseNonParameterSetNalu(const uint8_t* source,
                                                                          size_t source_length,
                                                                          uint8_t nalu_type) {
  if (!sps_ || !pps_) return kInvalidStream;

  // Cleared before the first read, so a header that fails further down makes GetLastSliceQp return
  // false instead of the value of an earlier slice.
  long_term_marking_ = false;
  last_slice_qp_delta_.reset();
  // Emulation-prevention bytes must go first, or they would be read as header bits. The empty
  // check also keeps the size() - 1 below from wrapping.
  std::vector<uint8_t> slice_rbsp = H264::ParseRbsp(source, source_length);
  if (slice_rbsp.empty()) return kInvalidStream;
  rtc::BitBuffer slice_reader(slice_rbsp.data() + 1, slice_rbsp.size() - 1);
  // Takes the two bits under the top bit of the NAL header: 0x41 gives 0x40 >> 5 = 2. A nonzero
  // value means the header carries dec_ref_pic_marking.
  const uint32_t nal_ref_idc = (slice_rbsp[0] & 0x60) >> 5;

  uint32_t golomb_tmp = 0;
  int32_t signed_tmp = 0;
  uint32_t bits_tmp = 0;

  is_idr_ = nalu_type == H264::kIdr;
  // first_mb_in_slice
  RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
  uint32_t slice_type = 0;
  RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&slice_type));
  slice_type %= 5;
  // pic_parameter_set_id
  RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
  if (sps_->separate_colour_plane_flag == 1) {
    // colour_plane_id
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 2));
  }
  // The SPS stores the width less 4, so a stored 0 means a 4-bit frame_num. A wrong SPS would
  // misplace the fields after it.
  const size_t frame_num_bits = static_cast<size_t>(sps_->log2_max_frame_num_minus4) + 4;
  uint32_t frame_num = 0;
  RETURN_INV_ON_FAIL(slice_reader.ReadBits(&frame_num, frame_num_bits));
  frame_num_ = static_cast<int32_t>(frame_num);

  // Stays 0 when the SPS allows only frames, so the picture order count branches below treat the
  // slice as part of a frame.
  uint32_t field_pic_flag = 0;
  if (sps_->frame_mbs_only_flag == 0) {
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&field_pic_flag, 1));
    if (field_pic_flag != 0) {
      // bottom_field_flag
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 1));
    }
  }
  // Only IDR slices carry this field. After a non-IDR slice idr_pic_id_ still holds the value of
  // the last IDR one.
  if (is_idr_) {
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&idr_pic_id_));
  }
  if (sps_->pic_order_cnt_type == 0) {
    const size_t lsb_bits = static_cast<size_t>(sps_->log2_max_pic_order_cnt_lsb_minus4) + 4;
    // pic_order_cnt_lsb
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, lsb_bits));
    // The extra bottom-field delta is sent only for frames, as a single field has no second field
    // to describe.
    if (pps_->bottom_field_pic_order_in_frame_present_flag && field_pic_flag == 0) {
      // delta_pic_order_cnt_bottom
      RETURN_INV_ON_FAIL(slice_reader.ReadSignedExponentialGolomb(&signed_tmp));
    }
  } else if (sps_->pic_order_cnt_type == 1 && !sps_->delta_pic_order_always_zero_flag) {
    // delta_pic_order_cnt[0]
    RETURN_INV_ON_FAIL(slice_reader.ReadSignedExponentialGolomb(&signed_tmp));
    if (pps_->bottom_field_pic_order_in_frame_present_flag && !field_pic_flag) {
      // delta_pic_order_cnt[1]
      RETURN_INV_ON_FAIL(slice_reader.ReadSignedExponentialGolomb(&signed_tmp));
    }
  }
  if (pps_->redundant_pic_cnt_present_flag) {
    // redundant_pic_cnt
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
  }
  if (slice_type == H264::kB) {
    // direct_spatial_mv_pred_flag
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 1));
  }
  // The PPS defaults hold unless the slice overrides them. The counts matter here because they set
  // how many entries the weight table below has.
  uint32_t num_ref_idx_l0_active_minus1 = pps_->num_ref_idx_l0_default_active_minus1;
  uint32_t num_ref_idx_l1_active_minus1 = pps_->num_ref_idx_l1_default_active_minus1;
  if (slice_type == H264::kP || slice_type == H264::kSp || slice_type == H264::kB) {
    uint32_t num_ref_idx_active_override_flag = 0;
    RETURN_INV_ON_FAIL(slice_reader.ReadBits(&num_ref_idx_active_override_flag, 1));
    if (num_ref_idx_active_override_flag != 0) {
      RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&num_ref_idx_l0_active_minus1));
      if (slice_type == H264::kB) {
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&num_ref_idx_l1_active_minus1));
      }
    }
  }
  // These types use another syntax from this point on, so parsing stops. is_idr_ and frame_num_
  // have already been updated, but no delta is stored.
  if (nalu_type == H264::kExtSlice20 || nalu_type == H264::kExtSlice21) {
    RTC_LOG(kLogError) << "Unsupported nal unit type.";
    return kUnsupportedStream;
  }

  // ref_pic_list_modification
  const int list_count = slice_type == H264::kB ? 2 : 1;
  if (slice_type != H264::kI && slice_type != H264::kSi) {
    for (int list = 0; list < list_count; ++list) {
      uint32_t ref_pic_list_modification_flag = 0;
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&ref_pic_list_modification_flag, 1));
      if (ref_pic_list_modification_flag == 0) continue;
      uint32_t modification_of_pic_nums_idc = 0;
      // Value 3 ends the list; 0, 1 and 2 carry one operand, and other values are passed over
      // without one. Each round consumes at least one bit, so data without a 3 ends in a failed
      // read.
      do {
        RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&modification_of_pic_nums_idc));
        if (modification_of_pic_nums_idc == 0 || modification_of_pic_nums_idc == 1 ||
            modification_of_pic_nums_idc == 2) {
          // abs_diff_pic_num_minus1 or long_term_pic_num
          RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
        }
      } while (modification_of_pic_nums_idc != 3);
    }
  }

  // pred_weight_table
  if ((pps_->weighted_pred_flag && (slice_type == H264::kP || slice_type == H264::kSp)) ||
      (pps_->weighted_bipred_idc == 1 && slice_type == H264::kB)) {
    // luma_log2_weight_denom
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    // With chroma_array_type 0 no chroma is coded alongside luma, so neither the denominator nor
    // the per-reference chroma flags are in the stream.
    if (sps_->chroma_array_type != 0) {
      // chroma_log2_weight_denom
      RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
    }
    for (int list = 0; list < list_count; ++list) {
      // Widened to 64 bits before adding 1, so a huge count from the stream cannot wrap to 0 and
      // skip the table; the loop then stops at the first read past the end.
      const uint64_t refs = static_cast<uint64_t>(list == 0 ? num_ref_idx_l0_active_minus1
                                                            : num_ref_idx_l1_active_minus1) +
                            1;
      for (uint64_t i = 0; i < refs; ++i) {
        uint32_t luma_weight_flag = 0;
        RETURN_INV_ON_FAIL(slice_reader.ReadBits(&luma_weight_flag, 1));
        if (luma_weight_flag) {
          // luma_weight, luma_offset
          RETURN_INV_ON_FAIL(slice_reader.ReadSignedExponentialGolomb(&signed_tmp));
          RETURN_INV_ON_FAIL(slice_reader.ReadSignedExponentialGolomb(&signed_tmp));
        }
        if (sps_->chroma_array_type != 0) {
          uint32_t chroma_weight_flag = 0;
          RETURN_INV_ON_FAIL(slice_reader.ReadBits(&chroma_weight_flag, 1));
          if (chroma_weight_flag) {
            for (int j = 0; j < 2; ++j) {
              // chroma_weight, chroma_offset
              RETURN_INV_ON_FAIL(slice_reader.ReadSignedExponentialGolomb(&signed_tmp));
              RETURN_INV_ON_FAIL(slice_reader.ReadSignedExponentialGolomb(&signed_tmp));
            }
          }
        }
      }
    }
  }

  // dec_ref_pic_marking
  if (nal_ref_idc != 0) {
    // IDR slices have two plain flags here, while other reference slices have an optional list of
    // commands.
    if (is_idr_) {
      // no_output_of_prior_pics_flag, long_term_reference_flag
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&bits_tmp, 2));
    } else {
      uint32_t adaptive_ref_pic_marking_mode_flag = 0;
      RETURN_INV_ON_FAIL(slice_reader.ReadBits(&adaptive_ref_pic_marking_mode_flag, 1));
      if (adaptive_ref_pic_marking_mode_flag) {
        uint32_t memory_management_control_operation = 0;
        // Operation 0 ends the list. Operation 3 has two operands and so passes through two of the
        // branches, first the picture difference and then the frame index; operation 5 has none.
        do {
          RETURN_INV_ON_FAIL(
              slice_reader.ReadExponentialGolomb(&memory_management_control_operation));
          const uint32_t op = memory_management_control_operation;
          if (op == 1 || op == 3) {
            // difference_of_pic_nums_minus1
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
          if (op == 2) {
            // long_term_pic_num
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
          if (op == 3 || op == 6) {
            // long_term_frame_idx
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
            if (op == 6) long_term_marking_ = true;
          }
          if (op == 4) {
            // max_long_term_frame_idx_plus1
            RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
          }
        } while (memory_management_control_operation != 0);
      }
    }
  }

  if (pps_->entropy_coding_mode_flag && slice_type != H264::kI && slice_type != H264::kSi) {
    // cabac_init_idc
    RETURN_INV_ON_FAIL(slice_reader.ReadExponentialGolomb(&golomb_tmp));
  }

  int32_t last_slice_qp_delta = 0;
  RETURN_INV_ON_FAIL(slice_reader.ReadSignedExponentialGolomb(&last_slice_qp_delta));
  // Checked before storing, so last_slice_qp_delta_ is set only by a header that parsed to this
  // point with a delta from -51 to 51.
  if (std::abs(last_slice_qp_delta) > kMaxAbsQpDeltaValue) {
    RTC_LOG(kLogWarning) << "Parsed QP value out of range.";
    return kInvalidStream;
  }
  last_slice_qp_delta_ = last_slice_qp_delta;
  return kOk;
}

#undef RETURN_INV_ON_FAIL

bool H264BitstreamParser::ParseSlice(const uint8_t* slice, size_t length) {
  if (length == 0) return false;
  const uint8_t nalu_type = H264::ParseNaluType(slice[0]);
  switch (nalu_type) {
    case H264::kSps:
      // The parameter-set parsers take the payload without its header byte. The result is assigned
      // before the check, so a broken set clears the old one and later slices fail until a good
      // one arrives.
      sps_ = SpsParser::ParseSps(slice + 1, length - 1);
      if (!sps_) {
        RTC_LOG(kLogWarning) << "Unable to parse SPS from H264 bitstream.";
        return false;
      }
      return true;
    case H264::kPps:
      pps_ = PpsParser::ParsePps(slice + 1, length - 1);
      if (!pps_) {
        RTC_LOG(kLogWarning) << "Unable to parse PPS from H264 bitstream.";
        return false;
      }
      return true;
    case H264::kSei:
    case H264::kAud:
      return true;
    default: {
      // Passes the unit with its header byte still in place, because nal_ref_idc is read from it.
      Result res = ParseNonParameterSetNalu(slice, length, nalu_type);
      if (res != kOk) {
        RTC_LOG(kLogInfo) << "Failed to parse bitstream. Error: " << static_cast<int>(res);
        return false;
      }
      return true;
    }
  }
}

// Stops at the first failing unit, but parameter sets taken from earlier units stay stored. A
// buffer with no start code has no units and returns true. With several slices, the last one sets
// the delta.
bool H264BitstreamParser::ParseBitstream(const uint8_t* buffer, size_t size) {
  std::vector<H264::NaluIndex> indices = H264::FindNaluIndices(buffer, size);
  for (const H264::NaluIndex& index : indices) {
    if (!ParseSlice(buffer + index.payload_start_offset, index.payload_size)) return false;
  }
  return true;
}

bool H264BitstreamParser::GetLastSliceQp(int* qp) const {
  if (!last_slice_qp_delta_ || !pps_) return false;
  // Uses the PPS stored now, so a PPS that arrives after the slice changes the result. With
  // pic_init_qp_minus26 of 0, a delta of 4 gives 30 and one of -27 gives -1, which is refused; *qp
  // is then left untouched.
  const int parsed_qp = 26 + pps_->pic_init_qp_minus26 + *last_slice_qp_delta_;
  if (parsed_qp < kMinQpValue || parsed_qp > kMaxQpValue) {
    RTC_LOG(kLogError) << "Parsed invalid QP from bitstream.";
    return false;
  }
  *qp = parsed_qp;
  return true;
}

}  // namespace rtcore
