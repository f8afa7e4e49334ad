// Small conveniences over the TLV writer and reader for byte values held as strings.
#ifndef NETSDK_SIGNALING_NUBO_TLV_UTIL_H_
#define NETSDK_SIGNALING_NUBO_TLV_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "netsdk/signaling/nubo/tlv_reader.h"
#include "netsdk/signaling/nubo/tlv_writer.h"

namespace qivnet {
namespace nubo {

// Nothing is written for an empty string.
inline void PutString(TLVWriter* w, uint8_t tag, const std::string& value) {
  w->PutBytes(tag, reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

// Every complete item of `tag` in order; empty ones left out when `skip_empty` is set.
inline std::vector<std::string> GetStringList(const TLVReader& r, uint8_t tag, bool skip_empty) {
  std::vector<std::string> list = r.GetStrings(tag);
  if (skip_empty) {
    list.erase(std::remove(list.begin(), list.end(), std::string()), list.end());
  }
  return list;
}

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_TLV_UTIL_H_
