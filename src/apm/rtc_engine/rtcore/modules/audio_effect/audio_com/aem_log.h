// The effect code's log formatter. Every line is "[PelmorAem]: (source: line) " followed by
// the formatted body, at most 2047 characters in all, handed to the kit's logger (each call
// site rate-limited).
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_AEM_LOG_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_AEM_LOG_H_

namespace pelmor_aem {

// Formats one line for `source`:`line` and hands it to the sink.
void AemLog(const char* source, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace pelmor_aem

// Logs with the module's own source name, never the build path: every file that uses it
// defines, once, before its first use,
//   constexpr char kAemLogSource[] = "reverb";
#define AEM_LOG(...) ::pelmor_aem::AemLog(kAemLogSource, __LINE__, __VA_ARGS__)

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_EFFECT_AUDIO_COM_AEM_LOG_H_
