/*
 * Turns a layer's settings into H.264 parameter-set records and serialises those records as RBSP
 * bits. An Init function fills a record first, choosing profile flags, cropping and the lowest
 * fitting level, and the level it settles on goes back into the layer's settings. The Write
 * functions then emit the fields through one shared writer that remembers the first error, so they
 * check nothing until the end. Ids are stored unshifted and the offsets are added only while
 * writing, so an SPS and the PPS that refers to it must be written with the same sps_id_offset.
 */
#include "codec/h264/encoder/param_sets.h"

#include <cstring>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {

// ITU-T H.264 Table A-1; level 1b is stored as 9. MaxBR and MaxCPB in units of 1200 bit/s.
const SLevelLimits g_ksLevelLimits[kLevelNumber] = {
    {10, 1485, 99, 396, 64, 175, -256, 255, 2},
    {9, 1485, 99, 396, 128, 350, -256, 255, 2},
    {11, 3000, 396, 900, 192, 500, -512, 511, 2},
    {12, 6000, 396, 2376, 384, 1000, -512, 511, 2},
    {13, 11880, 396, 2376, 768, 2000, -512, 511, 2},
    {20, 11880, 396, 2376, 2000, 2000, -512, 511, 2},
    {21, 19800, 792, 4752, 4000, 4000, -1024, 1023, 2},
    {22, 20250, 1620, 8100, 4000, 4000, -1024, 1023, 2},
    {30, 40500, 1620, 8100, 10000, 10000, -1024, 1023, 2},
    {31, 108000, 3600, 18000, 14000, 14000, -2048, 2047, 4},
    {32, 216000, 5120, 20480, 20000, 20000, -2048, 2047, 4},
    {40, 245760, 8192, 32768, 20000, 25000, -2048, 2047, 4},
    {41, 245760, 8192, 32768, 50000, 62500, -2048, 2047, 2},
    {42, 522240, 8704, 34816, 50000, 62500, -2048, 2047, 2},
    {50, 589824, 22080, 110400, 135000, 135000, -2048, 2047, 2},
    {51, 983040, 36864, 184320, 240000, 240000, -2048, 2047, 2},
    {52, 2073600, 36864, 184320, 240000, 240000, -2048, 2047, 2},
};

namespace {

// Stops at the first failing write; every later write is skipped.
class RbspWriter {
 public:
  // Borrows the bit writer, which must outlive this object; positions and bytes stay in the
  // caller's SBitWriter.
  explicit RbspWriter(SBitWriter* bs) : bs_(bs) {}
  void Bits(int32_t n, uint32_t v) {
    if (ret_ == ENC_RETURN_SUCCESS) ret_ = BsWriteBits(bs_, n, v);
  }
  void Flag(bool b) { Bits(1, b ? 1 : 0); }
  void Ue(uint32_t v) {
    if (ret_ == ENC_RETURN_SUCCESS) ret_ = BsWriteUE(bs_, v);
  }
  void Se(int32_t v) {
    if (ret_ == ENC_RETURN_SUCCESS) ret_ = BsWriteSE(bs_, v);
  }
  void Trailing() {
    if (ret_ == ENC_RETURN_SUCCESS) ret_ = BsRbspTrailingBits(bs_);
  }
  // Success, or the code of the first write that failed, so one check after the last field covers
  // the whole parameter set.
  int32_t result() const { return ret_; }

 private:
  SBitWriter* bs_;
  int32_t ret_ = ENC_RETURN_SUCCESS;
};

// Profiles whose SPS carries the chroma format, bit depth and scaling fields straight after the
// id. A decoder makes the same decision from profile_idc, so a mismatch here would shift every
// later field; 66 and 77 give false.
bool HighProfileSyntax(uint8_t profile) {
  switch (profile) {
    case 100:
    case 110:
    case 122:
    case 144:
    case 244:
    case 44:
    case 83:
    case 86:
      return true;
    default:
      return false;
  }
}

// Takes 64-bit input so the product is formed in 64 bits; a uint16_t operand would be promoted to
// int, where 46341 squared already overflows.
uint64_t Square(uint64_t v) { return v * v; }

// The first level whose limits hold the picture, its rate, its references and its bitrate.
uint8_t ChooseLevel(const SSpsRecord& sps, float frame_rate, int32_t num_ref, int64_t bitrate) {
  // Widened before multiplying, for the same overflow reason as in Square. 1280x720 gives 80 x 45
  // = 3600 macroblocks.
  const uint64_t n = static_cast<uint64_t>(sps.iWidthInMbs) * sps.iHeightInMbs;
  // A zero, negative or NaN rate counts as 0 and so sets no demand; converting a negative float to
  // an unsigned type would be undefined. 3600 macroblocks at 30 fps give 108000 per second,
  // exactly the limit of level 3.1.
  const uint64_t rate = static_cast<uint64_t>(n * (frame_rate > 0 ? frame_rate : 0));
  for (const SLevelLimits& l : g_ksLevelLimits) {
    if (l.uiMaxMBPS < rate || l.uiMaxFS < n) continue;
    // Neither side may exceed the square root of 8 x MaxFS, which keeps out very long, thin
    // pictures that pass on area. With MaxFS 99 the bound is 792, so 28 macroblocks (784) fit and
    // 29 (841) do not.
    if (8ull * l.uiMaxFS < Square(sps.iWidthInMbs) || 8ull * l.uiMaxFS < Square(sps.iHeightInMbs))
      continue;
    // The references must fit in the decoded picture buffer: 1920x1088 has 8160 macroblocks, so
    // four references need 32640 of level 4.0's 32768, and a fifth would move the choice to level
    // 5.0.
    if (l.uiMaxDPBMbs < n * static_cast<uint64_t>(num_ref > 0 ? num_ref : 0)) continue;
    // A bitrate of 0 or less means no rate demand. Level 3.1 allows 14000 x 1200 = 16800000 bit/s,
    // so 16900000 moves on to level 3.2.
    if (bitrate > 0 && static_cast<int64_t>(l.uiMaxBR) * 1200 < bitrate) continue;
    return l.uiLevelIdc;
  }
  // Reached when no table row holds the stream; level 5.1 is then declared although its limits are
  // exceeded.
  return LEVEL_5_1;
}

// Writes the fields in the order the standard fixes, since the bitstream carries no tags. Each
// optional group follows its presence flag and must be left out when that flag is 0.
void WriteVui(RbspWriter& w, const SSpsRecord& sps) {
  w.Flag(sps.bAspectRatioPresent);
  if (sps.bAspectRatioPresent) {
    w.Bits(8, sps.eAspectRatio);
    // 255 is Extended_SAR, the only value followed by an explicit width and height; for other
    // values a decoder expects the next flag here.
    if (sps.eAspectRatio == 255) {
      w.Bits(16, sps.sAspectRatioExtWidth);
      w.Bits(16, sps.sAspectRatioExtHeight);
    }
  }
  w.Flag(false);  // overscan_info_present_flag
  w.Flag(sps.bVideoSignalTypePresent);
  if (sps.bVideoSignalTypePresent) {
    w.Bits(3, sps.uiVideoFormat);
    w.Flag(sps.bFullRange);
    w.Flag(sps.bColorDescriptionPresent);
    if (sps.bColorDescriptionPresent) {
      w.Bits(8, sps.uiColorPrimaries);
      w.Bits(8, sps.uiTransferCharacteristics);
      w.Bits(8, sps.uiColorMatrix);
    }
  }
  w.Flag(false);                                    // chroma_loc_info_present_flag
  w.Flag(false);                                    // timing_info_present_flag
  w.Flag(false);                                    // nal_hrd_parameters_present_flag
  w.Flag(false);                                    // vcl_hrd_parameters_present_flag
  w.Flag(false);                                    // pic_struct_present_flag
  w.Flag(true);                                     // bitstream_restriction_flag
  w.Flag(true);                                     // motion_vectors_over_pic_boundaries_flag
  w.Ue(0);                                          // max_bytes_per_pic_denom
  w.Ue(0);                                          // max_bits_per_mb_denom
  w.Ue(16);                                         // log2_max_mv_length_horizontal
  w.Ue(16);                                         // log2_max_mv_length_vertical
  // Zero promises that output order equals decoding order, so a decoder need not hold pictures
  // back for reordering.
  w.Ue(0);                                          // max_num_reorder_frames
  w.Ue(static_cast<uint32_t>(sps.iRefFrameCount));  // max_dec_frame_buffering
}

// Common body of the plain and the subset SPS. It adds no trailing bits, because the subset form
// has further fields to append.
void WriteSpsData(RbspWriter& w, const SSpsRecord& sps, int32_t sps_id_offset) {
  w.Bits(8, sps.uiProfileIdc);
  w.Flag(sps.bConstraintFlag0);
  w.Flag(sps.bConstraintFlag1);
  w.Flag(sps.bConstraintFlag2);
  w.Flag(sps.bConstraintFlag3);
  w.Bits(4, 0);  // reserved_zero_4bits
  w.Bits(8, sps.uiLevelIdc);
  w.Ue(sps.uiIdOfSps + sps_id_offset);
  if (HighProfileSyntax(sps.uiProfileIdc)) {
    w.Ue(1);        // chroma_format_idc
    w.Ue(0);        // bit_depth_luma_minus8
    w.Ue(0);        // bit_depth_chroma_minus8
    w.Flag(false);  // qpprime_y_zero_transform_bypass_flag
    w.Flag(false);  // seq_scaling_matrix_present_flag
  }
  // Coded as the excess over 4, so both log2 ranges must be at least 4. The 15 and 16 set by
  // InitSpsRecord are written as 11 and 12.
  w.Ue(sps.iLog2FrameNumRange - 4);
  w.Ue(0);  // pic_order_cnt_type
  w.Ue(sps.iLog2PocLsbRange - 4);
  w.Ue(static_cast<uint32_t>(sps.iRefFrameCount));
  w.Flag(sps.bFrameNumGapsAllowed);
  // The sizes must be at least 1: the subtraction is unsigned, and 0 would wrap to 4294967295.
  w.Ue(sps.iWidthInMbs - 1u);
  w.Ue(sps.iHeightInMbs - 1u);
  w.Flag(true);   // frame_mbs_only_flag
  w.Flag(false);  // direct_8x8_inference_flag
  w.Flag(sps.bCroppingOn);
  if (sps.bCroppingOn) {
    w.Ue(sps.iFrameCropLeft);
    w.Ue(sps.iFrameCropRight);
    w.Ue(sps.iFrameCropTop);
    w.Ue(sps.iFrameCropBottom);
  }
  w.Flag(sps.bVuiOn);
  if (sps.bVuiOn) WriteVui(w, sps);
}

}  // namespace

int32_t InitSpsRecord(SSpsRecord* sps, SSpatialLayerSetting* layer,
                      const SLayerParamInternal* layer_internal, uint32_t /*intra_period*/,
                      int32_t max_num_ref_frame, uint32_t sps_id, bool enable_frame_cropping,
                      bool rc_on, int32_t spatial_layer_num, bool base_of_svc) {
  *sps = SSpsRecord();
  // The record was just reset, so what is not assigned below, such as the left and top crop, stays
  // at its default even when the record is reused.
  sps->uiIdOfSps = sps_id;
  // Rounds up to whole macroblocks: a height of 1080 gives 1095 >> 4 = 68, which is 1088 coded
  // lines.
  sps->iWidthInMbs = static_cast<uint16_t>((layer->iVideoWidth + 15) >> 4);
  sps->iHeightInMbs = static_cast<uint16_t>((layer->iVideoHeight + 15) >> 4);
  sps->iLog2FrameNumRange = 15;
  sps->iLog2PocLsbRange = 16;
  sps->iRefFrameCount = max_num_ref_frame;

  const int32_t coded_w = sps->iWidthInMbs * 16;
  const int32_t coded_h = sps->iHeightInMbs * 16;
  // The actual size, when known, wins over the layer's size, which may already be rounded up.
  // Clearing the lowest bit makes it even, because crop offsets count pairs of samples.
  const int32_t actual_w =
      (layer_internal && layer_internal->iActualWidth > 0 ? layer_internal->iActualWidth
                                                          : layer->iVideoWidth) &
      ~1;
  const int32_t actual_h =
      (layer_internal && layer_internal->iActualHeight > 0 ? layer_internal->iActualHeight
                                                           : layer->iVideoHeight) &
      ~1;
  // The comparisons keep the differences from going negative before the cast to uint16_t. All
  // padding is cropped at the right and bottom: 1088 coded and 1080 actual lines give an offset of
  // 4.
  if (enable_frame_cropping && coded_w >= actual_w && coded_h >= actual_h) {
    sps->iFrameCropRight = static_cast<uint16_t>((coded_w - actual_w) / 2);
    sps->iFrameCropBottom = static_cast<uint16_t>((coded_h - actual_h) / 2);
    sps->bCroppingOn = actual_w < coded_w || actual_h < coded_h;
  }

  sps->uiProfileIdc =
      static_cast<uint8_t>(layer->uiProfileIdc ? layer->uiProfileIdc : PRO_BASELINE);
  // Flags 0 and 1 together mark the stream as constrained baseline, which main profile decoders
  // can read too.
  if (sps->uiProfileIdc == PRO_BASELINE) {
    sps->bConstraintFlag0 = true;
    sps->bConstraintFlag1 = true;
  } else if (sps->uiProfileIdc <= PRO_MAIN) {
    sps->bConstraintFlag1 = true;
  }
  sps->bConstraintFlag2 = spatial_layer_num > 1 && base_of_svc;

  // Without rate control the bitrate is passed as 0, so it has no influence on the level.
  uint8_t level =
      ChooseLevel(*sps, layer->fFrameRate, max_num_ref_frame, rc_on ? layer->iSpatialBitrate : 0);
  const uint8_t p = sps->uiProfileIdc;
  // These three profiles signal level 1b as level_idc 11 plus constraint flag 3, which tells it
  // apart from level 1.1. Other profiles keep the value 9.
  if (level == LEVEL_1_B && (p == PRO_BASELINE || p == PRO_MAIN || p == PRO_EXTENDED)) {
    level = 11;
    sps->bConstraintFlag3 = true;
  }
  // The layer's level only ever rises here. A level raised by one call acts as the requested
  // minimum in the next, so a smaller picture does not bring it down unless the caller resets it
  // to 0.
  if (layer->uiLevelIdc == 0 || layer->uiLevelIdc < level) layer->uiLevelIdc = level;
  sps->uiLevelIdc = static_cast<uint8_t>(layer->uiLevelIdc);

  // Gaps in frame_num are forbidden only for a single reference with a single spatial layer.
  sps->bFrameNumGapsAllowed = max_num_ref_frame != 1 || spatial_layer_num != 1;
  sps->bVuiOn = true;
  sps->bVideoSignalTypePresent = layer->bVideoSignalTypePresentFlag;
  sps->uiVideoFormat = layer->uiVideoFormat;
  sps->bFullRange = layer->bVideoFullRangeFlag;
  sps->bColorDescriptionPresent = layer->bColourDescriptionPresentFlag;
  sps->uiColorPrimaries = layer->uiColourPrimaries;
  sps->uiTransferCharacteristics = layer->uiTransferCharacteristics;
  sps->uiColorMatrix = layer->uiMatrixCoefficients;
  sps->bAspectRatioPresent = layer->bAspectRatioInfoPresentFlag;
  sps->eAspectRatio = static_cast<uint8_t>(layer->uiAspectRatioIdc);
  sps->sAspectRatioExtWidth = layer->uiSarWidth;
  sps->sAspectRatioExtHeight = layer->uiSarHeight;
  return 0;
}

int32_t InitSubsetSpsRecord(SSubsetSpsRecord* subset, SSpatialLayerSetting* layer,
                            const SLayerParamInternal* layer_internal, uint32_t intra_period,
                            int32_t max_num_ref_frame, uint32_t sps_id, bool enable_frame_cropping,
                            bool rc_on, int32_t spatial_layer_num, bool base_of_svc) {
  *subset = SSubsetSpsRecord();
  InitSpsRecord(&subset->sSps, layer, layer_internal, intra_period, max_num_ref_frame, sps_id,
                enable_frame_cropping, rc_on, spatial_layer_num, base_of_svc);
  subset->sSps.uiProfileIdc = static_cast<uint8_t>(layer->uiProfileIdc);
  return 0;
}

// Does not reset the record: bResolutionChange and its size and crop fields keep what the caller
// put there.
int32_t InitPpsRecord(SPpsRecord* pps, const SSpsRecord* sps, const SSubsetSpsRecord* subset,
                      uint32_t pps_id, bool deblocking_control, bool use_subset, bool entropy_cabac,
                      bool transform_8x8, int32_t chroma_qp_offset) {
  if (pps == nullptr || (sps == nullptr && subset == nullptr)) return 1;
  // The referenced record must exist: a missing one would be read through a null pointer.
  const SSpsRecord* ref = use_subset && subset ? &subset->sSps : sps ? sps : &subset->sSps;
  pps->iRefSpsId = ref->uiIdOfSps;
  pps->iIdOfPps = pps_id;
  pps->iPicInitQp = 26;
  pps->iPicInitQs = 26;
  pps->uiChromaQpIndexOffset = static_cast<int8_t>(chroma_qp_offset);
  pps->bEntropyCodingModeFlag = entropy_cabac;
  pps->bDeblockingFilterControlPresentFlag = deblocking_control;
  pps->bTransform8x8ModeFlag = transform_8x8;
  return 0;
}

// Leaves out the stop bit and byte alignment, unlike WriteSpsRbspTrailed.
int32_t WriteSpsRbsp(const SSpsRecord* sps, SBitWriter* bs, int32_t sps_id_offset) {
  RbspWriter w(bs);
  WriteSpsData(w, *sps, sps_id_offset);
  return w.result();
}

int32_t WriteSpsRbspTrailed(const SSpsRecord* sps, SBitWriter* bs, int32_t sps_id_offset) {
  RbspWriter w(bs);
  WriteSpsData(w, *sps, sps_id_offset);
  w.Trailing();
  return w.result();
}

int32_t WriteSubsetSpsRbsp(const SSubsetSpsRecord* subset, SBitWriter* bs, int32_t sps_id_offset) {
  RbspWriter w(bs);
  WriteSpsData(w, subset->sSps, sps_id_offset);
  const uint8_t profile = subset->sSps.uiProfileIdc;
  if (profile == 83 || profile == 86) {
    w.Flag(subset->uiSvcExt[0] != 0);  // inter_layer_deblocking_filter_control_present_flag
    w.Bits(2, subset->uiSvcExt[1]);    // extended_spatial_scalability_idc
    w.Flag(false);                     // chroma_phase_x_plus1_flag
    w.Bits(2, 1);                      // chroma_phase_y_plus1
    w.Flag(subset->uiSvcExt[2] != 0);  // seq_tcoeff_level_prediction_flag
    if (subset->uiSvcExt[2] != 0) w.Flag(false);  // adaptive_tcoeff_level_prediction_flag
    // With the default bytes this is the one flag taken from uiSvcExt that is written as 1.
    w.Flag(subset->uiSvcExt[3] != 0);             // slice_header_restriction_flag
    w.Flag(false);                                // svc_vui_parameters_present_flag
  }
  w.Flag(false);  // additional_extension2_flag
  w.Trailing();
  return w.result();
}

int32_t WritePpsRbsp(const SPpsRecord* pps, SBitWriter* bs, int32_t pps_id_offset,
                     int32_t sps_id_offset) {
  RbspWriter w(bs);
  w.Ue(pps->iIdOfPps + pps_id_offset);
  w.Ue(pps->iRefSpsId + sps_id_offset);
  w.Flag(pps->bEntropyCodingModeFlag);
  w.Flag(false);  // bottom_field_pic_order_in_frame_present_flag
  if (pps->bResolutionChange) {
    // Resolution-change extension: not H.264 syntax, written only when the feature is on.
    w.Ue(pps->iWidthInMbs - 1);
    w.Ue(pps->iHeightInMbs - 1);
    w.Flag(pps->bCropFlag);
    if (pps->bCropFlag) {
      w.Ue(pps->iCropLeft);
      w.Ue(pps->iCropRight);
      w.Ue(pps->iCropTop);
      w.Ue(pps->iCropBottom);
    }
  }
  w.Ue(0);        // num_slice_groups_minus1
  w.Ue(0);        // num_ref_idx_l0_default_active_minus1
  w.Ue(0);        // num_ref_idx_l1_default_active_minus1
  w.Flag(false);  // weighted_pred_flag
  w.Bits(2, 0);   // weighted_bipred_idc
  // Slice QPs are coded relative to this base; the 26 from InitPpsRecord is written as 0, a single
  // bit.
  w.Se(pps->iPicInitQp - 26);
  w.Se(pps->iPicInitQs - 26);
  w.Se(pps->uiChromaQpIndexOffset);
  w.Flag(pps->bDeblockingFilterControlPresentFlag);
  w.Flag(false);  // constrained_intra_pred_flag
  w.Flag(false);  // redundant_pic_cnt_present_flag
  // These optional fields come last, and a decoder detects them by data remaining before the
  // trailing bits. Leaving them out means no 8x8 transform and the same chroma offset for Cr as
  // for Cb, so the offset is repeated here.
  if (pps->bTransform8x8ModeFlag) {
    w.Flag(true);
    w.Flag(false);  // pic_scaling_matrix_present_flag
    w.Se(pps->uiChromaQpIndexOffset);
  }
  w.Trailing();
  return w.result();
}

}  // namespace PikeEnc
