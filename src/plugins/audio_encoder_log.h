// Line prefix of the 20 ms block encoders: "<A> [address] [Func:name] [Tag:tag] ...".
#ifndef PLUGINS_AUDIO_ENCODER_LOG_H_
#define PLUGINS_AUDIO_ENCODER_LOG_H_

#include <sstream>
#include <string>

namespace avbase {

inline std::string AddressText(const void* object) {
  std::ostringstream text;
  text << object;
  return text.str();
}

inline std::string EncoderLogPrefix(const void* object, const char* function, const char* tag,
                                    const char* second_tag = nullptr) {
  std::string prefix =
      "<A> [" + AddressText(object) + "] [Func:" + function + "] [Tag:" + tag + "] ";
  if (second_tag) prefix += std::string("[Tag:") + second_tag + "] ";
  return prefix;
}

}  // namespace avbase

#endif  // PLUGINS_AUDIO_ENCODER_LOG_H_
