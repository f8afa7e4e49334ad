/*
 * Builds the key=value result texts, with both results ending in the shared status text.
 */
#include "netsdk/common/netsdk_records.h"

namespace qivnet {

std::string SignalCommonStatus::ToString() const {
  return "sst=" + std::to_string(sst) + "&set=" + std::to_string(set) +
         "&sct=" + std::to_string(sct) + "&stc=" + std::to_string(stc);
}

// The inv field is not printed, and values go in unescaped, in this fixed order.
std::string PublishResult::ToString(int code) const {
  return "code=" + std::to_string(code) + "&param={" + param.ToString() + "}&" + status.ToString();
}

std::string UnpublishResult::ToString(int code) const {
  return "code=" + std::to_string(code) + "&stream_id=" + std::to_string(stream_id) + "&" +
         status.ToString();
}

}  // namespace qivnet
