/*
 * Decides which id and which table slot each SPS and PPS record gets, and carries that choice from
 * one encoder context to the next. The constant strategy writes a record at the id it is given;
 * the increasing one keeps those slots but shifts the ids, so that successive parameter sets
 * differ in the stream; the listing ones search for an equal record first and add a new one only
 * when none is found. The shifts and subset flags sit in one shared offsets struct, while the
 * listing classes also keep counts of the records in the context's arrays. Those counts must match
 * the arrays, so saving and restoring handle the two together.
 */
#include "codec/h264/encoder/paraset_strategy.h"

#include <algorithm>
#include <cstring>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {
namespace {

// Anything other than a PPS, subset SPSs included, shares the SPS id range. The kind is not
// checked here; ValidId does that first.
int32_t WrapOf(int32_t kind) { return kind == PARA_SET_TYPE_PPS ? MAX_PPS_COUNT : MAX_SPS_COUNT; }

// Guards every table access made through ShiftOf and AdvanceOffsets, so an unknown kind or an id
// outside its range never becomes an index.
bool ValidId(int32_t kind, int32_t id) {
  return kind >= 0 && kind < PARA_SET_TYPE && id >= 0 && id < WrapOf(kind);
}

// A shift of 0 for an invalid pair means that the id is used unchanged.
int32_t ShiftOf(const SParaSetOffset& o, int32_t kind, int32_t id) {
  return ValidId(kind, id) ? o.iParaSetIdDelta[kind][id] : 0;
}

// The id written for `id` becomes the next one to use; the next id wraps at 32 or 57.
void AdvanceOffsets(SParaSetOffset* o, int32_t id, int32_t kind) {
  if (!ValidId(kind, id)) return;
  uint32_t& next = o->uiNextParaSetIdToUseInBs[kind];
  // The delta is stored relative to the internal id, so id + delta gives the id in the stream.
  // With next = 5 and id = 0 the delta is 5; after a wrap, next = 0 and id = 1 give -1, so deltas
  // can be negative.
  o->iParaSetIdDelta[kind][id] = static_cast<int32_t>(next) - id;
  o->bUsedParaSetIdInBs[kind][next] = true;
  // The modulo keeps the next id inside the tables: for an SPS, 31 is followed by 0. The line
  // above relies on this when it uses next as an index.
  next = (next + 1) % WrapOf(kind);
}

// The fields that make two SPS records describe the same stream (the VUI is not compared).
bool SameSps(const SSpsRecord& a, const SSpsRecord& b) {
  // The record's own id is left out as well. ProvideSps compares against a candidate built with id
  // 0, and including the id would stop that candidate from matching any entry but the first.
  return a.iWidthInMbs == b.iWidthInMbs && a.iHeightInMbs == b.iHeightInMbs &&
         a.iLog2FrameNumRange == b.iLog2FrameNumRange && a.iLog2PocLsbRange == b.iLog2PocLsbRange &&
         a.iRefFrameCount == b.iRefFrameCount && a.bCroppingOn == b.bCroppingOn &&
         a.iFrameCropLeft == b.iFrameCropLeft && a.iFrameCropRight == b.iFrameCropRight &&
         a.iFrameCropTop == b.iFrameCropTop && a.iFrameCropBottom == b.iFrameCropBottom &&
         a.uiProfileIdc == b.uiProfileIdc && a.bConstraintFlag0 == b.bConstraintFlag0 &&
         a.bConstraintFlag1 == b.bConstraintFlag1 && a.bConstraintFlag2 == b.bConstraintFlag2 &&
         a.bConstraintFlag3 == b.bConstraintFlag3 && a.uiLevelIdc == b.uiLevelIdc;
}

bool SamePps(const SPpsRecord& a, const SPpsRecord& b) {
  // The SPS that a PPS refers to is part of the comparison, so equal settings under two SPSs stay
  // two entries. The PPS's own id is not compared, because the candidate carries a placeholder 0.
  return a.iRefSpsId == b.iRefSpsId && a.bEntropyCodingModeFlag == b.bEntropyCodingModeFlag &&
         a.iPicInitQp == b.iPicInitQp && a.iPicInitQs == b.iPicInitQs &&
         a.uiChromaQpIndexOffset == b.uiChromaQpIndexOffset &&
         a.bDeblockingFilterControlPresentFlag == b.bDeblockingFilterControlPresentFlag &&
         a.bTransform8x8ModeFlag == b.bTransform8x8ModeFlag;
}

}  // namespace

// ---- Constant ids.

CPikeParametersetIdConstant::CPikeParametersetIdConstant(bool simulcast_avc,
                                                         int32_t spatial_layer_num)
    : simulcast_avc_(simulcast_avc), spatial_layer_num_(spatial_layer_num) {}

int32_t CPikeParametersetIdConstant::PpsIdShift(int32_t) const { return 0; }
int32_t CPikeParametersetIdConstant::SpsIdShift(int32_t, int32_t) const { return 0; }

// Returns a pointer into this object, so it is usable only while the strategy lives, and later
// shifts show through it. The kind indexes the table directly and must be a valid one.
const int32_t* CPikeParametersetIdConstant::SpsIdShiftTable(int32_t kind) const {
  return offsets_.iParaSetIdDelta[kind];
}

// With three SVC layers in the constant strategy this is max_sps_ + 2 + max_pps_; with simulcast
// it is 3 * max_sps_ + 0 + 3 * max_pps_.
uint32_t CPikeParametersetIdConstant::TotalParamSetCount() {
  return SpsCount() + SubsetSpsCount() + PpsCount();
}

uint32_t CPikeParametersetIdConstant::SpsCount() {
  // A negative value means not computed yet. The result is then kept, so max_sps_ has to be final
  // before the first call; the listing classes set theirs in the constructor. Simulcast layers are
  // separate streams, each with its own share of SPSs.
  if (needed_sps_ < 0) needed_sps_ = max_sps_ * (simulcast_avc_ ? spatial_layer_num_ : 1);
  return needed_sps_;
}

uint32_t CPikeParametersetIdConstant::SubsetSpsCount() {
  // In SVC the base layer uses a plain SPS and each layer above it a subset SPS, so three layers
  // need two. Simulcast has no dependent layers and needs none.
  if (needed_subset_sps_ < 0) needed_subset_sps_ = simulcast_avc_ ? 0 : spatial_layer_num_ - 1;
  return needed_subset_sps_;
}

uint32_t CPikeParametersetIdConstant::PpsCount() {
  if (needed_pps_ < 0) needed_pps_ = max_pps_ * (simulcast_avc_ ? spatial_layer_num_ : 1);
  return needed_pps_;
}

// Records are written anew at fixed ids, so nothing has to be taken over from an earlier context.
void CPikeParametersetIdConstant::RestoreFromPrevious(SPikeEncoderContext*,
                                                      const SParametersetSaved*) {}

// Constant ids never move on; the tables go back to their defaults instead.
void CPikeParametersetIdConstant::AdvanceIds(int32_t, int32_t) { ClearTables(); }

// The subset flags of the PPSs live in the same struct, so they are reset too and hold again only
// after ProvidePps has marked them.
void CPikeParametersetIdConstant::ClearTables() { offsets_ = SParaSetOffset(); }

void CPikeParametersetIdConstant::RebuildPpsTable(SPikeEncoderContext*) {}

// True means that the configured strategy can stay as it is.
bool CPikeParametersetIdConstant::ValidateStrategy(SPikeSvcCodingParam*, SPikeEncoderContext*) {
  return true;
}

void CPikeParametersetIdConstant::FillSps(SPikeEncoderContext* ctx, bool subset, int32_t layer,
                                          int32_t layers, uint32_t id, SSpsRecord* sps,
                                          SSubsetSpsRecord* subset_sps, bool base_of_svc) {
  SPikeSvcCodingParam* p = ctx->pSvcParam;
  SSpatialLayerSetting* l = &p->sSpatialLayers[layer];
  const SLayerParamInternal* in = &p->sLayerInternals[layer];
  const bool rc_on = p->iRCMode != RC_OFF_MODE;
  // Just one of the two record pointers is touched, depending on the kind, which is what lets
  // ProvideSps pass null for the other.
  if (subset) {
    // The SPS is given the maximum reference count, not the current working count iNumRefFrame, so
    // the stream announces the larger buffer.
    InitSubsetSpsRecord(subset_sps, l, in, p->uiIntraPeriod, p->iMaxNumRefFrame, id,
                        p->bEnableFrameCropping, rc_on, layers, base_of_svc);
  } else {
    InitSpsRecord(sps, l, in, p->uiIntraPeriod, p->iMaxNumRefFrame, id, p->bEnableFrameCropping,
                  rc_on, layers, base_of_svc);
  }
}

int32_t CPikeParametersetIdConstant::ProvideSps(SPikeEncoderContext* ctx, bool subset,
                                                int32_t layer, int32_t layers, int32_t id,
                                                SSpsRecord* sps_array,
                                                SSubsetSpsRecord* subset_array, bool base_of_svc) {
  // Only the array of the record's kind exists for sure (no subset array without subset SPSs).
  FillSps(ctx, subset, layer, layers, id, subset ? nullptr : &sps_array[id],
          subset ? &subset_array[id] : nullptr, base_of_svc);
  // Slot and id are the same here: the caller's id comes back unchanged and has to lie within the
  // array.
  return id;
}

int32_t CPikeParametersetIdConstant::ProvidePps(SPikeEncoderContext* ctx, SSpsRecord* sps,
                                                SSubsetSpsRecord* subset, int32_t id,
                                                bool deblocking_control, bool use_subset,
                                                bool entropy_cabac, bool transform_8x8,
                                                int32_t chroma_qp_offset) {
  InitPpsRecord(&ctx->pPPSArray[id], sps, subset, id, deblocking_control, use_subset, entropy_cabac,
                transform_8x8, chroma_qp_offset);
  // Records which kind of SPS the PPS belongs to, since UsesSubsetSps answers later from this flag
  // alone.
  MarkSubsetUse(id, use_subset);
  return id;
}

// An id out of range is ignored here and answered with false by UsesSubsetSps, so the pair agrees
// on such ids.
void CPikeParametersetIdConstant::MarkSubsetUse(int32_t id, bool flag) {
  if (id >= 0 && id < MAX_PPS_COUNT) offsets_.bPpsIdMappingIntoSubsetsps[id] = flag;
}

bool CPikeParametersetIdConstant::UsesSubsetSps(int32_t id) const {
  return id >= 0 && id < MAX_PPS_COUNT && offsets_.bPpsIdMappingIntoSubsetsps[id];
}

// Nothing is listed, so there are no counts to hand over; the listing classes write theirs into
// the context here.
void CPikeParametersetIdConstant::PublishCounts(SPikeEncoderContext*) {}

// The PPS id does not depend on the SPS in use; only the SPS and PPS listing strategy translates
// it.
int32_t CPikeParametersetIdConstant::PpsIdForFrame(int32_t, int32_t pps_id) const { return pps_id; }

void CPikeParametersetIdConstant::SaveState(SParametersetSaved*, const SPikeEncoderContext*) {}
void CPikeParametersetIdConstant::RestoreState(const SParametersetSaved*) {}

// ---- Increasing ids.

int32_t CPikeParametersetIdIncreasing::PpsIdShift(int32_t id) const {
  return ShiftOf(offsets_, PARA_SET_TYPE_PPS, id);
}

int32_t CPikeParametersetIdIncreasing::SpsIdShift(int32_t kind, int32_t id) const {
  return ShiftOf(offsets_, kind, id);
}

void CPikeParametersetIdIncreasing::AdvanceIds(int32_t id, int32_t kind) {
  AdvanceOffsets(&offsets_, id, kind);
}

void CPikeParametersetIdIncreasing::SaveState(SParametersetSaved* dst, const SPikeEncoderContext*) {
  dst->sOffsets = offsets_;
  // Only the copy is cleared. The deltas and next ids carry on after a restore, so new sets do not
  // take up ids just sent, while the marks of used ids start afresh.
  memset(dst->sOffsets.bUsedParaSetIdInBs, 0, sizeof(dst->sOffsets.bUsedParaSetIdInBs));
  dst->bValid = true;
}

void CPikeParametersetIdIncreasing::RestoreState(const SParametersetSaved* src) {
  // A null or never-filled state leaves the current offsets alone, so a first context simply
  // begins with its own.
  if (src != nullptr && src->bValid) offsets_ = src->sOffsets;
}

// ---- SPS listing.

CPikeParametersetSpsListing::CPikeParametersetSpsListing(bool simulcast_avc,
                                                         int32_t spatial_layer_num)
    : CPikeParametersetIdNonConstant(simulcast_avc, spatial_layer_num) {
  // The list may grow to the full id range, so the arrays are sized for it. This must happen
  // before SpsCount is first called, because that result is cached.
  max_sps_ = MAX_SPS_COUNT;
}

uint32_t CPikeParametersetSpsListing::SubsetSpsCount() {
  // Unlike the constant strategy, the count does not follow the number of layers: any slot of the
  // subset list may be filled over time.
  if (needed_subset_sps_ < 0) needed_subset_sps_ = simulcast_avc_ ? 0 : MAX_SPS_COUNT;
  return needed_subset_sps_;
}

void CPikeParametersetSpsListing::RestoreFromPrevious(SPikeEncoderContext* ctx,
                                                      const SParametersetSaved* saved) {
  if (saved == nullptr || !saved->bValid) return;
  // RestoreListedSps: the saved records and counts back into the new arrays.
  const uint32_t sps = SpsCount();
  const uint32_t subsets = SubsetSpsCount();
  // The new arrays may be smaller than the saved lists. If the new setup is simulcast, for
  // example, SubsetSpsCount is 0 and no subset record is copied.
  listed_sps_ = std::min<int32_t>(saved->iSpsNum, sps);
  listed_subset_sps_ = std::min<int32_t>(saved->iSubsetSpsNum, subsets);
  for (int32_t i = 0; i < listed_sps_; ++i) ctx->pSpsArray[i] = saved->sSps[i];
  for (int32_t i = 0; i < listed_subset_sps_; ++i) ctx->pSubsetArray[i] = saved->sSubsetSps[i];
  // The SPS and PPS listing class brings its PPS list back at this point, after the SPSs that
  // those PPSs refer to.
  RestoreListedPps(ctx, saved);
}

bool CPikeParametersetSpsListing::ValidateStrategy(SPikeSvcCodingParam* param,
                                                   SPikeEncoderContext* ctx) {
  // One layer, or simulcast with its independent layers, can use listing; only several SVC layers
  // cannot.
  if (param->iSpatialLayerNum < 2 || param->bSimulcastAVC) return true;
  // The context serves the message alone. Without one the setting is still corrected, just without
  // a warning.
  if (ctx != nullptr && ctx->sLogCtx.pCodecInstance != nullptr) {
    PikeCommon::PikeLog(ctx->sLogCtx.pCodecInstance->log_context(), PikeCommon::kPikeLogWarning,
                        "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with multiple svc "
                        "SpatialLayers (%d) not supported! eSpsPpsIdStrategy adjusted to "
                        "CONSTANT_ID",
                        param->eSpsPpsIdStrategy, param->iSpatialLayerNum);
  }
  // Only the parameter changes; this object remains a listing strategy. The false result tells the
  // caller that the setting is no longer the one this object was made for.
  param->eSpsPpsIdStrategy = CONSTANT_ID;
  return false;
}

int32_t CPikeParametersetSpsListing::ResetWhenFull(SPikeEncoderContext* ctx, bool subset) {
  if (subset) {
    // The count becomes 1, not 0, because ProvideSps writes the new record into slot 0 straight
    // afterwards without raising the count itself.
    listed_subset_sps_ = 1;
    for (int32_t i = 0; i < MAX_SPS_COUNT; ++i) ctx->pSubsetArray[i] = SSubsetSpsRecord();
  } else {
    listed_sps_ = 1;
    for (int32_t i = 0; i < MAX_SPS_COUNT; ++i) ctx->pSpsArray[i] = SSpsRecord();
  }
  // 0 reports that the list was emptied and can be reused; a negative result makes ProvideSps give
  // up.
  return 0;
}

int32_t CPikeParametersetSpsListing::ProvideSps(SPikeEncoderContext* ctx, bool subset,
                                                int32_t layer, int32_t layers, int32_t /*id*/,
                                                SSpsRecord* sps_array,
                                                SSubsetSpsRecord* subset_array, bool base_of_svc) {
  SSpsRecord candidate;
  SSubsetSpsRecord candidate_subset;
  // The candidate is built in local records, so a search that finds a match leaves the arrays
  // untouched.
  FillSps(ctx, subset, layer, layers, 0, &candidate, &candidate_subset, base_of_svc);
  // A reference, so that raising it updates the member, and a reset through ResetWhenFull is seen
  // here as well.
  int32_t& listed = subset ? listed_subset_sps_ : listed_sps_;
  for (int32_t i = 0; i < listed; ++i) {
    // Subset records must also agree in the first four bytes of their SVC extension; equal SPS
    // parts alone are not enough.
    const bool same = subset
                          ? SameSps(subset_array[i].sSps, candidate_subset.sSps) &&
                                memcmp(subset_array[i].uiSvcExt, candidate_subset.uiSvcExt, 4) == 0
                          : SameSps(sps_array[i], candidate);
    if (same) return i;
  }
  int32_t index = listed;
  // With all 32 slots taken, index is 32 and the list is either emptied, which puts the record in
  // slot 0, or the call fails with -1. With 3 listed, the record goes to slot 3 and the count
  // becomes 4.
  if (index >= MAX_SPS_COUNT) {
    if (ResetWhenFull(ctx, subset) != 0) return -1;
    index = 0;
  } else {
    ++listed;
  }
  // Filled again instead of copied from the candidate, because the candidate carries id 0 and the
  // stored record needs its own slot number as id.
  FillSps(ctx, subset, layer, layers, index, subset ? nullptr : &sps_array[index],
          subset ? &subset_array[index] : nullptr, base_of_svc);
  return index;
}

void CPikeParametersetSpsListing::PublishCounts(SPikeEncoderContext* ctx) {
  ctx->iSpsNum = listed_sps_;
  ctx->iSubsetSpsNum = listed_subset_sps_;
}

void CPikeParametersetSpsListing::SaveState(SParametersetSaved* dst,
                                            const SPikeEncoderContext* ctx) {
  dst->sOffsets = offsets_;
  dst->iSpsNum = listed_sps_;
  dst->iSubsetSpsNum = listed_subset_sps_;
  // Just the listed entries are copied. Older entries beyond the count may remain in the
  // destination, so readers have to go by the saved counts.
  for (int32_t i = 0; i < listed_sps_; ++i) dst->sSps[i] = ctx->pSpsArray[i];
  for (int32_t i = 0; i < listed_subset_sps_; ++i) dst->sSubsetSps[i] = ctx->pSubsetArray[i];
  dst->bValid = true;
}

// ---- SPS listing with increasing PPS ids.

int32_t CPikeParametersetSpsListingPpsIncreasing::PpsIdShift(int32_t id) const {
  // Here the shift applies to PPS ids, on top of the SPS list kept by the base class.
  return ShiftOf(offsets_, PARA_SET_TYPE_PPS, id);
}

void CPikeParametersetSpsListingPpsIncreasing::AdvanceIds(int32_t id, int32_t kind) {
  AdvanceOffsets(&offsets_, id, kind);
}

// ---- SPS and PPS listing.

CPikeParametersetSpsPpsListing::CPikeParametersetSpsPpsListing(bool simulcast_avc,
                                                               int32_t spatial_layer_num)
    : CPikeParametersetSpsListing(simulcast_avc, spatial_layer_num) {
  // Makes PpsCount large enough for the whole table, which RebuildPpsTable later fills to the end.
  max_pps_ = MAX_PPS_COUNT;
}

// Listed PPSs refer to their SPS by id, so emptying the SPS list would leave them pointing at
// different records. Refusing makes ProvideSps return -1 once the list is full.
int32_t CPikeParametersetSpsPpsListing::ResetWhenFull(SPikeEncoderContext*, bool) { return -1; }

void CPikeParametersetSpsPpsListing::RestoreListedPps(SPikeEncoderContext* ctx,
                                                      const SParametersetSaved* saved) {
  // Limited to the new array's size, as with the SPS lists.
  listed_pps_ = std::min<int32_t>(saved->iPpsNum, PpsCount());
  for (int32_t i = 0; i < listed_pps_; ++i) ctx->pPPSArray[i] = saved->sPps[i];
}

int32_t CPikeParametersetSpsPpsListing::ProvidePps(SPikeEncoderContext* ctx, SSpsRecord* sps,
                                                   SSubsetSpsRecord* subset, int32_t /*id*/,
                                                   bool deblocking_control, bool use_subset,
                                                   bool entropy_cabac, bool transform_8x8,
                                                   int32_t chroma_qp_offset) {
  SPpsRecord candidate;
  if (InitPpsRecord(&candidate, sps, subset, 0, deblocking_control, use_subset, entropy_cabac,
                    transform_8x8, chroma_qp_offset) != 0) {
    return -1;
  }
  for (int32_t i = 0; i < listed_pps_; ++i) {
    // A match needs no new subset mark: the entry was marked when it was added.
    if (SamePps(ctx->pPPSArray[i], candidate)) return i;
  }
  // A full list has no place for another PPS.
  if (!HasFreeSpsSlot()) return -1;
  const int32_t index = listed_pps_++;
  // The candidate was built with id 0; the stored id has to equal the slot.
  candidate.iIdOfPps = index;
  ctx->pPPSArray[index] = candidate;
  MarkSubsetUse(index, use_subset);
  return index;
}

void CPikeParametersetSpsPpsListing::RebuildPpsTable(SPikeEncoderContext* ctx) {
  const int32_t count = listed_pps_;
  // Zero entries would make the modulo below divide by zero, and a full table has nothing left to
  // fill. Since the count is set to the maximum at the end, a second call stops here.
  if (count <= 0 || count > MAX_PPS_COUNT - 1) return;
  for (int32_t s = 0; s < listed_sps_; ++s) {
    // Gives each SPS its own run of PPS ids. With 3 PPSs, SPS 0 maps them to 0, 1, 2 and SPS 1 to
    // 3, 4, 5; SPS 19 starts at 57 % 57 = 0 again.
    for (int32_t p = 0; p < count; ++p) pps_id_list_[s][p] = (p + s * count) % MAX_PPS_COUNT;
  }
  for (int32_t i = 0; count + i < MAX_PPS_COUNT; ++i) {
    // Fills the rest of the table with repeats of the listed records: with 3 of them, slot 3
    // copies 0, slot 4 copies 1 and slot 6 copies 0 again. The translated ids thus find a record
    // with the same settings.
    ctx->pPPSArray[count + i] = ctx->pPPSArray[i % count];
    // The copy brings its source's id along, so the id is set to the new slot; the subset mark is
    // kept outside the record and has to be repeated separately.
    ctx->pPPSArray[count + i].iIdOfPps = count + i;
    MarkSubsetUse(count + i, offsets_.bPpsIdMappingIntoSubsetsps[i % count]);
  }
  listed_pps_ = MAX_PPS_COUNT;
}

void CPikeParametersetSpsPpsListing::PublishCounts(SPikeEncoderContext* ctx) {
  CPikeParametersetSpsListing::PublishCounts(ctx);
  ctx->iPpsNum = listed_pps_;
}

int32_t CPikeParametersetSpsPpsListing::PpsIdForFrame(int32_t sps_index, int32_t pps_id) const {
  if (sps_index < 0 || sps_index >= MAX_PPS_COUNT || pps_id < 0 || pps_id >= MAX_PPS_COUNT) {
    return pps_id;
  }
  // Reads the mapping made by RebuildPpsTable or brought back by RestoreState: with 3 listed PPSs,
  // PPS 1 under SPS 2 becomes 1 + 2 * 3 = 7.
  return pps_id_list_[sps_index][pps_id];
}

void CPikeParametersetSpsPpsListing::SaveState(SParametersetSaved* dst,
                                               const SPikeEncoderContext* ctx) {
  // The base class saves the offsets and both SPS lists and marks the state valid; the PPS list
  // and the id mapping are added here.
  CPikeParametersetSpsListing::SaveState(dst, ctx);
  dst->iPpsNum = listed_pps_;
  for (int32_t i = 0; i < listed_pps_; ++i) dst->sPps[i] = ctx->pPPSArray[i];
  memcpy(dst->iPpsIdList, pps_id_list_, sizeof(pps_id_list_));
}

void CPikeParametersetSpsPpsListing::RestoreState(const SParametersetSaved* src) {
  if (src == nullptr || !src->bValid) return;
  // Only the offsets and the id mapping return here. The records need the new context's arrays and
  // come back through RestoreFromPrevious, so a full restore takes both calls.
  offsets_ = src->sOffsets;
  memcpy(pps_id_list_, src->iPpsIdList, sizeof(pps_id_list_));
}

// The caller owns the returned object. Its layer count and simulcast flag are fixed at creation,
// so a change of either calls for a new strategy.
std::unique_ptr<IPikeParametersetStrategy> MakeParamSetStrategy(int32_t strategy,
                                                                bool simulcast_avc,
                                                                int32_t spatial_layer_num) {
  switch (strategy) {
    case INCREASING_ID:
      return std::make_unique<CPikeParametersetIdIncreasing>(simulcast_avc, spatial_layer_num);
    case SPS_LISTING:
      return std::make_unique<CPikeParametersetSpsListing>(simulcast_avc, spatial_layer_num);
    case SPS_LISTING_AND_PPS_INCREASING:
      return std::make_unique<CPikeParametersetSpsListingPpsIncreasing>(simulcast_avc,
                                                                        spatial_layer_num);
    case SPS_PPS_LISTING:
      return std::make_unique<CPikeParametersetSpsPpsListing>(simulcast_avc, spatial_layer_num);
    // CONSTANT_ID and any unknown value end up here, so the result is never null.
    default:
      return std::make_unique<CPikeParametersetIdConstant>(simulcast_avc, spatial_layer_num);
  }
}

}  // namespace PikeEnc
