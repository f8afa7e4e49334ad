// Intra predictors of H.264 (clause 8.3: Intra_4x4, Intra_16x16 and chroma) into packed blocks
// (4x4 stride 4, 16x16 stride 16, one 8x8 chroma plane stride 8), plus the variants for missing
// neighbours that let the caller avoid availability tests: DC from the left column only, from
// the top row only, or 128; diagonal-down-left and vertical-left without the top-right pixels.
// Every predictor takes (destination, block's top-left pixel in the reconstruction, stride) and
// reads only the neighbours its mode needs. LoadIntraNeighbourInfo fills the MB cache's
// non-zero-count and 4x4-mode grids and the availability byte from the neighbouring MBs.
#ifndef CODEC_H264_ENCODER_INTRA_PREDICTION_H_
#define CODEC_H264_ENCODER_INTRA_PREDICTION_H_

#include <cstdint>

namespace PikeEnc {

struct SPikeFuncPtrList;
struct SMbCache;
struct SMB;

// Encoder mode numbers of the predictor arrays.
enum EI16PredMode : int32_t {
  I16_PRED_V = 0,
  I16_PRED_H,
  I16_PRED_DC,
  I16_PRED_P,
  I16_PRED_DC_L,
  I16_PRED_DC_T,
  I16_PRED_DC_128,
};
enum EI4PredMode : int32_t {
  I4_PRED_V = 0,
  I4_PRED_H,
  I4_PRED_DC,
  I4_PRED_DDL,
  I4_PRED_DDR,
  I4_PRED_VR,
  I4_PRED_HD,
  I4_PRED_VL,
  I4_PRED_HU,
  I4_PRED_DC_L,
  I4_PRED_DC_T,
  I4_PRED_DC_128,
  I4_PRED_DDL_TOP,
  I4_PRED_VL_TOP,
};
enum EChromaPredMode : int32_t {
  C_PRED_DC = 0,
  C_PRED_H,
  C_PRED_V,
  C_PRED_P,
  C_PRED_DC_L,
  C_PRED_DC_T,
  C_PRED_DC_128,
};

void IntraPred16x16Dc_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred16x16DcLeft_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred16x16DcTop_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred16x16Dc128_c(uint8_t* pred, const uint8_t* ref, int32_t stride);

void IntraPred4x4V_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4H_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4Dc_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4Ddl_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4Ddr_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4Vr_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4Hd_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4Vl_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4Hu_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4DcLeft_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4DcTop_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4Dc128_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4DdlTop_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPred4x4VlTop_c(uint8_t* pred, const uint8_t* ref, int32_t stride);

void IntraPredChromaDc_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPredChromaH_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPredChromaDcLeft_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPredChromaDcTop_c(uint8_t* pred, const uint8_t* ref, int32_t stride);
void IntraPredChromaDc128_c(uint8_t* pred, const uint8_t* ref, int32_t stride);

void SetupIntraPredFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags);

// `mb` points into the slice's MB array, so its neighbours are at -1 and -mb_width.
void LoadIntraNeighbourInfo(SMbCache* cache, const SMB* mb, int32_t mb_width);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_INTRA_PREDICTION_H_
