/*
 * Emulates the platform's audio I/O units, with a source as the microphone and a sink as the
 * speaker. A unit is created, configured, initialised and started; a cycle then calls the input
 * callback, which may pull samples through AudioUnitRender, and after it the render callback,
 * whose output goes to the sink. Cycles come from the unit's own thread or from
 * VirtualAudioIo::Tick. One registry holds the live units, the devices, the clock and the injected
 * failures. A running cycle takes the registry lock, so code that waits for a cycle must not hold
 * that lock.
 */
#include "platform/audio/audio_unit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/audio_io.h"
#include "platform/audio/audio_session.h"
#include "platform/system/application_state.h"
#include "platform/system/owner_check.h"
#include "platform/system/thread_identity.h"

struct platform::OpaqueAudioComponent {
  uint32_t sub_type;
};

namespace platform {

namespace {

OpaqueAudioComponent g_voice_processing{kAudioUnitSubTypeVoiceProcessingIO};
OpaqueAudioComponent g_remote_io{kAudioUnitSubTypeRemoteIO};

}  // namespace

// One unit and its I/O clock. cycle_mutex covers the clock fields and the playout buffer. A cycle
// reads the formats and I/O switches without `mutex`: AudioUnitSetProperty refuses to change them
// while the unit is initialised, and AudioUnitUninitialize stops the I/O before it clears that
// flag.
struct OpaqueAudioComponentInstance {
  explicit OpaqueAudioComponentInstance(uint32_t sub) : sub_type(sub) {}
  ~OpaqueAudioComponentInstance() { StopIo(); }

  bool RunCycle();
  // Manual mode, before a burst of `cycles` cycles at `now_ns`: a sample clock that has fallen
  // more than a period behind the burst moves on to it.
  void CatchUp(int cycles, int64_t now_ns);
  void StartIo();
  void StopIo();
  void ThreadLoop();

  const uint32_t sub_type;
  std::mutex mutex;  // the switches below
  bool input_enabled = false;
  bool output_enabled = true;
  bool should_allocate = true;
  bool initialized = false;
  uint32_t agc = 1;
  uint32_t bypass = 0;
  AudioStreamBasicDescription record_format{};
  AudioStreamBasicDescription playout_format{};
  AURenderCallbackStruct render_callback{};
  AURenderCallbackStruct input_callback{};

  // I/O state.
  std::atomic<bool> started{false};
  std::mutex cycle_mutex;  // held while one cycle runs
  std::thread io_thread;
  std::mutex wake_mutex;
  std::condition_variable wake;
  // Frames completed since the start; a stall moves io_origin_ns and leaves this count continuous.
  double sample_time = 0.0;
  // Steady-clock ns at which sample time 0 was captured; moved on after a stall.
  int64_t io_origin_ns = 0;
  uint32_t frames_per_cycle = 0;
  double period_s = 0.0;
  // Kept between cycles so that refilling it at the same size needs no new allocation.
  std::vector<int16_t> playout;
};

namespace {

struct Registry {
  std::mutex mutex;
  // Owns the units. Keying by the raw handle lets a handle be looked up without dereferencing it,
  // and a tick can hold its own reference while a unit is being disposed of.
  std::map<OpaqueAudioComponentInstance*, std::shared_ptr<OpaqueAudioComponentInstance>> live;
  // The most recently created unit, not owned; disposing of that unit clears it.
  OpaqueAudioComponentInstance* last = nullptr;
  std::shared_ptr<AudioSource> source;
  std::shared_ptr<AudioSink> sink;
  // The source and the sink are the process's one microphone and speaker, shared by every
  // running unit: one unit reads or writes them at a time.
  std::mutex device_mutex;
  bool manual = false;
  int fail_initialize_count = 0;
  OSStatus fail_initialize_status = 0;
  OSStatus fail_start = 0;
  // Atomic because AudioUnitRender reads it without taking the registry lock.
  std::atomic<OSStatus> fail_render{0};
  uint32_t initial_agc = 1;
  int created = 0;
  int initialize_calls = 0;
  std::function<int64_t()> clock;
};

Registry& R() {
  static Registry* registry = [] {
    static Registry r;
    return &r;
  }();
  return *registry;
}

// Time for the sample clock, from the injected clock if there is one. That clock runs with the
// registry locked, so it must not call back into VirtualAudioIo functions that take the same lock.
int64_t SteadyNanos() {
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    if (R().clock) return R().clock();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A file that does not open properly falls back to the tone, so there is a source either way.
std::shared_ptr<AudioSource> DefaultSource() {
  const char* path = std::getenv("MORVO_MIC_FILE");
  if (path && *path) {
    auto file = std::make_shared<WavFileSource>(path);
    if (file->ok()) return file;
  }
  return std::make_shared<ToneSource>(1000.0, 0.25);
}

std::shared_ptr<AudioSink> DefaultSink() {
  const char* path = std::getenv("MORVO_SPEAKER_FILE");
  if (path && *path) return std::make_shared<WavFileSink>(path);
  return std::make_shared<DiscardSink>();
}

// The default is created on first use and then kept, so the environment variable is read again
// only after the source has been cleared. Returning a shared_ptr lets a read in progress finish on
// the old source after SetSource replaces it.
std::shared_ptr<AudioSource> CurrentSource() {
  std::lock_guard<std::mutex> lock(R().mutex);
  if (!R().source) R().source = DefaultSource();
  return R().source;
}

std::shared_ptr<AudioSink> CurrentSink() {
  std::lock_guard<std::mutex> lock(R().mutex);
  if (!R().sink) R().sink = DefaultSink();
  return R().sink;
}

// Accepts packed signed 16-bit PCM, mono or stereo, from 8000 to 192000 Hz. The byte counts must
// agree with the channel count: 2 bytes per frame for mono, 4 for stereo.
bool FormatAccepted(const AudioStreamBasicDescription& f) {
  const uint32_t ch = f.mChannelsPerFrame;
  return f.mSampleRate >= 8000.0 && f.mSampleRate <= 192000.0 &&
         f.mFormatID == kAudioFormatLinearPCM &&
         f.mFormatFlags == (kLinearPcmFormatFlagIsSignedInteger | kLinearPcmFormatFlagIsPacked) &&
         (ch == 1 || ch == 2) && f.mBitsPerChannel == 16 && f.mFramesPerPacket == 1 &&
         f.mBytesPerFrame == 2 * ch && f.mBytesPerPacket == 2 * ch;
}

bool Live(AudioUnit unit) {
  std::lock_guard<std::mutex> lock(R().mutex);
  return unit && R().live.count(unit) > 0;
}

}  // namespace

AudioComponent AudioComponentFindNext(AudioComponent previous, const AudioComponentDescription* d) {
  // There is at most one match per description, so continuing a search from a previous result ends
  // it.
  if (previous || !d || d->componentType != kAudioUnitTypeOutput ||
      d->componentManufacturer != kAudioUnitManufacturerPlatform)
    return nullptr;
  if (d->componentSubType == kAudioUnitSubTypeVoiceProcessingIO) return &g_voice_processing;
  if (d->componentSubType == kAudioUnitSubTypeRemoteIO) return &g_remote_io;
  return nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* instance) {
  if (!component || !instance) return kAudioParamError;
  auto unit = std::make_shared<OpaqueAudioComponentInstance>(component->sub_type);
  std::lock_guard<std::mutex> lock(R().mutex);
  // The AGC default is copied at creation; a later SetInitialAgc does not touch existing units.
  unit->agc = R().initial_agc;
  R().live[unit.get()] = unit;
  R().last = unit.get();
  ++R().created;
  *instance = unit.get();
  return kNoErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance) {
  std::shared_ptr<OpaqueAudioComponentInstance> unit;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    auto it = R().live.find(instance);
    if (it == R().live.end()) return kAudioParamError;
    unit = it->second;
    // Once the entry is gone, other calls reject the handle and new ticks skip the unit; the local
    // reference keeps it alive for the stop below. The registry lock is released first because a
    // cycle still running may need it to fetch the source or sink.
    R().live.erase(it);
    if (R().last == instance) R().last = nullptr;
  }
  // The callbacks are finished before the caller may free what they use.
  unit->StopIo();
  return kNoErr;
}

OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement element, const void* data, uint32_t size) {
  if (!Live(unit) || !data) return kAudioParamError;
  std::lock_guard<std::mutex> lock(unit->mutex);
  const bool vpio = unit->sub_type == kAudioUnitSubTypeVoiceProcessingIO;
  switch (id) {
    case kAudioOutputUnitPropertyEnableIO: {
      if (size != 4) return kAudioUnitErrInvalidPropertyValue;
      // A running cycle reads these switches without the lock, so they may change only before
      // initialisation or after uninitialising.
      if (unit->initialized) return kAudioUnitErrCannotDoInCurrentContext;
      uint32_t v;
      std::memcpy(&v, data, 4);
      if (scope == kAudioUnitScopeInput && element == 1)
        unit->input_enabled = v != 0;
      else if (scope == kAudioUnitScopeOutput && element == 0)
        unit->output_enabled = v != 0;
      else
        return kAudioUnitErrInvalidElement;
      return kNoErr;
    }
    case kAudioUnitPropertyStreamFormat: {
      if (size != sizeof(AudioStreamBasicDescription)) return kAudioUnitErrInvalidPropertyValue;
      AudioStreamBasicDescription f;
      std::memcpy(&f, data, sizeof(f));
      if (!FormatAccepted(f)) return kAudioUnitErrFormatNotSupported;
      if (unit->initialized) return kAudioUnitErrCannotDoInCurrentContext;
      // The formats belong to the application's side of the unit: what comes out of element 1 is
      // the recording, what goes into element 0 is the playout.
      if (scope == kAudioUnitScopeOutput && element == 1)
        unit->record_format = f;
      else if (scope == kAudioUnitScopeInput && element == 0)
        unit->playout_format = f;
      else
        return kAudioUnitErrInvalidElement;
      return kNoErr;
    }
    case kAudioUnitPropertySetRenderCallback:
    case kAudioOutputUnitPropertySetInputCallback: {
      if (size != sizeof(AURenderCallbackStruct)) return kAudioUnitErrInvalidPropertyValue;
      // Callbacks may be replaced while the unit runs. RunCycle copies them at its start, so a
      // replacement applies from the next cycle and one already under way finishes with the old
      // pair.
      AURenderCallbackStruct cb;
      std::memcpy(&cb, data, sizeof(cb));
      if (id == kAudioUnitPropertySetRenderCallback) {
        if (scope != kAudioUnitScopeInput || element != 0) return kAudioUnitErrInvalidElement;
        unit->render_callback = cb;
      } else {
        if (scope != kAudioUnitScopeInput || element != 1) return kAudioUnitErrInvalidElement;
        unit->input_callback = cb;
      }
      return kNoErr;
    }
    case kAudioUnitPropertyShouldAllocateBuffer: {
      if (size != 4 || scope != kAudioUnitScopeOutput || element != 1)
        return kAudioUnitErrInvalidElement;
      uint32_t v;
      std::memcpy(&v, data, 4);
      unit->should_allocate = v != 0;
      return kNoErr;
    }
    case kAUVoiceIOPropertyVoiceProcessingEnableAGC:
    case kAUVoiceIOPropertyBypassVoiceProcessing: {
      if (!vpio) return kAudioUnitErrInvalidProperty;
      if (size != 4 || scope != kAudioUnitScopeGlobal) return kAudioUnitErrInvalidPropertyValue;
      uint32_t v;
      std::memcpy(&v, data, 4);
      (id == kAUVoiceIOPropertyBypassVoiceProcessing ? unit->bypass : unit->agc) = v ? 1 : 0;
      return kNoErr;
    }
    default:
      return kAudioUnitErrInvalidProperty;
  }
}

OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope,
                              AudioUnitElement, void* data, uint32_t* size) {
  if (!Live(unit) || !data || !size) return kAudioParamError;
  std::lock_guard<std::mutex> lock(unit->mutex);
  if (id == kAUVoiceIOPropertyVoiceProcessingEnableAGC ||
      id == kAUVoiceIOPropertyBypassVoiceProcessing) {
    if (unit->sub_type != kAudioUnitSubTypeVoiceProcessingIO) return kAudioUnitErrInvalidProperty;
    // `size` is in and out: the caller passes the room it has, at least 4 bytes, and gets back the
    // 4 bytes written.
    if (*size < 4 || scope != kAudioUnitScopeGlobal) return kAudioUnitErrInvalidPropertyValue;
    const uint32_t v = id == kAUVoiceIOPropertyBypassVoiceProcessing ? unit->bypass : unit->agc;
    std::memcpy(data, &v, 4);
    *size = 4;
    return kNoErr;
  }
  return kAudioUnitErrInvalidProperty;
}

OSStatus AudioUnitInitialize(AudioUnit unit) {
  if (!Live(unit)) return kAudioParamError;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    // Counted before any injected failure, so refused attempts show in InitializeCalls too. With
    // FailInitialize(2, status), the first two calls return status and the third goes on to the
    // real checks.
    ++R().initialize_calls;
    if (R().fail_initialize_count > 0) {
      --R().fail_initialize_count;
      return R().fail_initialize_status;
    }
  }
  std::lock_guard<std::mutex> lock(unit->mutex);
  // Only a side that is switched on needs a format; a playout-only unit initialises with no record
  // format.
  if (unit->output_enabled && unit->playout_format.mSampleRate <= 0.0)
    return kAudioUnitErrFormatNotSupported;
  if (unit->input_enabled && unit->record_format.mSampleRate <= 0.0)
    return kAudioUnitErrFormatNotSupported;
  unit->initialized = true;
  return kNoErr;
}

OSStatus AudioUnitUninitialize(AudioUnit unit) {
  if (!Live(unit)) return kAudioParamError;
  // The I/O must end before the flag is cleared, since clearing it allows the formats and switches
  // to change under a running cycle.
  unit->StopIo();
  std::lock_guard<std::mutex> lock(unit->mutex);
  unit->initialized = false;
  return kNoErr;
}

OSStatus AudioOutputUnitStart(AudioUnit unit) {
  if (!Live(unit)) return kAudioParamError;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    if (R().fail_start != 0) return R().fail_start;
  }
  {
    std::lock_guard<std::mutex> lock(unit->mutex);
    if (!unit->initialized) return kAudioUnitErrUninitialized;
    // These refusals concern the microphone, so a unit without input still starts in the
    // background or while another app holds the microphone.
    if (unit->input_enabled) {
      if (CurrentApplicationState() == ApplicationState::kBackground)
        return static_cast<OSStatus>(kAudioSessionErrorCannotStartRecording);
      if (AudioSession::Shared()->MicrophoneHeldByOtherApp())
        return static_cast<OSStatus>(kAudioSessionErrorInsufficientPriority);
    }
  }
  // Starting a running unit succeeds without touching it; going through StartIo again would reset
  // its sample clock.
  if (unit->started.load()) return kNoErr;
  unit->StartIo();
  return kNoErr;
}

OSStatus AudioOutputUnitStop(AudioUnit unit) {
  if (!Live(unit)) return kAudioParamError;
  unit->StopIo();
  return kNoErr;
}

OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* flags,
                         const AudioTimeStamp* time_stamp, uint32_t bus_number,
                         uint32_t number_frames, AudioBufferList* data) {
  (void)flags;
  if (!unit || !data) return kAudioParamError;
  const OSStatus fault = R().fail_render.load();
  if (fault != 0) return fault;
  // Called from inside the input callback: the unit's switches do not change while it runs.
  const AudioStreamBasicDescription format = unit->record_format;
  // The buffer size must match exactly: 480 mono frames need 960 bytes, and a larger buffer is
  // refused as well.
  if (bus_number != 1 || !unit->input_enabled || data->mNumberBuffers != 1 ||
      !data->mBuffers[0].mData ||
      data->mBuffers[0].mDataByteSize != number_frames * format.mBytesPerFrame)
    return kAudioParamError;
  const std::shared_ptr<AudioSource> source = CurrentSource();
  // Taken just for the read. RunCycle does not hold this lock around the input callback, or this
  // call from inside it would deadlock.
  std::lock_guard<std::mutex> lock(R().device_mutex);
  source->ReadAt(static_cast<int16_t*>(data->mBuffers[0].mData), number_frames,
                 static_cast<int>(format.mChannelsPerFrame), static_cast<int>(format.mSampleRate),
                 time_stamp ? time_stamp->mHostTime : 0);
  return kNoErr;
}

// One I/O buffer: microphone first, then the speaker. Runs under cycle_mutex.
bool OpaqueAudioComponentInstance::RunCycle() {
  if (!started.load()) return false;
  AudioTimeStamp ts{};
  ts.mSampleTime = sample_time + frames_per_cycle;
  // The host time of the cycle's first sample: the buffer recorded over the period before.
  ts.mHostTime = static_cast<uint64_t>(
      io_origin_ns + std::llround(sample_time * period_s * 1e9 / frames_per_cycle));
  ts.mFlags = 1;
  AURenderCallbackStruct input_cb;
  AURenderCallbackStruct render_cb;
  {
    // The lock is dropped before the callbacks run, so a callback can set a property on its own
    // unit without deadlocking.
    std::lock_guard<std::mutex> lock(mutex);
    input_cb = input_callback;
    render_cb = render_callback;
  }
  AudioUnitRenderActionFlags flags = 0;
  // Formats and I/O switches are fixed while the unit is initialised.
  if (input_enabled && input_cb.inputProc)
    input_cb.inputProc(input_cb.inputProcRefCon, &flags, &ts, 1, frames_per_cycle, nullptr);
  if (output_enabled && render_cb.inputProc) {
    const uint32_t channels = playout_format.mChannelsPerFrame;
    // Cleared beforehand, so a callback that writes nothing, or only part of the buffer, leaves
    // silence in the rest.
    playout.assign(static_cast<size_t>(frames_per_cycle) * channels, 0);
    AudioBufferList list;
    list.mNumberBuffers = 1;
    list.mBuffers[0].mNumberChannels = channels;
    list.mBuffers[0].mDataByteSize = frames_per_cycle * 2 * channels;
    list.mBuffers[0].mData = playout.data();
    // Stops a flag set by the input callback from being taken for the render callback's silence
    // flag.
    flags = 0;
    render_cb.inputProc(render_cb.inputProcRefCon, &flags, &ts, 0, frames_per_cycle, &list);
    if (flags & kAudioUnitRenderActionOutputIsSilence) std::fill(playout.begin(), playout.end(), 0);
    const std::shared_ptr<AudioSink> sink = CurrentSink();
    std::lock_guard<std::mutex> lock(R().device_mutex);
    sink->Write(playout.data(), frames_per_cycle, static_cast<int>(channels),
                static_cast<int>(playout_format.mSampleRate));
  }
  sample_time += frames_per_cycle;
  return true;
}

// Moves the origin so that the burst's last buffer ends at now_ns. With a 10 ms period, the next
// buffer due at 0 ms and 3 cycles at 100 ms, the burst begins at 70 ms; that is more than a period
// late, so the origin moves by 70 ms and the cycles are stamped 70, 80 and 90 ms. A smaller lag is
// left alone.
void OpaqueAudioComponentInstance::CatchUp(int cycles, int64_t now_ns) {
  if (!started.load() || frames_per_cycle == 0) return;
  const auto period_ns = static_cast<int64_t>(std::llround(period_s * 1e9));
  const int64_t next_ns =
      io_origin_ns + std::llround(sample_time * period_s * 1e9 / frames_per_cycle);
  const int64_t burst_ns = now_ns - cycles * period_ns;
  // A clock that is ahead of the burst is not pulled back, so host times do not run backwards
  // here.
  if (burst_ns > next_ns + period_ns) io_origin_ns += burst_ns - next_ns;
}

void OpaqueAudioComponentInstance::StartIo() {
  std::lock_guard<std::mutex> cycle(cycle_mutex);
  const double rate = output_enabled ? playout_format.mSampleRate : record_format.mSampleRate;
  const double duration = AudioSession::Shared()->IOBufferDuration();
  // The session's duration is turned into whole frames at the unit's own rate, not the hardware's.
  // For example, 0.0106 s at 16000 Hz is 169.6, so 170 frames, and the period becomes 0.010625 s.
  // The minimum of one frame keeps the divisions by frames_per_cycle valid.
  frames_per_cycle = static_cast<uint32_t>(std::max(1L, std::lround(duration * rate)));
  period_s = frames_per_cycle / rate;
  sample_time = 0.0;
  // One period back, so that the first cycle's buffer counts as recorded just before the start.
  io_origin_ns = SteadyNanos() - std::llround(period_s * 1e9);
  // Set before the thread is created, because ThreadLoop leaves as soon as it finds this false.
  started.store(true);
  bool manual;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    // Read once per start: switching to manual mode later does not stop a thread that is already
    // running.
    manual = R().manual;
  }
  if (!manual) io_thread = std::thread([this] { ThreadLoop(); });
}

void OpaqueAudioComponentInstance::StopIo() {
  // From a callback the stop would wait for the cycle it runs in: callbacks never stop or
  // dispose of their own unit.
  PLATFORM_DCHECK_OFF(io_thread);
  {
    // Changed under wake_mutex so that the I/O thread cannot miss the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard<std::mutex> lock(wake_mutex);
    started.store(false);
  }
  wake.notify_all();
  if (io_thread.joinable() && io_thread.get_id() != std::this_thread::get_id()) io_thread.join();
  // A manual tick in progress ends before the stop returns.
  std::lock_guard<std::mutex> cycle(cycle_mutex);
}

void OpaqueAudioComponentInstance::ThreadLoop() {
  SetCurrentThreadName("AURemoteIO::IOThread");
  using Clock = std::chrono::steady_clock;
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_s));
  auto deadline = Clock::now();
  while (started.load()) {
    {
      std::lock_guard<std::mutex> cycle(cycle_mutex);
      if (!RunCycle()) break;
    }
    // Deadlines advance by whole periods, so a slightly late cycle is made up by a shorter wait
    // and the average rate holds.
    deadline += period;
    const auto now = Clock::now();
    // After a stall longer than one period, start afresh: the stall is one gap, not a burst.
    if (now > deadline + period) {
      std::lock_guard<std::mutex> cycle(cycle_mutex);
      io_origin_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(now - deadline).count();
      deadline = now;
    }
    std::unique_lock<std::mutex> lock(wake_mutex);
    // Returns early when StopIo clears the flag, so a stop does not have to sit out the rest of a
    // period.
    wake.wait_until(lock, deadline, [this] { return !started.load(); });
  }
}

void VirtualAudioIo::SetSource(std::shared_ptr<AudioSource> source) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().source = std::move(source);
}

void VirtualAudioIo::SetSink(std::shared_ptr<AudioSink> sink) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().sink = std::move(sink);
}

void VirtualAudioIo::SetManualTick(bool manual) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().manual = manual;
}

// Runs the cycles in the caller's thread, one per started unit in each round, so several units
// advance in step. The time is read once, before the first callback runs.
void VirtualAudioIo::Tick(int cycles) {
  const int64_t now_ns = SteadyNanos();
  for (int i = 0; i < cycles; ++i) {
    std::vector<std::shared_ptr<OpaqueAudioComponentInstance>> units;
    {
      // The started units are collected again for each cycle, so a callback's or another thread's
      // changes take effect in the next round. The callbacks run after the registry lock is
      // released, and the references keep the units alive until then.
      std::lock_guard<std::mutex> lock(R().mutex);
      for (auto& entry : R().live)
        if (entry.second->started.load()) units.push_back(entry.second);
    }
    for (auto& unit : units) {
      std::lock_guard<std::mutex> cycle(unit->cycle_mutex);
      if (i == 0) unit->CatchUp(cycles, now_ns);
      unit->RunCycle();
    }
  }
}

// An empty function brings back the real steady clock. Only the stamps of StartIo and Tick use the
// injected clock; the I/O thread still paces itself by real time.
void VirtualAudioIo::SetClockForTesting(std::function<int64_t()> steady_ns) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().clock = std::move(steady_ns);
}

void VirtualAudioIo::FailInitialize(int count, OSStatus status) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().fail_initialize_count = count;
  R().fail_initialize_status = status;
}

// Unlike FailInitialize this has no count: starts keep failing until it is set to 0.
void VirtualAudioIo::FailStart(OSStatus status) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().fail_start = status;
}

void VirtualAudioIo::FailRender(OSStatus status) { R().fail_render.store(status); }

void VirtualAudioIo::SetInitialAgc(uint32_t value) {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().initial_agc = value;
}

int VirtualAudioIo::InstancesCreated() {
  std::lock_guard<std::mutex> lock(R().mutex);
  return R().created;
}

int VirtualAudioIo::InitializeCalls() {
  std::lock_guard<std::mutex> lock(R().mutex);
  return R().initialize_calls;
}

int VirtualAudioIo::LiveInstances() {
  std::lock_guard<std::mutex> lock(R().mutex);
  return static_cast<int>(R().live.size());
}

int VirtualAudioIo::StartedUnits() {
  std::lock_guard<std::mutex> lock(R().mutex);
  int n = 0;
  for (auto& entry : R().live) n += entry.second->started.load() ? 1 : 0;
  return n;
}

// Copies the state of the newest unit under its own lock. After creating two units and disposing
// of the second it returns false, although the first is still live.
bool VirtualAudioIo::LastUnitInfo(UnitInfo* info) {
  std::shared_ptr<OpaqueAudioComponentInstance> unit;
  {
    std::lock_guard<std::mutex> lock(R().mutex);
    if (!R().last) return false;
    unit = R().live[R().last];
  }
  std::lock_guard<std::mutex> lock(unit->mutex);
  info->description = {kAudioUnitTypeOutput, unit->sub_type, kAudioUnitManufacturerPlatform, 0, 0};
  info->input_enabled = unit->input_enabled;
  info->output_enabled = unit->output_enabled;
  info->initialized = unit->initialized;
  info->started = unit->started.load();
  info->agc = unit->agc;
  info->bypass = unit->bypass;
  info->record_format = unit->record_format;
  info->playout_format = unit->playout_format;
  return true;
}

// Live units stay registered and started ones keep running, so LiveInstances can be above zero
// while InstancesCreated is back at 0. The next use of the source or sink builds the default
// again.
void VirtualAudioIo::ResetForTesting() {
  std::lock_guard<std::mutex> lock(R().mutex);
  R().source.reset();
  R().sink.reset();
  R().manual = false;
  R().fail_initialize_count = 0;
  R().fail_initialize_status = 0;
  R().fail_start = 0;
  R().fail_render.store(0);
  R().initial_agc = 1;
  R().created = 0;
  R().initialize_calls = 0;
  R().clock = nullptr;
}

}  // namespace platform
