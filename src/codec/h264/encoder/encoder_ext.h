// The software encoder object behind ISVCEncoder: it translates the application's parameter
// records into coding parameters, owns the encoding context and the trace object, codes one
// picture per EncodeFrame, keeps per-layer statistics and logs them at the statistics interval,
// and serves the run-time options (encoder_options.cc). One caller thread at a time; the object
// holds no lock. The coding threads run only inside EncodeFrame.
#ifndef CODEC_H264_ENCODER_ENCODER_EXT_H_
#define CODEC_H264_ENCODER_ENCODER_EXT_H_

#include <cstdint>

#include "codec/h264/common/pike_one_caller.h"
#include "codec/h264/encoder/isvc_encoder.h"

namespace PikeCommon {
class PikeCodecTrace;
struct PikeLogContext;
}  // namespace PikeCommon

namespace PikeEnc {

struct SPikeEncoderContext;
struct SPikeSvcCodingParam;

// Version text printed by the initialisation and release log lines.
extern const char kPikeCodecVersion[];

// A fresh coding-parameter record: the public defaults, GOP size 1, automatic reference count,
// bit variation 10 %.
void InitCodingParamDefaults(SPikeSvcCodingParam* param);
// Translate an application record into a fresh coding-parameter record (the others keep their
// defaults). Cannot fail.
void ParamTranscode(const SEncoderParamBase& src, SPikeSvcCodingParam* dst);
void ParamTranscode(const SEncoderParamExt& src, SPikeSvcCodingParam* dst);
// The leading fields of a coding-parameter record as the application's record.
void CodingParamToPublic(const SPikeSvcCodingParam& src, SEncoderParamExt* dst);
// Logs the record's settings and those of each spatial layer at info level.
void LogParamInfo(PikeCommon::PikeLogContext* log, const SPikeSvcCodingParam* param);

class CPikeH264SVCEncoder : public ISVCEncoder {
 public:
  CPikeH264SVCEncoder() = default;
  ~CPikeH264SVCEncoder() override;
  CPikeH264SVCEncoder(const CPikeH264SVCEncoder&) = delete;
  CPikeH264SVCEncoder& operator=(const CPikeH264SVCEncoder&) = delete;

  int32_t Initialize(const SEncoderParamBase* param) override;
  int32_t InitializeExt(const SEncoderParamExt* param) override;
  int32_t GetDefaultParams(SEncoderParamExt* param) override;
  int32_t Uninitialize() override;
  int32_t EncodeFrame(const SSourcePicture* pic, SFrameBitstreamInfo* info) override;
  int32_t EncodeParameterSets(SFrameBitstreamInfo* info) override;
  int32_t ForceIntraFrame(bool idr, int32_t layer_id = -1) override;
  int32_t SetOption(int32_t option_id, void* option) override;
  int32_t GetOption(int32_t option_id, void* option) override;

  // The per-frame work of EncodeFrame: 0, 2 (unexpected core result), 3 (fatal; the context is
  // released) or 5 (picture below 16x16).
  virtual int32_t EncodeFrameInternal(const SSourcePicture* pic, SFrameBitstreamInfo* info);

  // Set once by PikeCreateSVCEncoder; the object owns it.
  void set_trace(PikeCommon::PikeCodecTrace* trace) { m_pPikeTrace = trace; }
  PikeCommon::PikeCodecTrace* trace() const { return m_pPikeTrace; }
  // The encoding context, for tests and the option helpers; null when not initialised.
  SPikeEncoderContext* context() const { return m_pEncContext; }

 private:
  PikeCommon::PikeLogContext* Log() const;
  template <typename Record>
  int32_t InitializeFromRecord(const Record* param, const char* invalid_format);
  int32_t InitializeWithCodingParam(SPikeSvcCodingParam* cfg);
  void UpdateStatistics(const SFrameBitstreamInfo* info, double elapsed_ms);
  void LogStatistics(int64_t timestamp, int32_t last_layer);

  // Options (encoder_options.cc).
  int32_t SetTraceOption(int32_t option_id, void* option);
  int32_t SetParamRecordOption(int32_t option_id, void* option);
  int32_t SetBitrateOption(int32_t option_id, const SBitrateInfo* info);
  int32_t SetIdStrategyOption(int32_t value);
  int32_t SetResolutionOption(const SResolution* size);
  int32_t AdjustFromCopy(SPikeSvcCodingParam* param);
  // The option's result after PikeEncoderParamAdjust gave `adjusted`: 0, or 1.
  int32_t AfterAdjust(int32_t adjusted);

  SPikeEncoderContext* m_pEncContext = nullptr;
  PikeCommon::PikeCodecTrace* m_pPikeTrace = nullptr;
  int32_t m_iLastPicWidth = 0;
  int32_t m_iLastPicHeight = 0;
  int32_t m_iCspInternal = 0;
  bool m_bInitialFlag = false;
  PikeCommon::PikeOneCaller caller_checker_;  // the entry points' one caller at a time
};

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_ENCODER_EXT_H_
