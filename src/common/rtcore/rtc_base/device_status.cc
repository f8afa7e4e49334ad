#include "common/rtcore/rtc_base/device_status.h"

#include "common/rtcore/rtc_base/property_database.h"

namespace rtc {

void DeviceStatus::Load() {
  PropertyDatabase& db = PropertyDatabase::Instance();
  mic_open = db.GetBool(true, kPropMicOpen, false);
  mic_interrupt = db.GetBool(true, kPropMicInterrupt, false);
  cam_open = db.GetBool(true, kPropCamOpen, false);
  audio_disabled = !db.GetBool(true, kPropAudioEnable, true);
  video_disabled = !db.GetBool(true, kPropVideoEnable, true);
  app_background = db.GetBool(true, kPropAppBackground, false);
  accompany_playing = db.GetBool(true, kPropAccompanyPlaying, false);
}

}  // namespace rtc
