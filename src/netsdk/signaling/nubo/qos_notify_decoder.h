// Turns the body of a server NOTI (a bare TLV item list) into the QoS record of its
// notification type. Each decoder returns a new record holding one reference for the caller;
// missing items keep the record's zero or empty defaults, so an empty body still gives one.
#ifndef NETSDK_SIGNALING_NUBO_QOS_NOTIFY_DECODER_H_
#define NETSDK_SIGNALING_NUBO_QOS_NOTIFY_DECODER_H_

#include <cstddef>
#include <cstdint>

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/qos_msg_params.h"

namespace qivnet {
namespace nubo {

// Notification types and the OnQosMessage codes their records are handed up with.
constexpr uint8_t kNotifyUpStream = 2;
constexpr uint8_t kNotifyModifyCodec = 3;
constexpr uint8_t kNotifySubInfo = 4;
constexpr uint8_t kNotifyDownStream = 7;
constexpr int kQosCodeUpStream = 7;
constexpr int kQosCodeModifyCodec = 8;
constexpr int kQosCodeSubInfo = 9;
constexpr int kQosCodeDownStream = 10;

avbase::ReferCountedObject<QosMsgParamUpStream>* DecodeUpStreamBody(const uint8_t* data,
                                                                    size_t size);
avbase::ReferCountedObject<QosMsgParamDownStream>* DecodeDownStreamBody(const uint8_t* data,
                                                                        size_t size);
avbase::ReferCountedObject<QosMsgParamModifyCodec>* DecodeModifyCodecBody(const uint8_t* data,
                                                                          size_t size);
avbase::ReferCountedObject<QosMsgParamSubInfo>* DecodeSubInfoBody(const uint8_t* data, size_t size);

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_QOS_NOTIFY_DECODER_H_
