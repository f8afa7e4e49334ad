/*
 * Keeps the buffer and the record reference of a SignalingCallbackMsg owned by exactly that
 * message.
 */
#include "netsdk/common/netsdk_msgs.h"

#include <string.h>

namespace qivnet {

SignalingCallbackMsg::~SignalingCallbackMsg() {
  delete[] data;
  if (qos != nullptr) qos->Release();
}

void SignalingCallbackMsg::SetData(const uint8_t* bytes, int32_t length) {
  delete[] data;
  data = nullptr;
  data_length = 0;
  if (bytes == nullptr || length <= 0) return;
  data = new uint8_t[length];
  memcpy(data, bytes, static_cast<size_t>(length));
  data_length = length;
}

void SignalingCallbackMsg::SetQos(QosMsgParamBase* param) {
  // Taken before the old reference is released, so setting the same record again cannot free it.
  if (param != nullptr) param->AddRef();
  if (qos != nullptr) qos->Release();
  qos = param;
}

}  // namespace qivnet
