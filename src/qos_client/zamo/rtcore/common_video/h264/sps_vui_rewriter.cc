/*
 * Adapts the shared rewriter in common/rtcore to the real-time stack: each method forwards its
 * arguments with one common log style, and the shared result codes and parsed fields are converted
 * to this stack's types. The parsing and rewriting happen in the shared class, and nothing here
 * keeps state between calls.
 */
#include "qos_client/zamo/rtcore/common_video/h264/sps_vui_rewriter.h"

#include "common/rtcore/rtc_base/checks.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

using SharedRewriter = rtcore::SpsVuiRewriter;

const rtcore::RewriterLogStyle kLogStyle{kZamoLogPrefix, rtc::kLogVerbose};

}  // namespace

SpsVuiRewriter::RewriteResult SpsVuiRewriter::ParseAndRewriteSps(const uint8_t* buffer,
                                                                 size_t length,
                                                                 std::optional<SpsRecord>* sps,
                                                                 rtc::Buffer* destination) {
  RTC_CHECK(destination != nullptr);
  std::optional<rtcore::SpsFields> fields;
  const SharedRewriter::ParseResult result =
      SharedRewriter::RewriteSps(buffer, length, &fields, destination, nullptr, kLogStyle);
  // When no fields were parsed, *sps stays as it was, so a caller that reuses a record must clear
  // it first.
  if (sps && fields) *sps = SpsRecord{*fields};
  // The enumerators are defined from the shared ones, so the cast keeps their meaning.
  return static_cast<RewriteResult>(result);
}

bool SpsVuiRewriter::CopyAndRewriteVui(const SpsRecord& sps, rtc::BitBuffer* source,
                                       rtc::BitWriter* destination,
                                       RewriteResult* out_vui_rewritten) {
  // Starts as a failure because *out_vui_rewritten is written whatever the outcome and needs a
  // defined value even if the shared call sets none.
  SharedRewriter::ParseResult result = SharedRewriter::kFailure;
  const bool copied =
      SharedRewriter::CopyAndRewriteVui(sps, source, destination, &result, kLogStyle);
  *out_vui_rewritten = static_cast<RewriteResult>(result);
  return copied;
}

bool SpsVuiRewriter::AddBitstreamRestriction(rtc::BitWriter* destination,
                                             uint32_t max_num_ref_frames) {
  return SharedRewriter::AddBitstreamRestriction(destination, max_num_ref_frames, kLogStyle);
}

bool SpsVuiRewriter::CopyHrdParameters(rtc::BitBuffer* source, rtc::BitWriter* destination) {
  return SharedRewriter::CopyHrdParameters(source, destination, kLogStyle);
}

bool SpsVuiRewriter::CopyRemainingBits(rtc::BitBuffer* source, rtc::BitWriter* destination) {
  return SharedRewriter::CopyRemainingBits(source, destination, kLogStyle);
}

}  // namespace rtcore_qos
