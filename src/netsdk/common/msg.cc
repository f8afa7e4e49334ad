/*
 * Ties the lifetime of a shared buffer or packet to the message carrying it: each constructor here
 * adds one reference through TakeRef and each destructor gives it back through ReleaseRef. The
 * caller's own reference stays as it was.
 */
#include "netsdk/common/msg.h"

#include "common/rtcore/rtc_base/media_buffer.h"
#include "netsdk/common/packet.h"

namespace qivnet {
namespace {

template <class T>
T* TakeRef(T* object) {
  // Null passes through, so a message built with the default argument holds null and releases
  // nothing.
  if (object != nullptr) object->AddRef();
  return object;
}

template <class T>
void ReleaseRef(T*& object) {
  // Taking the pointer by reference lets the member itself end up null.
  if (object != nullptr) object->Release();
  object = nullptr;
}

}  // namespace

ByteDataMsg::ByteDataMsg(avbase::ReferCountedObject<avbase::Buffer>* data)
    : Msg(kMsgIdByteData, true), buffer(TakeRef(data)) {}
ByteDataMsg::~ByteDataMsg() { ReleaseRef(buffer); }

RtcpMsg::RtcpMsg(avbase::ReferCountedObject<avbase::Buffer>* data)
    : Msg(kMsgIdRtcp, true), buffer(TakeRef(data)) {}
RtcpMsg::~RtcpMsg() { ReleaseRef(buffer); }

RtpMsg::RtpMsg(avbase::ReferCountedObject<RtpPacket>* rtp)
    : Msg(kMsgIdRtp, true), packet(TakeRef(rtp)) {}
RtpMsg::~RtpMsg() { ReleaseRef(packet); }

VideoPacketMsg::VideoPacketMsg(avbase::ReferCountedObject<VideoPacket>* video)
    : Msg(kMsgIdVideoPacket, true), packet(TakeRef(video)) {}
VideoPacketMsg::~VideoPacketMsg() { ReleaseRef(packet); }

AudioPacketMsg::AudioPacketMsg(avbase::ReferCountedObject<AudioPacket>* audio)
    : Msg(kMsgIdAudioPacket, true), packet(TakeRef(audio)) {}
AudioPacketMsg::~AudioPacketMsg() { ReleaseRef(packet); }

}  // namespace qivnet
