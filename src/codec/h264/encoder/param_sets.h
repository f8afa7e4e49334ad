// Sequence, subset sequence and picture parameter sets of the encoder: filling the records from
// a layer's settings (profile flags, the level from the standard's limits, cropping, VUI) and
// writing their RBSPs through the bit writer. Which records exist and the id offsets added when
// writing come from the parameter-set id strategy; the frame driver wraps the RBSPs in NAL units.
#ifndef CODEC_H264_ENCODER_PARAM_SETS_H_
#define CODEC_H264_ENCODER_PARAM_SETS_H_

#include <cstdint>

#include "codec/h264/encoder/coding_param.h"

namespace PikeEnc {

struct SBitWriter;

constexpr uint8_t PRO_BASELINE = 66;
constexpr uint8_t PRO_MAIN = 77;
constexpr uint8_t PRO_EXTENDED = 88;
constexpr uint8_t PRO_HIGH = 100;
constexpr uint8_t LEVEL_1_B = 9;  // level 1b in the level table
constexpr uint8_t LEVEL_5_1 = 51;

struct SLevelLimits {
  uint8_t uiLevelIdc;
  uint32_t uiMaxMBPS;
  uint32_t uiMaxFS;
  uint32_t uiMaxDPBMbs;
  uint32_t uiMaxBR;  // units of 1200 bit/s
  uint32_t uiMaxCPB;
  int16_t iMinVmv;
  int16_t iMaxVmv;
  uint8_t uiMinCR;
};
constexpr int32_t kLevelNumber = 17;
extern const SLevelLimits g_ksLevelLimits[kLevelNumber];

struct SSpsRecord {
  uint32_t uiIdOfSps = 0;
  uint16_t iWidthInMbs = 0;
  uint16_t iHeightInMbs = 0;
  int32_t iLog2FrameNumRange = 0;
  int32_t iLog2PocLsbRange = 0;
  uint16_t iFrameCropLeft = 0;  // crop offsets in units of 2 samples
  uint16_t iFrameCropRight = 0;
  uint16_t iFrameCropTop = 0;
  uint16_t iFrameCropBottom = 0;
  int32_t iRefFrameCount = 0;
  uint8_t uiProfileIdc = 0;
  uint8_t uiLevelIdc = 0;
  bool bFrameNumGapsAllowed = false;
  bool bCroppingOn = false;
  bool bVuiOn = false;
  bool bVideoSignalTypePresent = false;
  uint8_t uiVideoFormat = 0;
  bool bFullRange = false;
  bool bColorDescriptionPresent = false;
  uint8_t uiColorPrimaries = 0;
  uint8_t uiTransferCharacteristics = 0;
  uint8_t uiColorMatrix = 0;
  bool bConstraintFlag0 = false;
  bool bConstraintFlag1 = false;
  bool bConstraintFlag2 = false;
  bool bConstraintFlag3 = false;
  bool bAspectRatioPresent = false;
  uint8_t eAspectRatio = 0;
  uint16_t sAspectRatioExtWidth = 0;
  uint16_t sAspectRatioExtHeight = 0;
};

struct SSubsetSpsRecord {
  SSpsRecord sSps;
  uint8_t uiSvcExt[4] = {0, 0, 0, 1};  // SVC extension bytes; only the last is set
};

struct SPpsRecord {
  uint32_t iRefSpsId = 0;
  uint32_t iIdOfPps = 0;
  bool bResolutionChange = false;  // written only with the resolution-change extension
  int16_t iWidthInMbs = 0;
  int16_t iHeightInMbs = 0;
  int16_t iCropLeft = 0;
  int16_t iCropRight = 0;
  int16_t iCropTop = 0;
  int16_t iCropBottom = 0;
  bool bCropFlag = false;
  int8_t iPicInitQp = 26;
  int8_t iPicInitQs = 26;
  int8_t uiChromaQpIndexOffset = 0;
  bool bEntropyCodingModeFlag = false;
  bool bDeblockingFilterControlPresentFlag = true;
  bool bTransform8x8ModeFlag = false;
};

// Fills sps from the layer's settings; may raise the layer's uiLevelIdc to the level the
// picture size, rate, references and bitrate need. Always 0.
int32_t InitSpsRecord(SSpsRecord* sps, SSpatialLayerSetting* layer,
                      const SLayerParamInternal* layer_internal, uint32_t intra_period,
                      int32_t max_num_ref_frame, uint32_t sps_id, bool enable_frame_cropping,
                      bool rc_on, int32_t spatial_layer_num, bool base_of_svc);
int32_t InitSubsetSpsRecord(SSubsetSpsRecord* subset, SSpatialLayerSetting* layer,
                            const SLayerParamInternal* layer_internal, uint32_t intra_period,
                            int32_t max_num_ref_frame, uint32_t sps_id, bool enable_frame_cropping,
                            bool rc_on, int32_t spatial_layer_num, bool base_of_svc);
// 0, or 1 when pps or both SPS records are missing.
int32_t InitPpsRecord(SPpsRecord* pps, const SSpsRecord* sps, const SSubsetSpsRecord* subset,
                      uint32_t pps_id, bool deblocking_control, bool use_subset, bool entropy_cabac,
                      bool transform_8x8, int32_t chroma_qp_offset);

// Write the RBSPs; results are the bit writer's. sps_id_offset and pps_id_offset are the id
// strategy's shifts added to the stored ids.
int32_t WriteSpsRbsp(const SSpsRecord* sps, SBitWriter* bs, int32_t sps_id_offset);
int32_t WriteSpsRbspTrailed(const SSpsRecord* sps, SBitWriter* bs, int32_t sps_id_offset);
int32_t WriteSubsetSpsRbsp(const SSubsetSpsRecord* subset, SBitWriter* bs, int32_t sps_id_offset);
int32_t WritePpsRbsp(const SPpsRecord* pps, SBitWriter* bs, int32_t pps_id_offset,
                     int32_t sps_id_offset);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_PARAM_SETS_H_
