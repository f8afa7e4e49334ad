// The names shared by every unit that raises event reports or reads cloud configuration.
#ifndef COMMON_PUSHER_RECORDS_COMMON_NAMES_H_
#define COMMON_PUSHER_RECORDS_COMMON_NAMES_H_

namespace avcore {

// Event-monitor names.
inline constexpr char kEventAudioDeviceRestart[] = "audioDeviceRestart";
// As inline constexpr arrays these names have one definition across all units that include the
// header, so linking stays free of duplicates. An array also keeps its length: sizeof gives 18
// here, 17 characters and the terminating zero.
inline constexpr char kEventAudioDeviceChange[] = "audioDeviceChange";
inline constexpr char kEventVyxDownToRtmp[] = "vyxDownToRtmp";
inline constexpr char kEventSdkCrashInstalled[] = "sdkCrashInstalled";
inline constexpr char kEventSdkCrashCaptured[] = "sdkCrashCaptured";
inline constexpr char kEventSdkLastExitWithCrash[] = "sdkLastExitWithCrash";

// Cloud-configuration modules.
inline constexpr char kCloudModuleDeviceConfig[] = "device_config";
inline constexpr char kCloudModuleSdkConfig[] = "sdk_config";
inline constexpr char kCloudModuleNetworkConfig[] = "network_config";
inline constexpr char kCloudModuleTest[] = "test";

// Keys of "device_config".
inline constexpr char kCloudKeyAudioMode[] = "audioMode";
inline constexpr char kCloudKeyAudioSource[] = "audioSource";
inline constexpr char kCloudKeyStreamType[] = "streamType";
inline constexpr char kCloudKeyAudioSampleRate[] = "audioSampleRate";
inline constexpr char kCloudKeyManualConfigAudioClass[] = "manualConfigAudioClass";
inline constexpr char kCloudKeyUseJavaAudioClass[] = "useJavaAudioClass";
inline constexpr char kCloudKeyManualConfigSampleRate[] = "manualConfigSampleRate";
inline constexpr char kCloudKeyManualConfigAEC[] = "manualConfigAEC";
inline constexpr char kCloudKeyUseHardwareAEC[] = "useHardwareAEC";
inline constexpr char kCloudKeyEnableSw3aMode[] = "enableSw3aMode";
// The string has an underscore that the constant's name lacks, unlike the other keys of this
// module. The string is what has to match the configuration, so it must not be adjusted to the
// pattern of its neighbours.
inline constexpr char kCloudKeyEnableSw3aSdkVersion[] = "enableSw3a_sdkVersion";

// Keys of the "test" module.
inline constexpr char kCloudKeyTestStr[] = "str";
inline constexpr char kCloudKeyTestInt32[] = "int32";
inline constexpr char kCloudKeyTestBoolTrue[] = "bool_true";
inline constexpr char kCloudKeyTestBoolFalse[] = "bool_false";
inline constexpr char kCloudKeyTestStrDynamic[] = "str_dynamic";
inline constexpr char kCloudKeyTestInt32Dynamic[] = "int32_dynamic";
inline constexpr char kCloudKeyTestBoolDynamic[] = "bool_dynamic";
inline constexpr char kCloudKeyTestNotExist[] = "not_exist";

// Prefixes and keys of "sdk_config", joined by "_" (MakeSdkConfigKey).
inline constexpr char kCloudPrefixCrash[] = "crash";
// Joined with a prefix, "crash" and "sdk_enabled" give "crash_sdk_enabled". The keys contain
// underscores themselves but the prefixes do not, so the first underscore is the one that
// separates the two parts.
inline constexpr char kCloudKeySdkEnabled[] = "sdk_enabled";
inline constexpr char kCloudPrefixAudio[] = "audio";
// With the "audio" prefix this becomes "audio_restart_audio_device"; the second "audio" belongs to
// the key and is not a repeated prefix.
inline constexpr char kCloudKeyRestartAudioDevice[] = "restart_audio_device";
// Another prefix although it follows the keys, to be put in front of one of them like "crash" and
// "audio".
inline constexpr char kCloudPrefixVideo[] = "video";

}  // namespace avcore

#endif  // COMMON_PUSHER_RECORDS_COMMON_NAMES_H_
