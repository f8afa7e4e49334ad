// Parameter-set id strategies: how many SPS, subset SPS and PPS records an encoder allocates,
// which record a layer uses, and the id offsets added when the records are written. Constant ids;
// ids that advance with every new set of parameter sets (wrapping at 32 and 57); a list of
// distinct SPSs reused across parameter changes; that list with advancing PPS ids; lists of both
// SPSs and PPSs. Owned by the encoder's function table; used on the encoding thread only.
#ifndef CODEC_H264_ENCODER_PARASET_STRATEGY_H_
#define CODEC_H264_ENCODER_PARASET_STRATEGY_H_

#include <cstdint>
#include <memory>

#include "codec/h264/encoder/param_sets.h"

namespace PikeEnc {

struct SPikeEncoderContext;
struct SPikeFuncPtrList;

constexpr int32_t MAX_SPS_COUNT = 32;
constexpr int32_t MAX_PPS_COUNT = 57;

enum EParameterSetType : int32_t {
  PARA_SET_TYPE_AVCSPS = 0,
  PARA_SET_TYPE_SUBSETSPS = 1,
  PARA_SET_TYPE_PPS = 2,
  PARA_SET_TYPE = 3,
};

struct SParaSetOffset {
  int32_t iParaSetIdDelta[PARA_SET_TYPE][MAX_PPS_COUNT] = {};
  bool bUsedParaSetIdInBs[PARA_SET_TYPE][MAX_PPS_COUNT] = {};
  uint32_t uiNextParaSetIdToUseInBs[PARA_SET_TYPE] = {};
  bool bPpsIdMappingIntoSubsetsps[MAX_PPS_COUNT] = {};
};

// What survives a re-initialisation: the id tables and the listed records.
struct SParametersetSaved {
  SParaSetOffset sOffsets;
  SSpsRecord sSps[MAX_SPS_COUNT];
  SSubsetSpsRecord sSubsetSps[MAX_SPS_COUNT];
  SPpsRecord sPps[MAX_PPS_COUNT];
  int32_t iSpsNum = 0;
  int32_t iSubsetSpsNum = 0;
  int32_t iPpsNum = 0;
  int32_t iPpsIdList[MAX_PPS_COUNT][MAX_PPS_COUNT] = {};
  bool bValid = false;
};

class IPikeParametersetStrategy {
 public:
  virtual ~IPikeParametersetStrategy() = default;
  virtual int32_t PpsIdShift(int32_t id) const = 0;
  virtual int32_t SpsIdShift(int32_t kind, int32_t id) const = 0;
  virtual const int32_t* SpsIdShiftTable(int32_t kind) const = 0;
  virtual uint32_t TotalParamSetCount() = 0;
  virtual uint32_t SpsCount() = 0;
  virtual uint32_t SubsetSpsCount() = 0;
  virtual uint32_t PpsCount() = 0;
  virtual void RestoreFromPrevious(SPikeEncoderContext* ctx, const SParametersetSaved* saved) = 0;
  virtual void AdvanceIds(int32_t id, int32_t kind) = 0;
  virtual void RebuildPpsTable(SPikeEncoderContext* ctx) = 0;
  // False when the strategy was changed (the parameters' strategy is corrected).
  virtual bool ValidateStrategy(SPikeSvcCodingParam* param, SPikeEncoderContext* ctx) = 0;
  // Fills the record for layer d at id (or a listed one); its index, or -1.
  virtual int32_t ProvideSps(SPikeEncoderContext* ctx, bool subset, int32_t layer, int32_t layers,
                             int32_t id, SSpsRecord* sps_array, SSubsetSpsRecord* subset_array,
                             bool base_of_svc) = 0;
  virtual int32_t ProvidePps(SPikeEncoderContext* ctx, SSpsRecord* sps, SSubsetSpsRecord* subset,
                             int32_t id, bool deblocking_control, bool use_subset,
                             bool entropy_cabac, bool transform_8x8, int32_t chroma_qp_offset) = 0;
  virtual void MarkSubsetUse(int32_t id, bool flag) = 0;
  // Whether PPS `id` refers to a subset SPS (its SPS id then takes the subset kind's offset).
  virtual bool UsesSubsetSps(int32_t id) const = 0;
  virtual void PublishCounts(SPikeEncoderContext* ctx) = 0;
  virtual int32_t PpsIdForFrame(int32_t sps_index, int32_t pps_id) const = 0;
  virtual void SaveState(SParametersetSaved* dst, const SPikeEncoderContext* ctx) = 0;
  virtual void RestoreState(const SParametersetSaved* src) = 0;
};

class CPikeParametersetIdConstant : public IPikeParametersetStrategy {
 public:
  CPikeParametersetIdConstant(bool simulcast_avc, int32_t spatial_layer_num);
  int32_t PpsIdShift(int32_t id) const override;
  int32_t SpsIdShift(int32_t kind, int32_t id) const override;
  const int32_t* SpsIdShiftTable(int32_t kind) const override;
  uint32_t TotalParamSetCount() override;
  uint32_t SpsCount() override;
  uint32_t SubsetSpsCount() override;
  uint32_t PpsCount() override;
  void RestoreFromPrevious(SPikeEncoderContext* ctx, const SParametersetSaved* saved) override;
  void AdvanceIds(int32_t id, int32_t kind) override;
  void RebuildPpsTable(SPikeEncoderContext* ctx) override;
  bool ValidateStrategy(SPikeSvcCodingParam* param, SPikeEncoderContext* ctx) override;
  int32_t ProvideSps(SPikeEncoderContext* ctx, bool subset, int32_t layer, int32_t layers,
                     int32_t id, SSpsRecord* sps_array, SSubsetSpsRecord* subset_array,
                     bool base_of_svc) override;
  int32_t ProvidePps(SPikeEncoderContext* ctx, SSpsRecord* sps, SSubsetSpsRecord* subset,
                     int32_t id, bool deblocking_control, bool use_subset, bool entropy_cabac,
                     bool transform_8x8, int32_t chroma_qp_offset) override;
  void MarkSubsetUse(int32_t id, bool flag) override;
  bool UsesSubsetSps(int32_t id) const override;
  void PublishCounts(SPikeEncoderContext* ctx) override;
  int32_t PpsIdForFrame(int32_t sps_index, int32_t pps_id) const override;
  void SaveState(SParametersetSaved* dst, const SPikeEncoderContext* ctx) override;
  void RestoreState(const SParametersetSaved* src) override;

 protected:
  void ClearTables();
  // Fills the SPS or subset SPS record of a layer from the context's parameters.
  static void FillSps(SPikeEncoderContext* ctx, bool subset, int32_t layer, int32_t layers,
                      uint32_t id, SSpsRecord* sps, SSubsetSpsRecord* subset_sps, bool base_of_svc);

  SParaSetOffset offsets_;
  bool simulcast_avc_;
  int32_t spatial_layer_num_;
  uint32_t max_sps_ = 1;
  uint32_t max_pps_ = 1;
  int32_t needed_sps_ = -1;  // cached counts, -1 until computed
  int32_t needed_subset_sps_ = -1;
  int32_t needed_pps_ = -1;
};

// Adds nothing to the constant strategy; the base of the non-constant ones.
class CPikeParametersetIdNonConstant : public CPikeParametersetIdConstant {
 public:
  using CPikeParametersetIdConstant::CPikeParametersetIdConstant;
};

class CPikeParametersetIdIncreasing : public CPikeParametersetIdNonConstant {
 public:
  using CPikeParametersetIdNonConstant::CPikeParametersetIdNonConstant;
  int32_t PpsIdShift(int32_t id) const override;
  int32_t SpsIdShift(int32_t kind, int32_t id) const override;
  void AdvanceIds(int32_t id, int32_t kind) override;
  void SaveState(SParametersetSaved* dst, const SPikeEncoderContext* ctx) override;
  void RestoreState(const SParametersetSaved* src) override;
};

class CPikeParametersetSpsListing : public CPikeParametersetIdNonConstant {
 public:
  CPikeParametersetSpsListing(bool simulcast_avc, int32_t spatial_layer_num);
  uint32_t SubsetSpsCount() override;
  void RestoreFromPrevious(SPikeEncoderContext* ctx, const SParametersetSaved* saved) override;
  bool ValidateStrategy(SPikeSvcCodingParam* param, SPikeEncoderContext* ctx) override;
  int32_t ProvideSps(SPikeEncoderContext* ctx, bool subset, int32_t layer, int32_t layers,
                     int32_t id, SSpsRecord* sps_array, SSubsetSpsRecord* subset_array,
                     bool base_of_svc) override;
  void PublishCounts(SPikeEncoderContext* ctx) override;
  void SaveState(SParametersetSaved* dst, const SPikeEncoderContext* ctx) override;

 protected:
  virtual void RestoreListedPps(SPikeEncoderContext*, const SParametersetSaved*) {}
  virtual bool HasFreeSpsSlot() const { return true; }
  // Restarts a full list: 0, or -1 when the list cannot restart.
  virtual int32_t ResetWhenFull(SPikeEncoderContext* ctx, bool subset);

  int32_t listed_sps_ = 0;
  int32_t listed_subset_sps_ = 0;
  int32_t listed_pps_ = 0;
};

class CPikeParametersetSpsListingPpsIncreasing : public CPikeParametersetSpsListing {
 public:
  using CPikeParametersetSpsListing::CPikeParametersetSpsListing;
  int32_t PpsIdShift(int32_t id) const override;
  void AdvanceIds(int32_t id, int32_t kind) override;
};

class CPikeParametersetSpsPpsListing : public CPikeParametersetSpsListing {
 public:
  CPikeParametersetSpsPpsListing(bool simulcast_avc, int32_t spatial_layer_num);
  void RebuildPpsTable(SPikeEncoderContext* ctx) override;
  int32_t ProvidePps(SPikeEncoderContext* ctx, SSpsRecord* sps, SSubsetSpsRecord* subset,
                     int32_t id, bool deblocking_control, bool use_subset, bool entropy_cabac,
                     bool transform_8x8, int32_t chroma_qp_offset) override;
  void PublishCounts(SPikeEncoderContext* ctx) override;
  int32_t PpsIdForFrame(int32_t sps_index, int32_t pps_id) const override;
  void SaveState(SParametersetSaved* dst, const SPikeEncoderContext* ctx) override;
  void RestoreState(const SParametersetSaved* src) override;

 protected:
  void RestoreListedPps(SPikeEncoderContext* ctx, const SParametersetSaved* saved) override;
  bool HasFreeSpsSlot() const override { return listed_pps_ < MAX_PPS_COUNT; }
  int32_t ResetWhenFull(SPikeEncoderContext* ctx, bool subset) override;

 private:
  int32_t pps_id_list_[MAX_PPS_COUNT][MAX_PPS_COUNT] = {};
};

std::unique_ptr<IPikeParametersetStrategy> MakeParamSetStrategy(int32_t strategy,
                                                                bool simulcast_avc,
                                                                int32_t spatial_layer_num);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_PARASET_STRATEGY_H_
