// A snapshot of the device facts in the state store, read key by key (so a concurrent write
// may land between two reads).
#ifndef COMMON_RTCORE_RTC_BASE_DEVICE_STATUS_H_
#define COMMON_RTCORE_RTC_BASE_DEVICE_STATUS_H_

namespace rtc {

struct DeviceStatus {
  bool mic_open = false;
  bool mic_interrupt = false;
  bool cam_open = false;
  bool audio_disabled = false;
  bool video_disabled = false;
  bool app_background = false;
  bool accompany_playing = false;

  // Fills every field from the main table of rtc::PropertyDatabase.
  void Load();
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_DEVICE_STATUS_H_
