// The Linux stand-in for the platform's I/O audio unit: the C-style calls and the property
// numbers the voice-processing unit uses. A started unit runs one I/O thread that, once per
// I/O buffer (the session's granted duration), calls the input callback (which renders the
// microphone through AudioUnitRender) and then the render callback (whose output goes to the
// sink). The thread keeps absolute deadlines and, after a stall of more than one period,
// resynchronises, so the stall shows as one gap. In manual-tick mode no thread runs and tests
// drive the cycles with VirtualAudioIo::Tick.
#ifndef PLATFORM_AUDIO_AUDIO_UNIT_H_
#define PLATFORM_AUDIO_AUDIO_UNIT_H_

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class AudioSource;
class AudioSink;

using OSStatus = int32_t;
using AudioUnitPropertyID = uint32_t;
using AudioUnitScope = uint32_t;
using AudioUnitElement = uint32_t;
using AudioUnitRenderActionFlags = uint32_t;

constexpr OSStatus kNoErr = 0;
constexpr OSStatus kAudioParamError = -50;
constexpr OSStatus kAudioUnitErrInvalidProperty = -10879;
constexpr OSStatus kAudioUnitErrInvalidPropertyValue = -10851;
constexpr OSStatus kAudioUnitErrFormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErrUninitialized = -10867;
constexpr OSStatus kAudioUnitErrInvalidElement = -10877;
constexpr OSStatus kAudioUnitErrCannotDoInCurrentContext = -10863;

constexpr uint32_t kAudioUnitTypeOutput = 0x61756F75;                // 'auou'
constexpr uint32_t kAudioUnitSubTypeVoiceProcessingIO = 0x7670696F;  // 'vpio'
constexpr uint32_t kAudioUnitSubTypeRemoteIO = 0x72696F63;           // 'rioc'
constexpr uint32_t kAudioUnitManufacturerPlatform = 0x706C6174;      // 'plat'
constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;               // 'lpcm'
constexpr uint32_t kLinearPcmFormatFlagIsBigEndian = 0x2;
constexpr uint32_t kLinearPcmFormatFlagIsSignedInteger = 0x4;
constexpr uint32_t kLinearPcmFormatFlagIsPacked = 0x8;

constexpr AudioUnitPropertyID kAudioUnitPropertyStreamFormat = 8;
constexpr AudioUnitPropertyID kAudioUnitPropertySetRenderCallback = 23;
constexpr AudioUnitPropertyID kAudioUnitPropertyShouldAllocateBuffer = 51;
constexpr AudioUnitPropertyID kAudioOutputUnitPropertyEnableIO = 2003;
constexpr AudioUnitPropertyID kAudioOutputUnitPropertySetInputCallback = 2005;
constexpr AudioUnitPropertyID kAUVoiceIOPropertyBypassVoiceProcessing = 2100;
constexpr AudioUnitPropertyID kAUVoiceIOPropertyVoiceProcessingEnableAGC = 2101;

constexpr AudioUnitScope kAudioUnitScopeGlobal = 0;
constexpr AudioUnitScope kAudioUnitScopeInput = 1;
constexpr AudioUnitScope kAudioUnitScopeOutput = 2;

constexpr AudioUnitRenderActionFlags kAudioUnitRenderActionOutputIsSilence = 0x10;

struct AudioComponentDescription {
  uint32_t componentType;
  uint32_t componentSubType;
  uint32_t componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
};

struct AudioStreamBasicDescription {
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40, "the platform's 40-byte description");

struct AudioTimeStamp {
  double mSampleTime;
  uint64_t mHostTime;  // steady-clock ns; in the input callback, of the buffer's first sample
  double mRateScalar;
  uint64_t mWordClockTime;
  uint32_t mFlags;
};

struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
};

struct AudioBufferList {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

using AURenderCallback = OSStatus (*)(void* ref_con, AudioUnitRenderActionFlags* flags,
                                      const AudioTimeStamp* time_stamp, uint32_t bus_number,
                                      uint32_t number_frames, AudioBufferList* data);

struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};
static_assert(sizeof(AURenderCallbackStruct) == 16, "the platform's 16-byte record");

struct OpaqueAudioComponent;
struct OpaqueAudioComponentInstance;
using AudioComponent = OpaqueAudioComponent*;
using AudioComponentInstance = OpaqueAudioComponentInstance*;
using AudioUnit = AudioComponentInstance;

AudioComponent AudioComponentFindNext(AudioComponent previous,
                                      const AudioComponentDescription* description);
OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* instance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance);
OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const void* data, uint32_t size);
OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, void* data, uint32_t* size);
OSStatus AudioUnitInitialize(AudioUnit unit);
OSStatus AudioUnitUninitialize(AudioUnit unit);
OSStatus AudioOutputUnitStart(AudioUnit unit);
// Returns once the unit's callbacks have finished and will not run again.
OSStatus AudioOutputUnitStop(AudioUnit unit);
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* flags,
                         const AudioTimeStamp* time_stamp, uint32_t bus_number,
                         uint32_t number_frames, AudioBufferList* data);

// Process-wide controls of the virtual I/O units.
class VirtualAudioIo {
 public:
  // Input and output of every unit; null restores the default.
  static void SetSource(std::shared_ptr<AudioSource> source);
  static void SetSink(std::shared_ptr<AudioSink> sink);

  // Test controls.
  static void SetManualTick(bool manual);
  // Runs `cycles` I/O cycles of every started unit on the calling thread (manual mode). The
  // cycles' buffers were recorded over the periods just before the call: ticks that come
  // later than the units' sample clock expects are a stall, and the recording resumes at the
  // call's time, as a running unit's does after one.
  static void Tick(int cycles = 1);
  // The steady clock (ns) the units' host times are read from; null restores the system's.
  static void SetClockForTesting(std::function<int64_t()> steady_ns);
  // The next `count` AudioUnitInitialize calls fail with `status`.
  static void FailInitialize(int count, OSStatus status);
  // Every AudioOutputUnitStart / AudioUnitRender fails with `status` while it is not 0.
  static void FailStart(OSStatus status);
  static void FailRender(OSStatus status);
  // The voice-processing AGC switch of new units.
  static void SetInitialAgc(uint32_t value);
  // Counters since the last ResetForTesting.
  static int InstancesCreated();
  static int InitializeCalls();
  static int LiveInstances();
  static int StartedUnits();
  // The description and switches of the most recently created live unit (false when none).
  struct UnitInfo {
    AudioComponentDescription description;
    bool input_enabled;
    bool output_enabled;
    bool initialized;
    bool started;
    uint32_t agc;
    uint32_t bypass;
    AudioStreamBasicDescription record_format;
    AudioStreamBasicDescription playout_format;
  };
  static bool LastUnitInfo(UnitInfo* info);
  // Clears faults and counters and restores the defaults (units must all be disposed).
  static void ResetForTesting();
};

}  // namespace platform

#endif  // PLATFORM_AUDIO_AUDIO_UNIT_H_
