// Intrusive reference counting of the real-time runtime. AddRef returns the new count,
// Release returns the new count and destroys the object when it reaches 0.
#ifndef COMMON_RTCORE_RTC_BASE_REF_COUNT_H_
#define COMMON_RTCORE_RTC_BASE_REF_COUNT_H_

namespace rtc {

class RefCountInterface {
 public:
  virtual int AddRef() const = 0;
  virtual int Release() const = 0;

 protected:
  virtual ~RefCountInterface() = default;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_REF_COUNT_H_
