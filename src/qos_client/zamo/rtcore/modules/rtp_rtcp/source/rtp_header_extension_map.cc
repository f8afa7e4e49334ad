/*
 * Keeps a two-way table between extension ids and kinds, with id 0 and kind 0 both meaning "none".
 * The URI and type forms of registration look up the URI and then meet in Register, which changes
 * both arrays together so that each stays the inverse of the other. The getters check their
 * argument's range and answer "none" outside it.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_header_extension_map.h"

#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {

RtpHeaderExtensionMap::RtpHeaderExtensionMap() {
  for (auto& type : types_) type = kRtpExtensionNone;
  for (auto& id : ids_) id = 0;
}

// A refused entry is logged and skipped while the rest still register. If two kinds in the list
// claim one id, the earlier keeps it.
RtpHeaderExtensionMap::RtpHeaderExtensionMap(const std::vector<RtpExtension>& extensions)
    : RtpHeaderExtensionMap() {
  for (const RtpExtension& extension : extensions) RegisterByUri(extension.id, extension.uri);
}

bool RtpHeaderExtensionMap::RegisterByUri(int id, const std::string& uri) {
  // Starts at 1 because type 0 has a null URI, which must not be compared with a string.
  for (int type = 1; type < kRtpExtensionNumberOfExtensions; ++type) {
    if (uri == ExtensionUri(type)) {
      return Register(id, static_cast<RTPExtensionType>(type), ExtensionUri(type));
    }
  }
  ZAMO_LOG(kLogWarning) << "Unknown extension uri:'" << uri << "', id: " << id << ".";
  return false;
}

bool RtpHeaderExtensionMap::RegisterByType(int id, RTPExtensionType type) {
  const char* uri = ExtensionUri(type);
  // A null URI also marks a type out of range, so Register never indexes ids_ with one.
  if (uri == nullptr) return false;
  ZAMO_LOG(kLogVerbose) << "RtpHeaderExtensionMap::RegisterByType "
                        << " id " << id << " type " << static_cast<int>(type) << " uri " << uri;
  return Register(id, type, uri);
}

bool RtpHeaderExtensionMap::Deregister(RTPExtensionType type) {
  // Both directions are cleared together; a type that is unregistered or out of range changes
  // nothing.
  if (type > kRtpExtensionNone && type < kRtpExtensionNumberOfExtensions && ids_[type] != 0) {
    types_[ids_[type]] = kRtpExtensionNone;
    ids_[type] = 0;
  }
  return true;
}

RTPExtensionType RtpHeaderExtensionMap::GetType(int id) const {
  return id >= 0 && id <= kMaxId ? types_[id] : kRtpExtensionNone;
}

uint8_t RtpHeaderExtensionMap::GetId(RTPExtensionType type) const {
  return type > kRtpExtensionNone && type < kRtpExtensionNumberOfExtensions ? ids_[type] : 0;
}

size_t RtpHeaderExtensionMap::TotalLengthInBytes(
    const std::vector<std::pair<RTPExtensionType, size_t>>& sizes) const {
  size_t values = 0;
  for (const auto& [type, size] : sizes) {
    // Each value carries one byte for its id and length.
    if (GetId(type) != 0) values += size + 1;
  }
  if (values == 0) return 0;
  // Adds the four-byte block header and rounds up to whole 32-bit words: values of 3 and 1 bytes
  // give 4 + 2 = 6, and (4 + 6 + 3) / 4 * 4 is 12.
  return (4 + values + 3) / 4 * 4;
}

bool RtpHeaderExtensionMap::Register(int id, RTPExtensionType type, const char* uri) {
  if (id < kMinId || id > kMaxId) {
    ZAMO_LOG(kLogWarning) << "Failed to register extension uri:'" << uri
                          << "' with invalid id:" << id << ".";
    return false;
  }
  if (types_[id] == type) {
    ZAMO_LOG(kLogVerbose) << "Reregistering extension uri:'" << uri << "', id:" << id;
    return true;
  }
  if (types_[id] != kRtpExtensionNone) {
    ZAMO_LOG(kLogWarning) << "Failed to register extension uri:'" << uri << "', id:" << id
                          << ". Id already in use by extension type "
                          << static_cast<int>(types_[id]);
    return false;
  }
  // A kind registered under another id would leave that id pointing at it: free it first.
  if (ids_[type] != 0) types_[ids_[type]] = kRtpExtensionNone;
  types_[id] = type;
  ids_[type] = static_cast<uint8_t>(id);
  return true;
}

}  // namespace rtcore_qos
