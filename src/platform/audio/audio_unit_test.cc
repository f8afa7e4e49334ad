#include "platform/audio/audio_unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/audio/audio_io.h"
#include "platform/audio/audio_session.h"
#include "platform/audio/wav_format.h"
#include "platform/system/application_state.h"
#include "platform/system/platform_log.h"
#include "testing/scoped_process_state.h"

namespace platform {
namespace {

AudioStreamBasicDescription Format(double rate, uint32_t channels) {
  return {rate,
          kAudioFormatLinearPCM,
          kLinearPcmFormatFlagIsSignedInteger | kLinearPcmFormatFlagIsPacked,
          2 * channels,
          1,
          2 * channels,
          channels,
          16,
          0};
}

struct Callbacks {
  AudioUnit unit = nullptr;
  std::vector<int16_t> recorded;
  std::atomic<int> input_calls{0};
  std::atomic<int> render_calls{0};
  std::vector<double> sample_times;
  std::vector<uint64_t> host_times;  // of the input callbacks
  uint32_t frames = 0;

  static OSStatus OnInput(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts,
                          uint32_t bus, uint32_t frames, AudioBufferList*) {
    auto* self = static_cast<Callbacks*>(ref);
    std::vector<int16_t> block(frames);
    AudioBufferList list{1, {{1, frames * 2, block.data()}}};
    OSStatus status = AudioUnitRender(self->unit, flags, ts, bus, frames, &list);
    if (status == 0) self->recorded.insert(self->recorded.end(), block.begin(), block.end());
    self->host_times.push_back(ts->mHostTime);
    self->frames = frames;
    ++self->input_calls;
    return status;
  }
  static OSStatus OnRender(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp* ts,
                           uint32_t, uint32_t frames, AudioBufferList* data) {
    auto* self = static_cast<Callbacks*>(ref);
    auto* out = static_cast<int16_t*>(data->mBuffers[0].mData);
    for (uint32_t i = 0; i < frames; ++i) out[i] = static_cast<int16_t>(self->render_calls + 1);
    self->sample_times.push_back(ts->mSampleTime);
    ++self->render_calls;
    return 0;
  }
};

class VirtualAudioUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<MemorySink>();
    VirtualAudioIo::SetSink(sink_);
  }
  void TearDown() override {
    if (unit_) AudioComponentInstanceDispose(unit_);
  }

  // A voice-processing unit with input, 48 kHz mono both ways, initialised.
  void MakeUnit() { MakeUnit(&unit_, &cb_); }
  void MakeUnit(AudioUnit* unit, Callbacks* cb) {
    AudioComponentDescription d{kAudioUnitTypeOutput, kAudioUnitSubTypeVoiceProcessingIO,
                                kAudioUnitManufacturerPlatform, 0, 0};
    ASSERT_EQ(0, AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), unit));
    cb->unit = *unit;
    uint32_t one = 1;
    ASSERT_EQ(0, AudioUnitSetProperty(*unit, kAudioOutputUnitPropertyEnableIO, kAudioUnitScopeInput,
                                      1, &one, 4));
    AURenderCallbackStruct render{&Callbacks::OnRender, cb};
    AURenderCallbackStruct input{&Callbacks::OnInput, cb};
    ASSERT_EQ(0, AudioUnitSetProperty(*unit, kAudioUnitPropertySetRenderCallback,
                                      kAudioUnitScopeInput, 0, &render, sizeof(render)));
    ASSERT_EQ(0, AudioUnitSetProperty(*unit, kAudioOutputUnitPropertySetInputCallback,
                                      kAudioUnitScopeInput, 1, &input, sizeof(input)));
    auto f = Format(48000, 1);
    ASSERT_EQ(0, AudioUnitSetProperty(*unit, kAudioUnitPropertyStreamFormat, kAudioUnitScopeOutput,
                                      1, &f, sizeof(f)));
    ASSERT_EQ(0, AudioUnitSetProperty(*unit, kAudioUnitPropertyStreamFormat, kAudioUnitScopeInput,
                                      0, &f, sizeof(f)));
    ASSERT_EQ(0, AudioUnitInitialize(*unit));
  }

  morvo_testing::ScopedProcessStateForTest process_state_;
  AudioUnit unit_ = nullptr;
  Callbacks cb_;
  std::shared_ptr<MemorySink> sink_;
};

TEST_F(VirtualAudioUnitTest, ManualTicksRunInputThenRenderPerIoBuffer) {
  VirtualAudioIo::SetManualTick(true);
  VirtualAudioIo::SetSource(std::make_shared<ToneSource>(1000.0, 0.5));
  MakeUnit();
  constexpr int64_t kStartNs = 5000000000;
  VirtualAudioIo::SetClockForTesting([] { return kStartNs; });
  ASSERT_EQ(0, AudioOutputUnitStart(unit_));
  VirtualAudioIo::Tick(3);
  // Each input buffer's host time is its first sample's: the first was recorded over the
  // period before the start, the next ones follow on, however fast the ticks come.
  ASSERT_EQ(3u, cb_.host_times.size());
  constexpr uint64_t kPeriodNs = 20000000;
  EXPECT_EQ(static_cast<uint64_t>(kStartNs), cb_.host_times[0] + kPeriodNs);
  EXPECT_EQ(kPeriodNs, cb_.host_times[1] - cb_.host_times[0]);
  EXPECT_EQ(kPeriodNs, cb_.host_times[2] - cb_.host_times[1]);
  EXPECT_EQ(3, cb_.input_calls);
  EXPECT_EQ(3, cb_.render_calls);
  EXPECT_EQ(960u, cb_.frames);  // 0.02 s at 48 kHz
  // The first callback's sample time equals its frame count.
  EXPECT_EQ((std::vector<double>{960, 1920, 2880}), cb_.sample_times);
  ASSERT_EQ(3 * 960u, cb_.recorded.size());
  int16_t peak = 0;
  for (int16_t s : cb_.recorded) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
  EXPECT_NEAR(16384, peak, 100);
  const auto played = sink_->Samples();
  ASSERT_EQ(3 * 960u, played.size());
  EXPECT_EQ(1, played[0]);
  EXPECT_EQ(3, played.back());
  ASSERT_EQ(0, AudioOutputUnitStop(unit_));
  VirtualAudioIo::Tick();
  EXPECT_EQ(3, cb_.render_calls);
}

// Ticks that stop for a while are a stall of the recording, not samples recorded late: the
// next buffers are stamped with the time of the tick that brings them, so the unit's host
// times keep to the clock however slowly the ticks come.
TEST_F(VirtualAudioUnitTest, ManualTicksAfterAPauseCarryTheTimeTheyComeAt) {
  VirtualAudioIo::SetManualTick(true);
  MakeUnit();
  std::atomic<int64_t> now_ns{5000000000};
  VirtualAudioIo::SetClockForTesting([&] { return now_ns.load(); });
  ASSERT_EQ(0, AudioOutputUnitStart(unit_));
  constexpr int64_t kPeriodNs = 20000000;
  struct Step {
    int64_t advance_ns;  // clock step before the ticks
    int cycles;
    int64_t first_ns;  // expected host time of the first buffer of the ticks
  };
  const Step steps[] = {
      {0, 1, 5000000000 - kPeriodNs},
      // On time, and a little late: the buffers follow on.
      {kPeriodNs, 1, 5000000000},
      {kPeriodNs + kPeriodNs / 2, 1, 5000000000 + kPeriodNs},
      // Two seconds without a tick: the two buffers end at the tick.
      {2000000000, 2, 7050000000 - 2 * kPeriodNs},
      // A burst faster than the clock still follows on.
      {0, 3, 7050000000},
  };
  size_t at = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(at);
    now_ns += step.advance_ns;
    VirtualAudioIo::Tick(step.cycles);
    ASSERT_EQ(at + step.cycles, cb_.host_times.size());
    for (int i = 0; i < step.cycles; ++i) {
      EXPECT_EQ(static_cast<uint64_t>(step.first_ns + i * kPeriodNs), cb_.host_times[at + i]) << i;
    }
    at += step.cycles;
  }
  ASSERT_EQ(0, AudioOutputUnitStop(unit_));
}

TEST_F(VirtualAudioUnitTest, GrantedIoBufferIsClampedAndFollowsTheRate) {
  struct Case {
    double rate, duration;
    int frames;
  } cases[] = {{48000, 0.02, 960},
               {16000, 0.06, 960},
               {48000, 0.0001, 64},
               {48000, 1.0, 4096},
               {44100, 0.0232, 1023}};
  for (const Case& c : cases) {
    AudioSession* s = AudioSession::Shared();
    s->ResetForTesting();
    s->setPreferredSampleRate(c.rate, nullptr);
    s->setPreferredIOBufferDuration(c.duration, nullptr);
    s->setActive(true, 0, nullptr);
    EXPECT_EQ(c.rate, s->sampleRate());
    EXPECT_EQ(c.frames, s->IoBufferFrames()) << c.rate << " " << c.duration;
  }
}

TEST_F(VirtualAudioUnitTest, StartRefusals) {
  VirtualAudioIo::SetManualTick(true);
  MakeUnit();
  SetApplicationStateForTesting(ApplicationState::kBackground);
  EXPECT_EQ(kAudioSessionErrorCannotStartRecording, AudioOutputUnitStart(unit_));
  SetApplicationStateForTesting(ApplicationState::kActive);
  AudioSession::Shared()->SetMicrophoneHeldByOtherApp(true);
  EXPECT_EQ(kAudioSessionErrorInsufficientPriority, AudioOutputUnitStart(unit_));
  AudioSession::Shared()->SetMicrophoneHeldByOtherApp(false);
  VirtualAudioIo::FailStart(-66);
  EXPECT_EQ(-66, AudioOutputUnitStart(unit_));
  VirtualAudioIo::FailStart(0);
  EXPECT_EQ(0, AudioOutputUnitStart(unit_));
  EXPECT_EQ(1, VirtualAudioIo::StartedUnits());
}

TEST_F(VirtualAudioUnitTest, RefusesFormatsAndPropertiesItDoesNotKnow) {
  AudioComponentDescription d{kAudioUnitTypeOutput, kAudioUnitSubTypeRemoteIO,
                              kAudioUnitManufacturerPlatform, 0, 0};
  ASSERT_EQ(0, AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit_));
  auto f = Format(48000, 3);
  EXPECT_EQ(kAudioUnitErrFormatNotSupported,
            AudioUnitSetProperty(unit_, kAudioUnitPropertyStreamFormat, kAudioUnitScopeInput, 0, &f,
                                 sizeof(f)));
  uint32_t agc = 0, size = 4;
  // The remote I/O unit has no voice-processing switches.
  EXPECT_EQ(kAudioUnitErrInvalidProperty,
            AudioUnitGetProperty(unit_, kAUVoiceIOPropertyVoiceProcessingEnableAGC,
                                 kAudioUnitScopeGlobal, 1, &agc, &size));
  AudioComponentDescription other{kAudioUnitTypeOutput, 0x12345678, kAudioUnitManufacturerPlatform,
                                  0, 0};
  EXPECT_EQ(nullptr, AudioComponentFindNext(nullptr, &other));
}

TEST_F(VirtualAudioUnitTest, InitializeFaultsCountDown) {
  VirtualAudioIo::FailInitialize(2, -1);
  AudioComponentDescription d{kAudioUnitTypeOutput, kAudioUnitSubTypeRemoteIO,
                              kAudioUnitManufacturerPlatform, 0, 0};
  ASSERT_EQ(0, AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &d), &unit_));
  auto f = Format(48000, 1);
  ASSERT_EQ(0, AudioUnitSetProperty(unit_, kAudioUnitPropertyStreamFormat, kAudioUnitScopeInput, 0,
                                    &f, sizeof(f)));
  EXPECT_EQ(-1, AudioUnitInitialize(unit_));
  EXPECT_EQ(-1, AudioUnitInitialize(unit_));
  EXPECT_EQ(0, AudioUnitInitialize(unit_));
  EXPECT_EQ(3, VirtualAudioIo::InitializeCalls());
}

// Real-time smoke test with a wide tolerance: the thread delivers roughly one cycle per 20 ms
// and stop returns only after the callbacks ended.
TEST_F(VirtualAudioUnitTest, IoThreadPacesCyclesAndStopJoinsIt) {
  MakeUnit();
  ASSERT_EQ(0, AudioOutputUnitStart(unit_));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(0, AudioOutputUnitStop(unit_));
  const int calls = cb_.render_calls;
  EXPECT_GE(calls, 3);
  EXPECT_LE(calls, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls, cb_.render_calls);
}

// Two running units (two pushers in one process) share the process's microphone and speaker:
// each reads the tone and writes its playout on its own I/O thread, one at a time.
TEST_F(VirtualAudioUnitTest, TwoRunningUnitsShareTheMicrophoneAndTheSpeaker) {
  VirtualAudioIo::SetSource(std::make_shared<ToneSource>(1000.0, 0.25));
  MakeUnit();
  AudioUnit second = nullptr;
  Callbacks second_cb;
  MakeUnit(&second, &second_cb);
  ASSERT_EQ(0, AudioOutputUnitStart(unit_));
  ASSERT_EQ(0, AudioOutputUnitStart(second));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(0, AudioOutputUnitStop(unit_));
  ASSERT_EQ(0, AudioOutputUnitStop(second));
  AudioComponentInstanceDispose(second);
  EXPECT_GE(cb_.input_calls, 3);
  EXPECT_GE(second_cb.input_calls, 3);
  EXPECT_GE(sink_->WriteCount(), 6u);
}

#if !defined(NDEBUG)
// A render callback that stops its own unit would wait for the cycle it runs in; the check ends
// the process with the reason instead of a hang.
using VirtualAudioUnitDeathTest = VirtualAudioUnitTest;

OSStatus StopOwnUnit(void* ref, AudioUnitRenderActionFlags*, const AudioTimeStamp*, uint32_t,
                     uint32_t, AudioBufferList*) {
  return AudioOutputUnitStop(static_cast<Callbacks*>(ref)->unit);
}

TEST_F(VirtualAudioUnitDeathTest, AStopFromARenderCallbackFires) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check reports through the log hook; the test shows that line on stderr.
  const LogHook previous = SetLogHook([](LogLevel, const char*, int, const char*,
                                         const char* text) { std::fprintf(stderr, "%s\n", text); });
  MakeUnit();
  AURenderCallbackStruct stopping{&StopOwnUnit, &cb_};
  ASSERT_EQ(0, AudioUnitSetProperty(unit_, kAudioUnitPropertySetRenderCallback,
                                    kAudioUnitScopeInput, 0, &stopping, sizeof(stopping)));
  EXPECT_DEATH(
      {
        AudioOutputUnitStart(unit_);
        // Bounded, so a check that does not fire fails the test instead of hanging it.
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "stops and joins its own thread from that thread");
  SetLogHook(previous);
}
#endif

TEST(WavTest, RoundTripsThroughTheFileSinkAndSource) {
  const std::string path = ::testing::TempDir() + "/wav_round_trip.wav";
  {
    WavFileSink sink(path);
    const int16_t block[] = {1, -2, 3, -4, 32767, -32768};
    sink.Write(block, 3, 2, 16000);
  }
  WavFileSource source(path);
  ASSERT_TRUE(source.ok());
  int16_t out[8];
  source.Read(out, 4, 2, 16000);  // loops after three frames
  EXPECT_EQ((std::vector<int16_t>{1, -2, 3, -4, 32767, -32768, 1, -2}),
            std::vector<int16_t>(out, out + 8));
  const uint8_t bad[] = {'R', 'I', 'F', 'F', 0,   0,   0,    0,    'W',  'A',
                         'V', 'E', 'd', 'a', 't', 'a', 0xff, 0xff, 0xff, 0x7f};
  std::vector<int16_t> samples;
  int ch, rate;
  EXPECT_FALSE(ParseWav(bad, sizeof(bad), &samples, &ch, &rate));
}

// A WAV image: `channels` x 16-bit frames (`data` bytes of them, counting up), its sizes as
// given (the data chunk's, and the RIFF size; 0 for the true ones). `subformat` > 0 writes the
// extensible format with that subformat code.
std::vector<uint8_t> WavImage(uint16_t channels, uint32_t rate, size_t data, uint32_t data_size = 0,
                              uint32_t riff_size = 0, uint16_t subformat = 0, uint16_t bits = 16) {
  std::vector<uint8_t> out;
  const auto put = [&out](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto text = [&out](const char* t) { out.insert(out.end(), t, t + 4); };
  const uint32_t fmt_size = subformat ? 40 : 16;
  text("RIFF");
  put(riff_size ? riff_size : static_cast<uint32_t>(4 + 8 + fmt_size + 8 + data), 4);
  text("WAVE");
  text("fmt ");
  put(fmt_size, 4);
  put(subformat ? 0xFFFE : 1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * bits / 8, 4);
  put(channels * bits / 8, 2);
  put(bits, 2);
  if (subformat) {
    put(22, 2);
    put(bits, 2);
    put(0x3F, 4);  // the channel mask of 5.1
    put(subformat, 2);
    const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    out.insert(out.end(), tail, tail + 14);
  }
  text("data");
  put(data_size ? data_size : static_cast<uint32_t>(data), 4);
  for (size_t i = 0; i < data; ++i) out.push_back(static_cast<uint8_t>(i / 2));
  return out;
}

// The microphone plays what the format reader takes, and the whole frames there are: a data
// size past the end (a file cut short, a stream written to a pipe) means "to the end", and the
// extensible format with the PCM subformat is PCM.
TEST(WavTest, TheReaderTakesTheWholeFramesThereAreAndTheExtensibleFormat) {
  const struct {
    const char* name;
    std::vector<uint8_t> image;
    const char* reason;  // null: played
    size_t samples;      // when played
  } cases[] = {
      {"plain", WavImage(2, 48000, 400), nullptr, 200},
      {"pipe sizes", WavImage(1, 44056, 882, 0xFFFFFFFF, 0xFFFFFFFF), nullptr, 441},
      {"cut short", WavImage(2, 48000, 301, 96000), nullptr, 150},
      {"cut in a frame", WavImage(6, 48000, 23), nullptr, 6},
      {"extensible pcm", WavImage(6, 48000, 1200, 0, 0, 1), nullptr, 600},
      {"extensible float", WavImage(6, 48000, 1200, 0, 0, 3, 32),
       "is not 16-bit integer PCM (format 65534, subformat 3, 32 bits)", 0},
      {"less than a frame", WavImage(2, 48000, 3, 96000), "holds no samples", 0},
      {"nine channels", WavImage(9, 48000, 36), "has 9 channels; 1 to 8 are supported", 0},
      {"slow", WavImage(1, 7999, 36),
       "has a sample rate of 7999 Hz; 8000 to 192000 Hz are supported", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WavFormat format;
    EXPECT_EQ(ReadWavFormat(c.image.data(), c.image.size(), &format), c.reason ? c.reason : "");
    std::vector<int16_t> samples;
    int channels = 0;
    int rate = 0;
    ASSERT_EQ(ParseWav(c.image.data(), c.image.size(), &samples, &channels, &rate), !c.reason);
    if (c.reason) continue;
    EXPECT_EQ(samples.size(), c.samples);
    EXPECT_EQ(samples.back(), static_cast<int16_t>(0x101 * ((c.samples - 1) & 0xff)));
  }
}

// A file's channels reach a read of another count as the mix of them all on every channel;
// a file at another rate than the read's, with no converter installed, gives silence.
TEST(WavTest, FilesReachReadsOfOtherChannelCountsMixedAndOtherRatesOnlyConverted) {
  const std::string path = ::testing::TempDir() + "/wav_mix.wav";
  const struct {
    int file_channels;
    std::vector<int16_t> file;  // two frames
    int read_channels;
    int read_rate;
    std::vector<int16_t> expected;  // two frames
  } cases[] = {
      {2, {0, 1000, -300, -100}, 1, 16000, {500, -200}},
      {4, {100, 200, 300, 400, -4, -4, -4, -8}, 2, 16000, {250, 250, -5, -5}},
      {1, {7, -9}, 2, 16000, {7, 7, -9, -9}},
      {2, {1, 2, 3, 4}, 2, 16000, {1, 2, 3, 4}},
      {1, {1000, 1000}, 1, 48000, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.file_channels << " -> " << c.read_channels << " at " << c.read_rate);
    {
      WavFileSink sink(path);
      sink.Write(c.file.data(), 2, c.file_channels, 16000);
    }
    WavFileSource source(path);
    ASSERT_TRUE(source.ok());
    std::vector<int16_t> out(2 * c.read_channels, 1);
    source.Read(out.data(), 2, c.read_channels, c.read_rate);
    EXPECT_EQ(c.expected, out);
  }
}

}  // namespace
}  // namespace platform
