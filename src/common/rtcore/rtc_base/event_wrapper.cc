#include "common/rtcore/rtc_base/event_wrapper.h"

#include <cstdint>

#include "common/rtcore/rtc_base/event.h"

namespace rtcore {
namespace {

class EventWrapperImpl : public EventWrapper {
 public:
  bool Set() override {
    event_.Set();
    return true;
  }

  EventTypeWrapper Wait(unsigned long max_time_ms) override {
    const int32_t ms = static_cast<int32_t>(static_cast<uint32_t>(max_time_ms));
    return event_.Wait(ms) ? kEventSignaled : kEventTimeout;
  }

 private:
  rtc::Event event_{false, false};
};

}  // namespace

std::unique_ptr<EventWrapper> EventWrapper::Create() {
  return std::make_unique<EventWrapperImpl>();
}

}  // namespace rtcore
