/*
 * Splits the text at its first comma and decodes the left part into sps_ and the right part into
 * pps_. Decoding stops with a warning at the first part that fails, and sps_ is written before the
 * right part is looked at, so the two getters form a pair only after Decode has returned true.
 */
#include "qos_client/zamo/rtcore/modules/video_coding/h264_sprop_parameter_sets.h"

#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/logging.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace video_coding {
namespace {

constexpr char kSourcePath[] = "zamo/rtcore/modules/video_coding/h264_sprop_parameter_sets";

#define SPROP_LOG(sev) \
  RTC_LOG_IF_ENABLED(sev, kSourcePath, __LINE__, ::rtc::sev) << ::rtcore_qos::kZamoLogPrefix

bool DecodeBase64(const std::string& text, std::vector<uint8_t>* out) {
  return rtc::Base64::DecodeFromArray(text.data(), text.size(), rtc::Base64::kDecodeStrict, out,
                                      nullptr);
}

}  // namespace

bool SpropParameterSets::Decode(const std::string& sprop) {
  SPROP_LOG(kLogInfo) << "Parsing sprop \"" << sprop << "\"";
  const size_t separator = sprop.find(',');
  // Both parts must be non-empty. An empty text stops at the npos test, so size() - 1 is never
  // evaluated for it.
  if (separator == std::string::npos || separator == 0 || separator == sprop.size() - 1) {
    SPROP_LOG(kLogWarning) << "Invalid seperator position "
                           << static_cast<long long>(separator == std::string::npos ? -1
                                                                                    : separator)
                           << " *" << sprop << "*";
    return false;
  }
  if (!DecodeBase64(sprop.substr(0, separator), &sps_)) {
    SPROP_LOG(kLogWarning) << "Failed to decode sprop/sps *" << sprop << "*";
    return false;
  }
  // A second comma ends up in this part, where strict decoding rejects it.
  if (!DecodeBase64(sprop.substr(separator + 1), &pps_)) {
    SPROP_LOG(kLogWarning) << "Failed to decode sprop/pps *" << sprop << "*";
    return false;
  }
  return true;
}

}  // namespace video_coding
}  // namespace rtcore_qos
