// Reads arbitrary bytes as a control message the other process stored, the way the extension
// takes one in: the message itself, the configuration update of a start message, and a
// resolution message planning a frame, which is never larger than the screen.
#include <cstddef>
#include <cstdint>
#include <string>

#include "screenshare/qiv_app_config.h"
#include "screenshare/qiv_ext_h264_encoder.h"
#include "screenshare/qiv_message.h"
#include "screenshare/qiv_notification_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QivMessage message;
  if (!QivMessage::FromJson(text, &message)) return 0;
  (void)message.ToJson();  // as the extension logs it

  QivAppConfig config;
  config.updateWithConfig(message);
  int64_t width = 0, height = 0;
  message.GetInt(kQivKeyVideoWidth, &width);
  message.GetInt(kQivKeyVideoHeight, &height);
  for (const int32_t orientation : {1, 6}) {
    const QivFramePlan plan =
        QivExtH264Encoder::PlanFrame(1170, 2532, width, height, 4, orientation, false);
    // Never larger than the screen.
    if (plan.finalWidth * plan.finalHeight > int64_t{1170} * 2532) __builtin_trap();
  }
  return 0;
}
