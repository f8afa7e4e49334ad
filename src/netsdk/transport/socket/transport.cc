/*
 * Keeps a packet's buffer alive while send items refer to it: an item with a buffer takes a
 * reference when built or copied and releases it when destroyed or reassigned.
 */
#include "netsdk/transport/socket/transport.h"

#include "common/rtcore/rtc_base/media_buffer.h"

namespace qivnet {

SendItem::SendItem(avbase::ReferCountedObject<avbase::Buffer>* buffer, bool user_disconnect)
    : buffer_(buffer), user_disconnect_(user_disconnect) {
  if (buffer_) buffer_->AddRef();
}

SendItem::SendItem(const SendItem& other) : SendItem(other.buffer_, other.user_disconnect_) {}

SendItem& SendItem::operator=(const SendItem& other) {
  if (this != &other) {
    // Taken before the release below, because both items may share one buffer.
    if (other.buffer_) other.buffer_->AddRef();
    if (buffer_) buffer_->Release();
    buffer_ = other.buffer_;
    user_disconnect_ = other.user_disconnect_;
  }
  return *this;
}

SendItem::~SendItem() {
  if (buffer_) buffer_->Release();
}

const uint8_t* SendItem::data() const { return buffer_ ? buffer_->Payload() : nullptr; }

uint32_t SendItem::size() const { return buffer_ && buffer_->data() ? buffer_->size() : 0; }

}  // namespace qivnet
