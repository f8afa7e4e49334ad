/*
 * Turns RTP audio packets that arrive at uneven times into steady 10 ms blocks of PCM. Insertion
 * splits, rescales and parses each packet into the packet buffer and feeds the arrival statistics.
 * Each output call picks one operation, takes the packets it needs, decodes them into a shared
 * scratch buffer, and lets normal, merge, expand, time-stretch, comfort-noise or tone code write
 * the algorithm buffer. That result is appended to the sync buffer, from which the block is read.
 * The public entry points that touch this state take one lock, while the private helpers rely on
 * their caller holding it. Timestamps inside are in the internal scale and are converted back on
 * the way out.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_jb_impl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "qos_client/zamo/rtcore/common_types/common_types.h"
#include "qos_client/zamo/rtcore/common_types/wrap_around.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/accelerate.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_multi_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/audio_packet_tracking.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/background_noise.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/buffer_level_filter.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/comfort_noise_decoder.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decision_logic.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_manager.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_peak_detector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/dtmf_tone_generator.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/expand.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/merge.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/nack_tracker.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/normal.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet_buffer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/post_decode_vad.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/preemptive_expand.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/red_payload_splitter.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/timestamp_scaler.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_delay_statistics.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/receive_statistics.h"

namespace rtcore_qos {

namespace {

// Counted per channel: the decoded buffer is enlarged to this times the channel count, so stereo
// needs 11520 samples.
constexpr size_t kDecodedBufferSamples = 5760;  // 120 ms at 48 kHz
// A sample count at 8 kHz that is multiplied by fs_mult_, so at 48 kHz the sync buffer holds 8640
// * 6 = 51840 samples per channel.
constexpr size_t kSyncBufferMs8k = 8640;        // 1.08 s per 8 kHz
// After this long without an output call, insertion lowers the packet buffer limit to
// kNoPullPacketLimit until audio is pulled again.
constexpr int64_t kNoPullTimeoutMs = 2000;
constexpr size_t kNoPullPacketLimit = 50;
// Counted in comfort-noise blocks of 10 ms, so the levels are gathered over 2.5 s of comfort noise
// between two reports.
constexpr int kCngEnergyReportBlocks = 250;

const auto& Switches() { return QivGlobalConfig::qos_config; }

// The rest of the class derives its sizes from fs / 8000 in whole numbers, so a rate such as 44100
// would give a multiplier of 5 and blocks that are not 10 ms long. Rates must pass this test
// before they reach SetSampleRateAndChannels.
bool ValidSampleRate(int hz) { return hz == 8000 || hz == 16000 || hz == 32000 || hz == 48000; }

// Returns the peak magnitude, or 0 for an empty range. The absolute value is taken as an int, so
// -32768 becomes 32768 and is then capped to 32767 to stay in the 16-bit range.
uint32_t MaxAbs(const int16_t* samples, size_t n) {
  uint32_t max = 0;
  for (size_t i = 0; i < n; ++i) max = std::max<uint32_t>(max, std::abs(samples[i]));
  return std::min<uint32_t>(max, 32767);
}

// Multiplies the first n samples of each channel by a Q14 ramp falling from 16384 - step.
void FadeOut(int16_t* samples, size_t channels, size_t n) {
  // An empty range would divide by zero in the step below.
  if (n == 0) return;
  // The division truncates, so the ramp may end just above silence: 16 samples give a step of 1024
  // and a last gain of 0, while 160 samples give a step of 102 and a last gain of 16384 - 16320 =
  // 64.
  const uint32_t step = 16384 / n;
  for (size_t i = 0; i < n; ++i) {
    // One gain per time step, shared by all channels, keeps the balance between channels unchanged
    // during the fade.
    const int32_t gain = static_cast<int32_t>(16384 - (i + 1) * step);
    for (size_t ch = 0; ch < channels; ++ch) {
      int16_t& s = samples[i * channels + ch];
      // Adding 8192, half of 16384, rounds to the nearest value before the shift. The product is
      // at most 32768 * 16384, which fits in 32 bits.
      s = static_cast<int16_t>((s * gain + 8192) >> 14);
    }
  }
}

// The blank goes only before "true", so a field printed with it reads "= true" or "=false". Log
// readers that match on the text depend on this form.
const char* BoolText(bool value, bool leading_blank) {
  if (value) return leading_blank ? " true" : "true";
  return "false";
}

}  // namespace

// The text is for the log. max_delay_ms and stream_settings are not part of it, so their values
// have to be looked up elsewhere.
std::string AudioJb::Config::ToString() const {
  std::stringstream ss;
  ss << "sample_rate_hz=" << sample_rate_hz << ", channel_count=" << channel_count
     << ", enable_post_decode_vad=" << BoolText(enable_post_decode_vad, false)
     << ", max_packets_in_buffer=" << max_packets_in_buffer
     << ", background_noise_mode=" << background_noise_mode
     << ", playout_mode=" << static_cast<int>(playout_mode)
     << ", enable_fast_accelerate=" << BoolText(enable_fast_accelerate, true)
     << ", enable_muted_state=" << BoolText(enable_muted_state, true);
  return ss.str();
}

// The caller owns the returned object. The temporary Dependencies gives up its parts to the new
// object, which keeps them for its lifetime.
AudioJb* AudioJb::Create(const Config& config,
                         const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory) {
  return new AudioJbImpl(config, AudioJbImpl::Dependencies(config, decoder_factory));
}

// Several parts are built from pointers or references to others: the tick timer, the decoder
// database and the peak detector must exist first. C++ initialises members in their declaration
// order, not in the order of this list, so that order in the class has to agree when a member is
// added or moved.
AudioJbImpl::Dependencies::Dependencies(
    const AudioJb::Config& config, const rtc::scoped_refptr<AudioDecoderFactory>& decoder_factory)
    : tick_timer(std::make_unique<TickTimer>()),
      buffer_level_filter(std::make_unique<BufferLevelFilter>()),
      decoder_database(std::make_unique<DecoderDatabase>(decoder_factory)),
      delay_peak_detector(std::make_unique<DelayPeakDetector>(tick_timer.get())),
      delay_manager(std::make_unique<DelayManager>(config.max_packets_in_buffer,
                                                   delay_peak_detector.get(), tick_timer.get())),
      dtmf_buffer(std::make_unique<DtmfBuffer>(config.sample_rate_hz)),
      dtmf_tone_generator(std::make_unique<DtmfToneGenerator>()),
      packet_buffer(std::make_unique<PacketBuffer>(config.max_packets_in_buffer, tick_timer.get())),
      red_payload_splitter(std::make_unique<RedPayloadSplitter>()),
      timestamp_scaler(std::make_unique<TimestampScaler>(*decoder_database)),
      accelerate_factory(std::make_unique<AccelerateFactory>()),
      expand_factory(std::make_unique<ExpandFactory>()),
      preemptive_expand_factory(std::make_unique<PreemptiveExpandFactory>()) {}

AudioJbImpl::Dependencies::~Dependencies() = default;

// Only the smart pointers move, not the objects behind them, so the raw pointers that the parts
// hold to each other stay valid.
AudioJbImpl::AudioJbImpl(const AudioJb::Config& config, Dependencies&& deps)
    : tick_timer_(std::move(deps.tick_timer)),
      buffer_level_filter_(std::move(deps.buffer_level_filter)),
      decoder_database_(std::move(deps.decoder_database)),
      delay_peak_detector_(std::move(deps.delay_peak_detector)),
      delay_manager_(std::move(deps.delay_manager)),
      dtmf_buffer_(std::move(deps.dtmf_buffer)),
      dtmf_tone_generator_(std::move(deps.dtmf_tone_generator)),
      packet_buffer_(std::move(deps.packet_buffer)),
      red_payload_splitter_(std::move(deps.red_payload_splitter)),
      timestamp_scaler_(std::move(deps.timestamp_scaler)),
      vad_(std::make_unique<PostDecodeVad>()),
      expand_factory_(std::move(deps.expand_factory)),
      accelerate_factory_(std::move(deps.accelerate_factory)),
      preemptive_expand_factory_(std::move(deps.preemptive_expand_factory)),
      decoded_buffer_(kDecodedBufferSamples),
      background_noise_mode_(config.background_noise_mode),
      playout_mode_(config.playout_mode),
      enable_fast_accelerate_(config.enable_fast_accelerate),
      enable_muted_state_(config.enable_muted_state),
      last_vad_activity_(AudioFrame::kVadPassive),
      clock_(rtcore::Clock::SystemClock()),
      stream_settings_(config.stream_settings) {
  random_vector_.Reset();
  ZAMO_LOG(kLogInfo) << "AudioJb config: " << config.ToString();
  int fs = config.sample_rate_hz;
  // An unsupported rate does not make construction fail; a request for 44100 Hz runs at 8000 Hz
  // until a packet brings a supported rate.
  if (!ValidSampleRate(fs)) {
    ZAMO_LOG(kLogError) << "Sample rate " << fs << " Hz not supported. "
                        << "Changing to 8000 Hz.";
    fs = 8000;
  }
  delay_manager_->SetMaximumDelay(config.max_delay_ms);
  // This value holds until the first output call, since GetAudio sets the streaming mode again for
  // each block from stream_settings_.
  delay_manager_->SetStreamingMode(playout_mode_ == AudioJbPlayoutMode::Streaming);
  fs_hz_ = fs;
  fs_mult_ = fs / 8000;
  last_output_sample_rate_hz_ = fs;
  // One output block is 10 ms: 80 samples at 8 kHz, 160 at 16 kHz and 480 at 48 kHz, per channel.
  output_size_samples_ = static_cast<size_t>(80 * fs_mult_);
  // 30 ms is a starting guess for the length of one packet. DecodeList replaces it with the
  // measured length once a packet has been decoded.
  decoder_frame_length_ = static_cast<size_t>(240 * fs_mult_);
  // Builds the objects that depend on rate and channels, including the decision logic, so nothing
  // that processes audio can run before this call. A channel count below 1 is raised to 1 because
  // later code divides by it.
  SetSampleRateAndChannels(fs, static_cast<size_t>(std::max(config.channel_count, 1)));
  if (config.enable_post_decode_vad) vad_->Enable();
}

AudioJbImpl::~AudioJbImpl() = default;

int AudioJbImpl::fs_hz() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  return fs_hz_;
}

// ---------------------------------------------------------------------------------------------
// Small operations.

void AudioJbImpl::NoteEmptyPacket(const RTPHeader&) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // The header is not looked at: the call itself tells the delay manager that one sequence number
  // went by without audio.
  delay_manager_->SkipSequenceNumber();
}

void AudioJbImpl::SetCodecs(const std::map<int, SdpAudioFormat>& codecs) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // Packets wait in the buffer with frames made by the decoder of their payload type. For the
  // types that the database returns, those packets are thrown away so that they are not played
  // under a different mapping.
  for (int pt : decoder_database_->SetCodecs(codecs)) {
    packet_buffer_->DiscardPacketsWithPayloadType(static_cast<uint8_t>(pt));
  }
}

// Success is 0 here, while the overload that takes an SdpAudioFormat returns true on success, so
// the two results must not be tested in the same way.
int AudioJbImpl::RegisterPayloadType(int codec_type, const std::string& codec_name,
                                     uint8_t rtp_payload_type) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // The cast to int makes the log show a number; a uint8_t would be streamed as a character.
  ZAMO_LOG(kLogVerbose) << "RegisterPayloadType " << static_cast<int>(rtp_payload_type) << " "
                        << codec_type;
  return decoder_database_->RegisterPayload(rtp_payload_type, codec_type, codec_name) == 0 ? 0 : -1;
}

int AudioJbImpl::RegisterExternalDecoder(AudioDecoder* decoder, int codec_type,
                                         const std::string& codec_name, uint8_t rtp_payload_type) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  ZAMO_LOG(kLogVerbose) << "RegisterExternalDecoder " << static_cast<int>(rtp_payload_type) << " "
                        << codec_type;
  // Refused before the database is touched, so an existing registration for this payload type
  // stays as it was.
  if (!decoder) {
    ZAMO_LOG(kLogError) << "Cannot register external decoder with NULL pointer";
    return -1;
  }
  return decoder_database_->InsertExternal(rtp_payload_type, codec_type, codec_name, decoder) == 0
             ? 0
             : -1;
}

bool AudioJbImpl::RegisterPayloadType(int rtp_payload_type, const SdpAudioFormat& audio_format) {
  ZAMO_LOG(kLogVerbose) << "AudioJbImpl::RegisterPayloadType: payload type " << rtp_payload_type
                        << ", codec " << audio_format.ToString();
  // The log line above uses only the arguments, so the lock is needed just for the database.
  rtc::ScopedCriticalSection lock(&crit_sect_);
  return decoder_database_->RegisterPayload(rtp_payload_type, audio_format) == 0;
}

int AudioJbImpl::RemovePayloadType(uint8_t rtp_payload_type) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  const int ret = decoder_database_->Remove(rtp_payload_type);
  // A payload type that is not registered counts as removed, which makes repeated calls harmless
  // to the caller. Any other failure returns before the buffered packets are dropped.
  if (ret != DecoderDatabase::kOK && ret != DecoderDatabase::kDecoderNotFound) return -1;
  packet_buffer_->DiscardPacketsWithPayloadType(rtp_payload_type);
  return 0;
}

void AudioJbImpl::RemoveAllPayloadTypes() {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  decoder_database_->RemoveAll();
}

bool AudioJbImpl::SetMinimumDelay(int delay_ms) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // Accepts 0 to 9999 ms. A value in this range can still be refused by the delay manager, whose
  // answer is passed on.
  if (delay_ms < 0 || delay_ms >= 10000) return false;
  return delay_manager_->SetMinimumDelay(delay_ms);
}

bool AudioJbImpl::SetDelayHint(int) { return true; }

bool AudioJbImpl::SetMaximumDelay(int delay_ms) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // The same limits as for the minimum delay: 9999 is passed on to the delay manager, while -1 and
  // 10000 are refused here.
  if (delay_ms < 0 || delay_ms >= 10000) return false;
  return delay_manager_->SetMaximumDelay(delay_ms);
}

int AudioJbImpl::RequiredDelayMs() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  return delay_manager_->RequiredDelayMs();
}

int AudioJbImpl::TargetDelayMs() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // The target level is a number of packets in Q8. With 320-sample packets at 16 kHz and a level
  // of 512, which is two packets, this is (320 * 512) >> 8 = 640 samples, and 640 / 16 = 40 ms.
  return static_cast<int>((decoder_frame_length_ * delay_manager_->TargetLevel()) >> 8) /
         (fs_hz_ / 1000);
}

// Counts samples per channel that are still to be played: those in undecoded packets, with the
// last known frame length to help, plus those already decoded in the sync buffer. It takes no
// lock, so the caller must hold crit_sect_.
size_t AudioJbImpl::BufferedSamples() const {
  return packet_buffer_->NumSamplesInBuffer(decoder_frame_length_) + sync_buffer_->FutureLength();
}

int AudioJbImpl::CurrentDelayMs() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // Avoids a division by zero in the conversion to milliseconds.
  if (fs_hz_ == 0) return 0;
  return static_cast<int>(BufferedSamples()) / (fs_hz_ / 1000);
}

int AudioJbImpl::FilteredCurrentDelayMs() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // The filtered level is also packets in Q8, so 768 with 320-sample packets gives 960 samples.
  // With 40 decoded samples waiting and a rate of 16 kHz the result is 1000 / 16 = 62 ms, rounded
  // down.
  const int packets_ms =
      (buffer_level_filter_->FilteredLevel() * static_cast<int>(decoder_frame_length_)) >> 8;
  return (packets_ms + static_cast<int>(sync_buffer_->FutureLength())) / (fs_hz_ / 1000);
}

void AudioJbImpl::SetPlayoutMode(AudioJbPlayoutMode mode) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // Setting the same mode again must not rebuild the decision logic, which would throw away its
  // running state.
  if (mode == playout_mode_) return;
  playout_mode_ = mode;
  // The mode is handed over when the decision logic is created, so a new mode needs a new object.
  // It starts with fresh state, including the packet length it has learned.
  CreateDecisionLogic();
}

AudioJbPlayoutMode AudioJbImpl::GetPlayoutMode() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  return playout_mode_;
}

int AudioJbImpl::GetNetworkStatistics(NetworkStatistics* stats) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  if (!stats) return -1;  // nothing to fill
  stats->ssrc = ssrc_;
  // nack_ is null while NACK is off, so the lag is given as 0 instead of being asked for.
  stats_.FillNetworkStatistics(fs_hz_, BufferedSamples(), decoder_frame_length_,
                               nack_enabled_ ? nack_->TargetArqLag() : 0, *delay_manager_,
                               decision_logic_->packet_length_samples(), stats);
  ZAMO_LOG(kLogVerbose) << "#audiojb ser " << static_cast<float>(stats->speech_expand_rate)
                        << " target_ms " << stats->preferred_buffer_size_ms << " current_real_ms  "
                        << stats->current_buffer_size_ms;
  return 0;
}

void AudioJbImpl::ReadRtcpStatistics(RtcpStatistics* stats) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // Passing false closes the reporting interval: the next fraction lost is counted from here.
  // PeekRtcpStatistics passes true and leaves the interval running.
  if (stats) rtcp_.GetStatistics(false, stats);
}

void AudioJbImpl::PeekRtcpStatistics(RtcpStatistics* stats) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  if (stats) rtcp_.GetStatistics(true, stats);
}

void AudioJbImpl::EnableVad() {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  vad_->Enable();
}

void AudioJbImpl::DisableVad() {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  vad_->Disable();
}

std::optional<uint32_t> AudioJbImpl::GetPlayoutTimestamp() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // There is no timestamp to report before the first packet of a stream, nor while comfort noise
  // plays, when the blocks do not correspond to received audio.
  if (first_packet_ || last_mode_ == ModeComfortNoise ||
      last_mode_ == ModeCodecInternalComfortNoise) {
    return std::nullopt;
  }
  // playout_timestamp_ is kept in the internal scale; callers expect the clock of the RTP packets.
  return timestamp_scaler_->ToExternal(playout_timestamp_);
}

int AudioJbImpl::LastOutputSampleRateHz() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // This is the rate of the last block handed out. It can differ from fs_hz_ after an inserted
  // packet has changed the rate and before the next output call.
  return last_output_sample_rate_hz_;
}

std::optional<CodecInst> AudioJbImpl::GetDecoderCodecInst(int payload_type) const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  const DecoderDatabase::DecoderInfo* info =
      decoder_database_->GetDecoderInfo(static_cast<uint8_t>(payload_type));
  if (!info) return std::nullopt;
  CodecInst inst;
  inst.pltype = static_cast<uint8_t>(payload_type);
  std::strncpy(inst.plname, info->get_name().c_str(), sizeof(inst.plname) - 1);
  // RED is reported at 8000 Hz whatever rate it was registered with.
  inst.plfreq = info->IsRed() ? 8000 : info->SampleRateHz();
  inst.pacsize = 0;
  const AudioDecoder* decoder = info->GetDecoder();
  // Entries without a decoder object, for which no channel count can be asked, are reported as
  // mono.
  inst.channels = decoder ? decoder->Channels() : 1;
  inst.rate = 0;
  return inst;
}

std::optional<SdpAudioFormat> AudioJbImpl::GetDecoderFormat(int payload_type) const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  const DecoderDatabase::DecoderInfo* info =
      decoder_database_->GetDecoderInfo(static_cast<uint8_t>(payload_type));
  if (!info) return std::nullopt;
  return info->GetFormat();
}

void AudioJbImpl::FlushBuffers() {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  ZAMO_LOG(kLogVerbose) << "FlushBuffers";
  packet_buffer_->Flush();
  sync_buffer_->Flush();
  // Expansion and merging overlap with a short stretch of future audio, and the flush leaves none.
  // Moving the read position back by the overlap length provides it again.
  sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());
  // Makes the next packet count as the start of a stream, so InsertPacketInternal resets the
  // timestamps and the receive statistics even if the SSRC is unchanged.
  first_packet_ = true;
}

void AudioJbImpl::GetPacketBufferCounts(int* current_num_packets, int* max_num_packets) const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  packet_buffer_->GetCounts(current_num_packets, max_num_packets);
}

void AudioJbImpl::EnableNack(size_t max_nack_list_size) {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // A repeated call keeps the tracker and what it knows about missing packets; only the list size
  // changes.
  if (!nack_enabled_) {
    nack_ = NackTracker::Create(2);
    nack_enabled_ = true;
    // A new tracker does not know the current rate yet. Later rate changes reach it when a new
    // stream is inserted.
    nack_->UpdateSampleRate(fs_hz_);
  }
  nack_->SetMaxListSize(max_nack_list_size);
}

void AudioJbImpl::DisableNack() {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  nack_.reset();
  // The flag must change together with the pointer, because every use of nack_ in the insertion
  // and extraction code is guarded by the flag alone.
  nack_enabled_ = false;
}

std::vector<uint16_t> AudioJbImpl::GetNackList(int64_t round_trip_time_ms) const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  if (!nack_enabled_) return {};
  return nack_->CollectNackList(round_trip_time_ms);
}

std::vector<uint32_t> AudioJbImpl::GetLastDecodedTimestamps() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // Holds the internal timestamps of the packets decoded during the last output call. The list is
  // empty when that block came from audio decoded earlier or from concealment.
  return last_decoded_timestamps_;
}

int AudioJbImpl::SyncBufferSizeMs() const {
  rtc::ScopedCriticalSection lock(&crit_sect_);
  return static_cast<int>(sync_buffer_->FutureLength()) / (fs_hz_ / 1000);
}

void AudioJbImpl::SetNewSeqNumAndTimestamp(uint16_t sequence_number, uint32_t timestamp) {
  ZAMO_LOG(kLogVerbose) << "audiojb newsn:" << sequence_number << " newTS:" << timestamp;
  // Keeps the newest pair seen, using a comparison that allows for timestamp wrap-around. Older or
  // equal timestamps are ignored, and the first pair is taken as it is. ShouldSkipDelayUpdate
  // compares inserted packets with this pair.
  if (newest_valid_ && !IsNewerTimestamp(timestamp, newest_timestamp_)) return;
  ZAMO_LOG(kLogVerbose) << "audiojb change new[" << sequence_number << ":" << timestamp << "]"
                        << " old[" << newest_sequence_number_ << ":" << newest_timestamp_ << "]";
  newest_sequence_number_ = sequence_number;
  newest_timestamp_ = timestamp;
  newest_valid_ = true;
}

int AudioJbImpl::TakeMaxArrivalGapMs() {
  return delay_manager_ ? delay_manager_->TakeMaxArrivalGapMs() : 0;
}

void AudioJbImpl::CreateExpandAndMerge(int fs_hz, size_t channels) {
  // The background noise and the sync buffer must already exist. Merge keeps a pointer to this
  // expand object, so the two are replaced together.
  expand_ = expand_factory_->Create(background_noise_.get(), sync_buffer_.get(), &random_vector_,
                                    &stats_, fs_hz, channels);
  merge_ = std::make_unique<Merge>(fs_hz, channels, expand_.get(), sync_buffer_.get());
}

void AudioJbImpl::CreateDecisionLogic() {
  // fs_hz_ and output_size_samples_ have to be set before this call because they are passed by
  // value into the new object.
  decision_logic_ = DecisionLogic::Create(
      fs_hz_, output_size_samples_, playout_mode_, decoder_database_.get(), *packet_buffer_,
      delay_manager_.get(), buffer_level_filter_.get(), tick_timer_.get());
}

// Switches the buffer to another rate or channel count by rebuilding everything that depends on
// them. Decoded audio in the sync buffer and the state of concealment are lost, while undecoded
// packets stay. The caller must pass a rate that ValidSampleRate accepts and at least one channel.
void AudioJbImpl::SetSampleRateAndChannels(int fs_hz, size_t channels) {
  ZAMO_LOG(kLogVerbose) << "SetSampleRateAndChannels " << fs_hz << " " << channels;
  fs_hz_ = fs_hz;
  fs_mult_ = fs_hz / 8000;
  output_size_samples_ = static_cast<size_t>(80 * fs_mult_);
  // The measured length belongs to the old rate, so the 30 ms guess applies again until a packet
  // has been decoded.
  decoder_frame_length_ = static_cast<size_t>(240 * fs_mult_);
  last_mode_ = ModeNormal;
  // 16384 is full gain in Q14, one value for each channel.
  mute_factor_array_.assign(channels, 16384);
  if (ComfortNoiseDecoder* cng = decoder_database_->GetActiveCngDecoder()) cng->Reset();
  vad_->Init();
  algorithm_buffer_ = std::make_unique<AudioMultiVector>(channels);
  // The sync buffer and the background noise come before the objects below, which are given
  // pointers or references to them. The old processing objects still refer to the replaced ones
  // until they are rebuilt, so no audio may be processed in between.
  sync_buffer_ = std::make_unique<SyncBuffer>(channels, kSyncBufferMs8k * fs_mult_);
  background_noise_ = std::make_unique<BackgroundNoise>(channels);
  background_noise_->set_mode(background_noise_mode_);
  random_vector_.Reset();
  CreateExpandAndMerge(fs_hz, channels);
  // A short run of zeros becomes the first future audio.
  sync_buffer_->set_next_index(sync_buffer_->next_index() - expand_->overlap_length());
  normal_ =
      std::make_unique<Normal>(fs_hz, decoder_database_.get(), *background_noise_, expand_.get());
  accelerate_ = accelerate_factory_->Create(fs_hz, channels, *background_noise_);
  // Needs the overlap length of the expand object created just above.
  preemptive_expand_ = preemptive_expand_factory_->Create(fs_hz, channels, *background_noise_,
                                                          expand_->overlap_length());
  comfort_noise_ =
      std::make_unique<ComfortNoise>(fs_hz, decoder_database_.get(), sync_buffer_.get());
  // The buffer grows but does not shrink, so going from stereo back to mono keeps 11520 samples.
  // Growing may move the storage, so pointers into it must be fetched again after this method.
  if (decoded_buffer_.size() < kDecodedBufferSamples * channels) {
    decoded_buffer_.assign(kDecodedBufferSamples * channels, 0);
  }
  // Created on the first call, from the constructor, and kept on later rate changes so that only
  // its rate and block size are updated.
  if (!decision_logic_) CreateDecisionLogic();
  decision_logic_->SetSampleRate(fs_hz_, output_size_samples_);
}

// ---------------------------------------------------------------------------------------------
// Insertion.

void RtcpReceiveStats::Init(uint16_t start_sequence_number) {
  *this = RtcpReceiveStats();
  // Replacing the object with a default one clears the counts and the jitter. Highest and first
  // number both start at this packet, so the expected count begins at 1.
  max_seq_no_ = start_sequence_number;
  base_seq_no_ = start_sequence_number;
}

void RtcpReceiveStats::Update(const RTPHeader& header, uint32_t receive_timestamp) {
  // The count before this packet tells whether there is an earlier one to compare with. Late and
  // duplicate packets are counted as received too.
  const uint32_t before = received_packets_++;
  // The signed 16-bit difference decides between newer and late. After 65535 the number 0 has a
  // difference of 1 and counts as newer; being smaller in value it also adds a cycle, which makes
  // the extended number 65536. A late packet leaves the highest number alone.
  if (static_cast<int16_t>(header.sequenceNumber - max_seq_no_) >= 0) {
    if (header.sequenceNumber < max_seq_no_) ++cycles_;
    max_seq_no_ = header.sequenceNumber;
  }
  // Jitter is the change in transit time between two packets, so the first packet can only set the
  // starting point.
  if (before != 0 && before != 0xFFFFFFFFu) {
    // transit_ holds the previous timestamp minus its receive time, so the sum is the change in
    // transit. A packet stamped 1000 and received at 5000 stores -4000; the next, stamped 1320 and
    // received at 5400, gives 5400 - 4000 - 1320 = 80.
    const int32_t d = static_cast<int32_t>(receive_timestamp + static_cast<uint32_t>(transit_) -
                                           header.timestamp);
    // jitter_ is kept in Q4 and moves one sixteenth of the way to each new value. From 0 a change
    // of 80 gives (1280 + 8) >> 4 = 80, reported as 80 >> 4 = 5. The 64-bit absolute value also
    // handles the smallest 32-bit number.
    jitter_ += ((std::abs(static_cast<int64_t>(d)) * 16) - jitter_ + 8) >> 4;
  }
  transit_ = static_cast<int32_t>(header.timestamp - receive_timestamp);
}

void RtcpReceiveStats::GetStatistics(bool no_reset, RtcpStatistics* stats) {
  // The wrap count forms the upper 16 bits, so the number keeps growing when the 16-bit sequence
  // number starts over.
  const uint32_t extended = (static_cast<uint32_t>(cycles_) << 16) | max_seq_no_;
  stats->extended_highest_sequence_number = extended;
  // The count includes both ends: from 100 to 109, 10 packets are expected.
  const uint32_t expected = extended - base_seq_no_ + 1;
  // Duplicates can raise the received count above the expected one. The loss is then 0 instead of
  // a huge unsigned number.
  if (received_packets_ == 0 || expected <= received_packets_) {
    stats->cumulative_lost = 0;
  } else {
    // The RTCP field for this value has 24 bits, and the positive range is used in full here.
    stats->cumulative_lost = std::min<uint32_t>(expected - received_packets_, 0xFFFFFF);
  }
  // These two differences cover only the time since the last call that did reset, so the fraction
  // describes recent loss and not that of the whole stream.
  const uint32_t expected_since = expected - expected_prior_;
  const int64_t lost_since = static_cast<int64_t>(expected_since) -
                             static_cast<int64_t>(received_packets_ - received_packets_prior_);
  // A peek must leave the interval open, or the next real report would miss the packets before the
  // peek.
  if (!no_reset) {
    expected_prior_ = expected;
    received_packets_prior_ = received_packets_;
  }
  stats->fraction_lost = 0;
  if (received_packets_ > 0 && expected_since != 0 && lost_since > 0) {
    // The fraction is in 1/256 units: one packet lost of four gives 256 / 4 = 64. If all were lost
    // the result would be 256, which does not fit in 8 bits and is capped at 255.
    stats->fraction_lost =
        static_cast<uint8_t>(std::min<int64_t>((lost_since << 8) / expected_since, 255));
  }
  stats->jitter = static_cast<uint32_t>(jitter_ >> 4);
}

int AudioJbImpl::InsertPacket(const RTPHeader& rtp_header, const uint8_t* payload, size_t length,
                              uint32_t receive_timestamp) {
  RTC_TRACE_EVENT0("rtcore", "AudioJbImpl::InsertPacket");
  rtc::ScopedCriticalSection lock(&crit_sect_);
  // While nobody pulls audio the buffer would otherwise fill up with stale packets.
  const int64_t now_ms = clock_->NowMillis();
  // A value of 0 means that audio has not been pulled yet, so the timeout cannot start before the
  // first output call.
  if (last_get_audio_ms_ != 0 && now_ms - last_get_audio_ms_ > kNoPullTimeoutMs) {
    // saved_packet_limit_ is also the flag for the lowered limit. It is filled once, on the first
    // packet after the timeout; filling it again would store the lowered limit of 50 and lose the
    // real one.
    if (saved_packet_limit_ == 0) {
      int current = 0;
      packet_buffer_->GetCounts(&current, &saved_packet_limit_);
      packet_buffer_->SetPacketLimit(kNoPullPacketLimit);
      ZAMO_LOG(kLogWarning) << "last GetAudio timeout. ssrc:" << ssrc_;
    }
  } else if (saved_packet_limit_ != 0) {
    // The first packet inserted after audio is pulled again puts the old limit back, and clearing
    // the saved value arms the timeout for the next pause.
    packet_buffer_->SetPacketLimit(static_cast<size_t>(saved_packet_limit_));
    saved_packet_limit_ = 0;
    ZAMO_LOG(kLogWarning) << "last GetAudio reovered. ssrc:" << ssrc_;
  }
  if (packet_tracking_) packet_tracking_->OnPacketReceived(rtp_header);
  const RTPHeaderExtension& ext = rtp_header.extension;
  // Levels use 7 bits, so 255 for a missing extension is above each real level and gives way to
  // the first one that arrives.
  const uint16_t level = ext.hasAudioRankingLevel ? (ext.audioRankingLevel & 0x7F) : 255;
  // A negative minimum means that nothing is stored yet. Packets with no level, then 40, then 90
  // leave 255, 40 and 40.
  if (stats_.min_ranking_level < 0 || static_cast<uint16_t>(stats_.min_ranking_level) > level) {
    stats_.min_ranking_level = static_cast<int16_t>(level);
  }
  if (length == 0) payload = nullptr;
  // The detailed error codes stay inside; callers see just 0 or -1.
  return InsertPacketInternal(rtp_header, payload, length, receive_timestamp) == kOk ? 0 : -1;
}

bool AudioJbImpl::ShouldSkipDelayUpdate(const RTPHeader& rtp_header, uint32_t main_timestamp,
                                        uint16_t main_sequence_number) const {
  // Without a pair from SetNewSeqNumAndTimestamp there is nothing to compare with, so the delay
  // statistics are updated as usual.
  if (!Switches().enable_dtx_and_vad.load(std::memory_order_relaxed) || !newest_valid_) {
    return false;
  }
  if (!IsNewerTimestamp(newest_timestamp_, main_timestamp)) return false;
  // The same number with a newer timestamp means a pause. This return also keeps the sequence gap
  // below from being zero, which would divide by zero.
  if (newest_sequence_number_ == main_sequence_number) return true;
  const uint32_t gap = newest_timestamp_ > main_timestamp ? newest_timestamp_ - main_timestamp
                                                          : newest_timestamp_ - main_timestamp - 1;
  // The 16-bit cast handles wrap-around of the numbers. At 16 kHz the limit is 640 per number: a
  // gap of 6400 over 2 numbers gives 3200 and the update is skipped, while 960 over 3 gives 320
  // and it is not.
  const uint32_t seq_gap = static_cast<uint16_t>(newest_sequence_number_ - main_sequence_number);
  // More than 40 ms of timestamp per sequence number: the packets in between were a DTX gap.
  return static_cast<uint32_t>(rtp_header.payload_type_frequency / 25) < gap / seq_gap;
}

// Takes one RTP packet through its stages: stream change, RED splitting, tone events, parsing by
// the decoder, and storage in the packet buffer. At the end it adapts the rate and updates the
// delay statistics. Each failure returns at once, and what earlier stages changed, such as a
// stream reset, stays changed.
int AudioJbImpl::InsertPacketInternal(const RTPHeader& rtp_header, const uint8_t* payload,
                                      size_t length, uint32_t receive_timestamp) {
  if (length == 0 || !payload) {
    ZAMO_LOG(kLogError) << "InsertPacketInternal"
                        << ": "
                        << "payload is empty";
    return kEmptyPayload;
  }
  ZAMO_LOG(kLogVerbose) << "zamo audiojb AudioJBPackets recv pkt.seq=" << rtp_header.sequenceNumber
                        << ", pkt.timestamp=" << rtp_header.timestamp
                        << ", has.buf.size=" << packet_buffer_->NumPacketsInBuffer();
  // A list, because a RED packet becomes several packets that pass through the same stages.
  PacketList packet_list;
  {
    Packet packet;
    packet.timestamp = rtp_header.timestamp;
    packet.sequence_number = rtp_header.sequenceNumber;
    packet.payload_type = rtp_header.payloadType;
    packet.payload.SetData(payload, length);
    packet_list.push_back(std::move(packet));
  }
  // A changed SSRC and a pending first packet are handled alike. Later a flush of the packet
  // buffer also sets this flag.
  bool new_stream = first_packet_ || rtp_header.ssrc != ssrc_;
  // Must come before the first conversion, or the new timestamps would be scaled relative to the
  // old stream.
  if (new_stream) timestamp_scaler_->Reset();
  const bool is_red = decoder_database_->IsRed(rtp_header.payloadType);
  // The timestamps of a RED packet wait until it is split, since each block inside has its own
  // payload type and therefore its own scaling.
  if (!is_red) timestamp_scaler_->ToInternal(&packet_list);
  // The main values describe the first packet of the list and stand for the whole RTP packet in
  // the delay statistics. For RED they are set again after the split.
  uint32_t main_timestamp = packet_list.front().timestamp;
  uint8_t main_payload_type = packet_list.front().payload_type;
  uint16_t main_sequence_number = packet_list.front().sequence_number;

  const int64_t now_ms = clock_->NowMillis();
  // Zero means that the sender gave no time, so no delay can be measured.
  if (rtp_header.origin_time_ms != 0) {
    // Only the low 32 bits of the sender time are used and the result is cut to 32 bits, so the
    // higher bits cancel out. With now_ms at 4294967396 and an origin whose low bits are 80, the
    // difference is cut to 20 ms.
    AudioDelayStatistics::Instance().UpdateDownlinkDelay(
        static_cast<int32_t>(now_ms - static_cast<uint32_t>(rtp_header.origin_time_ms)),
        rtp_header.ssrc);
  }
  if (new_stream) {
    // The loss count starts at this packet, so numbers from the old stream are not taken for a
    // gap. It has to come before the Update call below.
    rtcp_.Init(rtp_header.sequenceNumber);
    packet_buffer_->Flush();
    dtmf_buffer_->Flush();
    ssrc_ = rtp_header.ssrc;
    // Moves the end of the decoded audio to the new time line by the difference of the two start
    // points. Unsigned arithmetic makes this right across wrap-around, and audio already decoded
    // is not discarded here.
    sync_buffer_->IncreaseEndTimestamp(main_timestamp - timestamp_);
    timestamp_ = main_timestamp;
    // The replaced tracking object reports what it still holds when released.
    packet_tracking_ = std::make_shared<AudioPacketTracking>(ssrc_);
  }
  // Counted before the payload is checked, so a packet that later fails to split or parse is still
  // received as far as RTCP is concerned.
  rtcp_.Update(rtp_header, receive_timestamp);
  if (nack_enabled_) {
    if (new_stream) nack_->Reset();
    // Uses the numbers from the RTP header, because those are the ones a retransmission has to ask
    // for.
    nack_->UpdateLastReceivedPacket(rtp_header.sequenceNumber, rtp_header.timestamp);
    delay_manager_->SetTargetArqLag(nack_->TargetArqLag());
  }
  if (is_red) {
    if (!red_payload_splitter_->SplitRed(&packet_list)) return kRedSplitFailed;
    red_payload_splitter_->CheckRedPayloads(&packet_list, *decoder_database_);
  }
  // Checked before any tone event or audio packet is stored, so an unknown type leaves both
  // buffers without this packet's contents.
  if (decoder_database_->CheckPayloadTypes(packet_list) == DecoderDatabase::kDecoderNotFound) {
    return kUnknownPayloadType;
  }
  // After the split the first block speaks for the packet: its timestamp, type and number replace
  // those of the RED wrapper.
  if (is_red && !packet_list.empty()) {
    timestamp_scaler_->ToInternal(&packet_list);
    main_timestamp = packet_list.front().timestamp;
    main_payload_type = packet_list.front().payload_type;
    main_sequence_number = packet_list.front().sequence_number;
  }
  // Tone events are moved to their own buffer and erased here, so the steps below see only audio
  // and comfort noise. An event that cannot be parsed or stored drops the rest of the packet.
  for (auto it = packet_list.begin(); it != packet_list.end();) {
    if (!decoder_database_->IsDtmf(it->payload_type)) {
      ++it;
      continue;
    }
    DtmfEvent event;
    if (DtmfBuffer::ParseEvent(it->timestamp, it->payload.data(), it->payload.size(), &event) !=
        DtmfBuffer::kOk) {
      return kDtmfParseFailed;
    }
    if (dtmf_buffer_->InsertEvent(event) != DtmfBuffer::kOk) return kDtmfInsertFailed;
    it = packet_list.erase(it);
  }
  if (!packet_list.empty() && !decoder_database_->IsComfortNoise(main_payload_type)) {
    // A main payload type without a decoder object (DTMF first in a RED packet) skips this.
    if (AudioDecoder* decoder = decoder_database_->GetDecoder(main_payload_type)) {
      // The decoder has to look at the packet before ParsePayload below, which takes the payload
      // away.
      const Packet& first = packet_list.front();
      decoder->IncomingPacket(first.payload.data(), first.payload.size(), first.sequence_number,
                              first.timestamp, receive_timestamp);
    }
  }
  PacketList parsed_packet_list;
  while (!packet_list.empty()) {
    Packet& packet = packet_list.front();
    const DecoderDatabase::DecoderInfo* info =
        decoder_database_->GetDecoderInfo(packet.payload_type);
    if (!info) {
      ZAMO_LOG(kLogWarning) << "SplitAudio unknown payload type";
      return kUnknownPayloadType;
    }
    if (info->IsComfortNoise()) {
      // Comfort noise has no frame to parse. The splice moves the list node as it is, and
      // ComfortNoise reads its payload at playout.
      parsed_packet_list.splice(parsed_packet_list.end(), packet_list, packet_list.begin());
      continue;
    }
    AudioDecoder* decoder = info->GetDecoder();
    // A type without a decoder object yields no audio, and its packet is dropped without an error.
    if (decoder) {
      std::vector<AudioDecoder::ParseResult> results =
          decoder->ParsePayload(std::move(packet.payload), packet.timestamp, rtp_header.ssrc);
      // One payload may hold several frames. They share the sequence number and differ in
      // timestamp, which is why ExtractPackets also accepts a next packet with the same number.
      for (AudioDecoder::ParseResult& result : results) {
        Packet parsed;
        parsed.timestamp = result.timestamp;
        parsed.sequence_number = packet.sequence_number;
        parsed.payload_type = packet.payload_type;
        // Both sources of redundancy are kept: the codec's own level from parsing and the RED
        // level from splitting.
        parsed.priority = Packet::Priority(result.priority, packet.priority.red_level);
        parsed.frame = std::move(result.frame);
        parsed_packet_list.push_back(std::move(parsed));
      }
    }
    packet_list.pop_front();
  }
  // The count is taken on both sides of the insertion to learn how many buffer entries one RTP
  // packet makes.
  const size_t packets_before = packet_buffer_->NumPacketsInBuffer();
  const int ret =
      packet_buffer_->InsertPacketList(&parsed_packet_list, *decoder_database_,
                                       &current_rtp_payload_type_, &current_cng_rtp_payload_type_);
  // The stored packets no longer continue what was playing. Marking a new codec makes
  // PrepareOperation start again at the timestamp of the next packet.
  if (ret == PacketBuffer::kFlushed) {
    new_codec_ = true;
    new_stream = true;
  } else if (ret != PacketBuffer::kOK) {
    return kOtherFailure;
  }
  if (first_packet_) {
    first_packet_ = false;
    new_codec_ = true;
  }
  const bool should_skip = ShouldSkipDelayUpdate(rtp_header, main_timestamp, main_sequence_number);
  // The rate is taken from the first packet that will be played, so that the buffers fit before
  // the next output call.
  if (new_stream && !packet_buffer_->Empty()) {
    const uint8_t pt = packet_buffer_->PeekNextPacket()->payload_type;
    const DecoderDatabase::DecoderInfo* info = decoder_database_->GetDecoderInfo(pt);
    const AudioDecoder* decoder = info ? info->GetDecoder() : nullptr;
    // Comfort noise and types without a decoder are treated as mono.
    const size_t channels = (info && info->IsComfortNoise()) || !decoder ? 1 : decoder->Channels();
    const int rate = info ? info->SampleRateHz() : fs_hz_;
    // A rate the buffer cannot run at would leave every later division by fs_hz / 1000 wrong.
    if (ValidSampleRate(rate) && (rate != fs_hz_ || channels != algorithm_buffer_->Channels())) {
      SetSampleRateAndChannels(rate, channels);
    }
    if (nack_enabled_) nack_->UpdateSampleRate(fs_hz_);
  }
  const DecoderDatabase::DecoderInfo* main_info =
      decoder_database_->GetDecoderInfo(main_payload_type);
  // Told for each packet, before the state is read, so that speech and pauses can be told apart in
  // the arrival statistics.
  delay_manager_->NoteComfortNoiseOrDtmfDecoded(
      main_info && (main_info->IsComfortNoise() || main_info->IsDtmf()));
  if (delay_manager_->ComfortNoiseOrDtmfState() == 0) {
    const size_t packets_after = packet_buffer_->NumPacketsInBuffer();
    // After a flush the buffer may hold fewer packets than before, and the unsigned difference
    // would then be wrong. Such a packet says nothing about the packet length.
    if (packets_after > packets_before) {
      // Two entries of 320 samples make a packet of 640, which at 16 kHz is passed to the delay
      // manager as 40 ms.
      const size_t packet_length = (packets_after - packets_before) * decoder_frame_length_;
      if (packet_length != decision_logic_->packet_length_samples()) {
        decision_logic_->set_packet_length_samples(packet_length);
        delay_manager_->SetPacketAudioLength(static_cast<int>(packet_length * 1000 / fs_hz_));
      }
    }
    // Leaves out packets older than the audio being decoded, packets that come before a codec
    // change has been played out, and those after a DTX gap. Their arrival says little about
    // network jitter. The signed difference works across timestamp wrap-around.
    if (static_cast<int32_t>(main_timestamp - timestamp_) >= 0 && !new_codec_ && !should_skip) {
      delay_manager_->Update(main_sequence_number, main_timestamp, fs_hz_);
    }
  } else if (delay_manager_->ComfortNoiseOrDtmfState() == -1) {
    // This packet's own arrival gap is left out: the stopwatch restarts, and the state of 0 lets
    // the next packet be measured from here.
    delay_manager_->SetComfortNoiseOrDtmfState(0);
    delay_manager_->RestartArrivalStopwatch();
  }
  LogInsertion(rtp_header, main_sequence_number, should_skip);
  return kOk;
}

void AudioJbImpl::LogInsertion(const RTPHeader& rtp_header, uint16_t main_sequence_number,
                               bool should_skip) const {
  // Values shifted by 8 are Q8 and print as whole numbers. The expand ratio is Q14 and prints as
  // percent: 4096 gives (4096 * 100) >> 14 = 25.
  ZAMO_LOG(kLogVerbose) << "AudioJBPackets IN buf.len=" << packet_buffer_->NumPacketsInBuffer()
                        << ", ssrc=" << ssrc_ << ", new_seq=" << main_sequence_number
                        << ", targetLevel=" << (delay_manager_->TargetLevel() >> 8)
                        << ", baseLevel=" << delay_manager_->BaseTargetLevel()
                        << ", basebuf=" << (buffer_level_filter_->FilteredLevel() >> 8)
                        << ", maxpeakiat=" << delay_peak_detector_->MaxPeakHeight()
                        << ", peakfound=" << delay_manager_->HasDelayPeak()
                        << ", cur_iat=" << delay_manager_->cur_iat()
                        << ", cumu_iat=" << (delay_manager_->cumu_iat() >> 8)
                        << ", max_cumu_iat=" << (delay_manager_->max_cumu_iat() >> 8)
                        << ", last_op=" << static_cast<int>(last_operation_)
                        << ", expdrate=" << ((stats_.ExpandRatioQ14() * 100) >> 14)
                        << ", expandcum=" << decision_logic_->consecutive_expands()
                        << ", should_skip=" << should_skip << ", timestamp=" << rtp_header.timestamp
                        << ", newst_ts_=" << newest_timestamp_
                        << ", newst_sn_=" << newest_sequence_number_
                        << ", payload_type_frequency=" << rtp_header.payload_type_frequency;
}

// ---------------------------------------------------------------------------------------------
// Output.

int AudioJbImpl::GetAudio(AudioFrame* audio_frame, bool* muted) {
  RTC_TRACE_EVENT0("rtcore", "AudioJbImpl::GetAudio");
  rtc::ScopedCriticalSection lock(&crit_sect_);
  if (!audio_frame || !muted) return -1;  // nowhere to write the block
  // Recorded even if the block fails below, since InsertPacket only needs to know that somebody is
  // still pulling.
  last_get_audio_ms_ = clock_->NowMillis();
  // Read for each block, so a change in the shared settings takes effect with the next one.
  // Without settings the mode is off.
  delay_manager_->SetStreamingMode(stream_settings_ && stream_settings_->stream_mode);
  if (GetAudioInternal(audio_frame, muted) != kOk) {
    ZAMO_LOG(kLogWarning) << "GetAudioInternal failed";
    return -1;
  }
  const bool vad_on = vad_->enabled();
  // Labels the block from last_mode_, which GetAudioInternal has just set, so this has to come
  // after it.
  switch (LastOutputType()) {
    case AudioJbOutputType::kNormal:
      audio_frame->speech_type_ = AudioFrame::kNormalSpeech;
      audio_frame->vad_activity_ = AudioFrame::kVadActive;
      break;
    case AudioJbOutputType::kPLC:
      audio_frame->speech_type_ = AudioFrame::kPLC;
      // Concealment has no activity of its own and repeats the decision of the block before it.
      audio_frame->vad_activity_ = last_vad_activity_;
      break;
    case AudioJbOutputType::kCNG:
      audio_frame->speech_type_ = AudioFrame::kCNG;
      audio_frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    case AudioJbOutputType::kPLCCNG:
      audio_frame->speech_type_ = AudioFrame::kPLCCNG;
      audio_frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
    case AudioJbOutputType::kVadPassive:
      audio_frame->speech_type_ = AudioFrame::kNormalSpeech;
      audio_frame->vad_activity_ = AudioFrame::kVadPassive;
      break;
  }
  // With the detector off the labels chosen above mean nothing and are replaced by unknown. Either
  // way the value is kept for a following concealment block.
  if (vad_on) {
    last_vad_activity_ = audio_frame->vad_activity_;
    if (last_vad_activity_ == AudioFrame::kVadActive) ++stats_.active_output_blocks;
  } else {
    audio_frame->vad_activity_ = AudioFrame::kVadUnknown;
    last_vad_activity_ = AudioFrame::kVadUnknown;
  }
  last_output_sample_rate_hz_ = audio_frame->sample_rate_hz_;
  return 0;
}

// The order matters: comfort noise and concealment are recognised by the mode first, and the
// activity detector is asked only about decoded audio.
AudioJbOutputType AudioJbImpl::LastOutputType() const {
  if (last_mode_ == ModeComfortNoise || last_mode_ == ModeCodecInternalComfortNoise) {
    return AudioJbOutputType::kCNG;
  }
  if (last_mode_ == ModeExpand) {
    // Once concealment of the first channel has faded to zero gain, what remains is background
    // noise, so the block is labelled as such.
    return expand_->MuteFactor(0) == 0 ? AudioJbOutputType::kPLCCNG : AudioJbOutputType::kPLC;
  }
  if (vad_->running() && !vad_->active_speech()) return AudioJbOutputType::kVadPassive;
  return AudioJbOutputType::kNormal;
}

int AudioJbImpl::GetAudioInternal(AudioFrame* audio_frame, bool* muted) {
  AudioJbOperation operation = AudioJbOperation::Undefined;
  PacketList packet_list;
  DtmfEvent dtmf_event;
  bool play_dtmf = false;
  *muted = false;
  // Cleared first, so that a block that decodes nothing does not report the packets of the block
  // before.
  last_decoded_timestamps_.clear();
  // One tick is one output block. Waiting times and the length of generated noise are measured in
  // these ticks, so it must run exactly once per call, on the muted path too.
  tick_timer_->Increment();
  stats_.AdvanceTime(output_size_samples_, fs_hz_);

  // When concealment has faded out and no packet is waiting, the block is reported as muted and
  // its samples are not written. One waiting packet is enough to leave this path.
  if (enable_muted_state_ && expand_->Muted() && packet_buffer_->Empty()) {
    // No audio passes through the sync buffer here, so the playout time has to be moved on by
    // hand.
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
    audio_frame->sample_rate_hz_ = fs_hz_;
    audio_frame->samples_per_channel_ = output_size_samples_;
    audio_frame->ssrc_ = ssrc_;
    // playout_timestamp_ is the end of the block, and the frame carries its start, hence the
    // subtraction. Before the first packet there is no RTP time and 0 is given.
    audio_frame->timestamp_ = first_packet_ ? 0
                                            : timestamp_scaler_->ToExternal(playout_timestamp_) -
                                                  static_cast<uint32_t>(output_size_samples_);
    audio_frame->num_channels_ = sync_buffer_->Channels();
    stats_.AddExpandedNoiseSamples(output_size_samples_);
    *muted = true;
    return kOk;
  }

  int result = PrepareOperation(&operation, &packet_list, &dtmf_event, &play_dtmf);
  if (result != 0) {
    last_mode_ = ModeError;
    return result;
  }
  const size_t packets_before = packet_list.size();
  const uint16_t first_seq = packet_list.empty() ? 0 : packet_list.front().sequence_number;
  int decoded_length = 0;
  AudioDecoder::SpeechType speech_type = AudioDecoder::kSpeech;
  // May turn the operation into Expand when decoding fails, and may rebuild the buffers on a codec
  // change. Its error is kept and returned at the end, so that a block is still produced.
  const int decode_code = DecodePackets(&packet_list, &operation, &decoded_length, &speech_type);
  audio_frame->voice_ = voice_activity_ > 0;
  // DecodeList stops at a comfort-noise packet and leaves it in the list, so a packet still there
  // under this operation carries new noise parameters.
  const bool sid_frame_available =
      operation == AudioJbOperation::ComfortNoise && !packet_list.empty();
  vad_->Update(decoded_buffer_.data(), static_cast<size_t>(decoded_length), speech_type,
               sid_frame_available, fs_hz_);
  stats_.max_vad_value = std::max(stats_.max_vad_value, vad_->max_power());
  stats_.active_speech_decodes =
      static_cast<uint8_t>(stats_.active_speech_decodes + (vad_->active_speech() ? 1 : 0));
  // Restarts the measure of generated noise when a new description of it arrives. The size test
  // makes sure that a packet from the codec was used up and the noise was not merely continued.
  if (sid_frame_available ||
      (speech_type == AudioDecoder::kComfortNoise && packet_list.size() < packets_before)) {
    generated_noise_stopwatch_ = tick_timer_->GetNewStopwatch();
  }
  // Must follow DecodePackets, which can replace this buffer together with the rate.
  algorithm_buffer_->Clear();
  // The pointer is fetched only now because a codec change in DecodePackets may have moved the
  // storage.
  int16_t* decoded = decoded_buffer_.data();
  const size_t length = static_cast<size_t>(decoded_length);
  switch (operation) {
    case AudioJbOperation::Normal:
      DoNormal(decoded, length, speech_type, play_dtmf);
      break;
    case AudioJbOperation::Merge:
      // A packet that decoded to nothing (a redundant packet of only its header) gives nothing
      // to merge: the concealment goes on for this block.
      if (length < algorithm_buffer_->Channels()) {
        result = DoExpand(play_dtmf);
      } else {
        DoMerge(decoded, length, speech_type, play_dtmf);
      }
      break;
    case AudioJbOperation::Expand:
      result = DoExpand(play_dtmf);
      break;
    case AudioJbOperation::Accelerate:
    case AudioJbOperation::FastAccelerate:
      // The fast variant needs the configuration as well. Without it the operation still
      // accelerates at the ordinary pace.
      result =
          DoAccelerate(decoded, length, speech_type, play_dtmf,
                       operation == AudioJbOperation::FastAccelerate && enable_fast_accelerate_);
      break;
    case AudioJbOperation::PreemptiveExpand:
      result = DoPreemptiveExpand(decoded, length, speech_type, play_dtmf);
      break;
    case AudioJbOperation::ComfortNoise:
    case AudioJbOperation::ComfortNoiseNoPacket:
      result = DoComfortNoise(&packet_list, play_dtmf);
      break;
    case AudioJbOperation::CodecInternalComfortNoise:
      normal_->Process(decoded, length, last_mode_, mute_factor_array_.data(),
                       algorithm_buffer_.get());
      last_mode_ = ModeCodecInternalComfortNoise;
      expand_->Reset();
      break;
    case AudioJbOperation::Dtmf:
      result = DoDtmf(dtmf_event, &play_dtmf);
      break;
    case AudioJbOperation::AlternativePlc:
      DoAlternativePlc(false);
      break;
    case AudioJbOperation::AlternativePlcIncreaseTimestamp:
      DoAlternativePlc(true);
      break;
    case AudioJbOperation::AudioRepetitionIncreaseTimestamp:
      // Moves the time line past the missing audio and then repeats the last block in the same way
      // as the case below.
      sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(output_size_samples_));
      [[fallthrough]];
    case AudioJbOperation::AudioRepetition:
      algorithm_buffer_->PushBackFrom(*sync_buffer_, sync_buffer_->Size() - output_size_samples_);
      expand_->Reset();
      break;
    case AudioJbOperation::Undefined:
      ZAMO_LOG(kLogError) << "Invalid operation kUndefined.";
      last_mode_ = ModeError;
      return kUndefinedOperation;
  }
  last_operation_ = operation;
  // A negative result ends the call before anything is read into the frame. Positive or zero
  // results still deliver a block.
  if (result < 0) return result;

  // After any other kind of block, the next comfort noise starts afresh instead of continuing an
  // old one.
  if (last_mode_ != ModeComfortNoise) comfort_noise_->Reset();
  const size_t algorithm_len = algorithm_buffer_->Size();
  // After a successful expansion this adds nothing, because DoExpand has already pushed its audio
  // and left the algorithm buffer empty.
  sync_buffer_->PushBack(*algorithm_buffer_);
  size_t num_output_samples_per_channel = output_size_samples_;
  const size_t channels = sync_buffer_->Channels();
  // Limits the read to what the frame can hold. A block cut short here no longer matches the block
  // size and is rejected further down as an underrun.
  if (num_output_samples_per_channel * channels > AudioFrame::kMaxDataSizeSamples) {
    ZAMO_LOG(kLogWarning) << "Output array is too short. " << AudioFrame::kMaxDataSizeSamples
                          << " < " << output_size_samples_ << " * " << channels;
    num_output_samples_per_channel = AudioFrame::kMaxDataSizeSamples / channels;
  }
  sync_buffer_->GetNextAudioInterleaved(num_output_samples_per_channel, audio_frame);
  ZAMO_LOG(kLogVerbose) << "AudioJBPackets OUT packetNum=" << packets_before
                        << ", packet_seq=" << first_seq
                        << ", operation=" << static_cast<int>(operation)
                        << ", decodedLen=" << decoded_length << ", algorithmLen=" << algorithm_len
                        << ", syncBufLen=" << sync_buffer_->FutureLength()
                        << ", filteredBuflevel=" << buffer_level_filter_->FilteredLevel();
  if (operation == AudioJbOperation::ComfortNoise ||
      operation == AudioJbOperation::ComfortNoiseNoPacket ||
      operation == AudioJbOperation::CodecInternalComfortNoise) {
    WatchComfortNoiseEnergy(*audio_frame, decoded_length, algorithm_len);
  }
  stats_.last_mode = static_cast<int16_t>(last_mode_);
  audio_frame->sample_rate_hz_ = fs_hz_;
  if (sync_buffer_->FutureLength() < expand_->overlap_length()) {
    // Keep the look-ahead that the next concealment or merge overlaps with.
    const size_t missing = expand_->overlap_length() - sync_buffer_->FutureLength();
    sync_buffer_->set_next_index(sync_buffer_->next_index() - missing);
  }
  // A block of the wrong length is marked as muted, so its samples are not meant to be played.
  if (audio_frame->samples_per_channel_ != output_size_samples_) {
    ZAMO_LOG(kLogError) << "audio_frame->samples_per_channel_ ("
                        << audio_frame->samples_per_channel_ << ") != output_size_samples_ ("
                        << output_size_samples_ << ")";
    audio_frame->muted_ = true;
    return kSampleUnderrun;
  }
  if (play_dtmf) {
    if (audio_frame->muted_) {
      // The samples of a muted frame do not count, so they are set to silence before the tone is
      // written and the frame stops being muted.
      std::fill(audio_frame->data_, audio_frame->data_ + AudioFrame::kMaxDataSizeSamples, 0);
      audio_frame->muted_ = false;
    }
    result = OverdubDtmf(dtmf_event, channels, audio_frame->data_);
  }
  // The noise estimate learns from these modes and not from concealed or successfully stretched
  // audio, which would teach it sounds made here.
  if (last_mode_ == ModeNormal || last_mode_ == ModeAccelerateFail ||
      last_mode_ == ModePreemptiveExpandFail || last_mode_ == ModeComfortNoise ||
      last_mode_ == ModeCodecInternalComfortNoise) {
    background_noise_->Update(*sync_buffer_, *vad_);
  }
  // Marks where the tone ends in the sync buffer. OverdubDtmf starts after this point so that it
  // does not write the tone twice.
  if (operation == AudioJbOperation::Dtmf) sync_buffer_->set_dtmf_index(sync_buffer_->Size());
  if (last_mode_ == ModeExpand) {
    // Concealment makes audio without moving the end timestamp, so the playout time advances by
    // one block on its own.
    playout_timestamp_ += static_cast<uint32_t>(output_size_samples_);
  } else {
    const uint32_t candidate =
        sync_buffer_->end_timestamp() - static_cast<uint32_t>(sync_buffer_->FutureLength());
    // The time moves only forward. If concealment has brought it to 1480 and the decoded audio
    // ends up at 1320, it stays at 1480 until the audio has caught up.
    if (static_cast<int32_t>(candidate - playout_timestamp_) > 0) playout_timestamp_ = candidate;
  }
  audio_frame->timestamp_ = first_packet_
                                ? 0
                                : timestamp_scaler_->ToExternal(playout_timestamp_) -
                                      static_cast<uint32_t>(audio_frame->samples_per_channel_);
  audio_frame->ssrc_ = ssrc_;
  // Real audio ends the stretch of generated noise. A null stopwatch means that none is being
  // counted.
  if (last_mode_ != ModeExpand && last_mode_ != ModeComfortNoise &&
      last_mode_ != ModeCodecInternalComfortNoise) {
    generated_noise_stopwatch_.reset();
  }
  // A decoding error takes precedence over the result of the operation, although the frame has
  // been filled by then.
  return decode_code != 0 ? decode_code : result;
}

void AudioJbImpl::WatchComfortNoiseEnergy(const AudioFrame& frame, int decoded_length,
                                          size_t algorithm_len) {
  // The energies here are peak magnitudes, not sums of squares, and 0 stands for silence or for
  // nothing decoded.
  const uint32_t decode_energy =
      decoded_length > 0 ? MaxAbs(decoded_buffer_.data(), static_cast<size_t>(decoded_length)) : 0;
  uint32_t algorithm_energy = 0;
  if (algorithm_len != 0) {
    // The scratch buffer is kept between calls and only grows, so a steady stream does not
    // allocate for each block.
    if (cng_scratch_.size() < std::max(kDecodedBufferSamples, algorithm_len)) {
      cng_scratch_.resize(std::max(kDecodedBufferSamples, algorithm_len));
    }
    const size_t channels = algorithm_buffer_->Channels();
    algorithm_buffer_->ReadInterleaved(algorithm_len / channels, cng_scratch_.data());
    algorithm_energy = MaxAbs(cng_scratch_.data(), algorithm_len);
  }
  const size_t play_len = frame.samples_per_channel_ * frame.num_channels_;
  // A muted frame counts as silent whatever its sample array holds.
  const uint32_t play_energy = frame.muted_ ? 0 : MaxAbs(frame.data_, play_len);
  if (decode_energy != 0 || algorithm_energy != 0) ++cng_abnormal_;
  cng_max_decode_energy_ = std::max(cng_max_decode_energy_, decode_energy);
  cng_max_algorithm_energy_ = std::max(cng_max_algorithm_energy_, algorithm_energy);
  cng_max_play_energy_ = std::max(cng_max_play_energy_, play_energy);
  // The maxima go on collecting until the 250th block. They are then cleared, whether or not a
  // line was logged, so each report stands for itself.
  if (++cng_blocks_ % kCngEnergyReportBlocks != 0) return;
  if (cng_abnormal_ != 0) {
    ZAMO_LOG(kLogInfo) << "CNG energy  ssrc: " << ssrc_ << " abnormal_cnt: " << cng_abnormal_
                       << " decode_energy: " << cng_max_decode_energy_
                       << "  decode_len: " << decoded_length
                       << " algorithm_energy: " << cng_max_algorithm_energy_
                       << " algorithm_length: " << algorithm_len
                       << " play_energy: " << cng_max_play_energy_ << " play_len: " << play_len;
  }
  cng_blocks_ = 0;
  cng_abnormal_ = 0;
  cng_max_decode_energy_ = 0;
  cng_max_algorithm_energy_ = 0;
  cng_max_play_energy_ = 0;
}

// Decides how the next block is made and collects the packets for it. It first drops stale
// packets, then asks the decision logic, then corrects the answer by the amount of decoded audio
// left, and last moves the time line to the extracted packet. An empty list on return means that
// the block needs no packet.
int AudioJbImpl::PrepareOperation(AudioJbOperation* operation, PacketList* packet_list,
                                  DtmfEvent* dtmf_event, bool* play_dtmf) {
  *play_dtmf = false;
  *operation = AudioJbOperation::Undefined;
  uint32_t end_timestamp = sync_buffer_->end_timestamp();
  // Five seconds of samples, the range that DiscardOldPackets is given along with the end
  // timestamp.
  const uint32_t horizon = static_cast<uint32_t>(5 * fs_hz_);
  int discards = 0;
  // With a codec change pending, the end timestamp belongs to the old time line and cannot tell
  // which new packets are old.
  if (!new_codec_) discards = packet_buffer_->DiscardOldPackets(end_timestamp, horizon);
  const Packet* packet = packet_buffer_->PeekNextPacket();
  const uint64_t noise_ff = decision_logic_->noise_fast_forward();
  // The timer has already ticked for this block, so one tick is taken off to count only noise
  // already played. Three elapsed ticks at 16 kHz give 2 * 160 = 320 samples, plus any fast
  // forward.
  uint64_t generated =
      generated_noise_stopwatch_
          ? (generated_noise_stopwatch_->ElapsedTicks() - 1) * output_size_samples_ + noise_ff
          : 0;
  // During comfort noise, packets whose time has passed are useless and are thrown away. A packet
  // is kept if it is due now or later: with an end at 1000 and 320 samples generated, 1320 stays
  // and 1200 goes.
  if (decision_logic_->cng_state() == CngState::PacketCngOn || last_mode_ == ModeComfortNoise) {
    while (packet && decoder_database_->IsComfortNoise(packet->payload_type)) {
      if (packet->timestamp > end_timestamp &&
          static_cast<uint64_t>(end_timestamp) + generated <= packet->timestamp) {
        break;
      }
      packet_buffer_->DiscardNextPacket();
      discards += new_codec_ ? 1 : packet_buffer_->DiscardOldPackets(end_timestamp, horizon);
      // The old pointer referred to a packet that has just been discarded, so it must be fetched
      // again.
      packet = packet_buffer_->PeekNextPacket();
    }
  }
  // Decoded samples that can be played without touching the overlap. The end of GetAudioInternal
  // restores the overlap, which keeps this from going below zero.
  const int samples_left =
      static_cast<int>(sync_buffer_->FutureLength() - expand_->overlap_length());
  if (last_mode_ == ModeAccelerateSuccess || last_mode_ == ModeAccelerateLowEnergy ||
      last_mode_ == ModePreemptiveExpandSuccess || last_mode_ == ModePreemptiveExpandLowEnergy) {
    // The sample memory was set at the last stretch. What is still left plus the block just played
    // is taken off, so that the decision logic sees the remainder.
    decision_logic_->AddSampleMemory(-(samples_left + static_cast<int>(output_size_samples_)));
  }
  // Events are looked up at the current playout position, which lies beyond the end timestamp by
  // the amount of generated noise.
  if (dtmf_buffer_->GetEvent(static_cast<uint32_t>(end_timestamp + generated), dtmf_event)) {
    *play_dtmf = true;
  }
  // Computed again, now with the present block included, because the decision is about what
  // follows once this block has been made.
  generated = generated_noise_stopwatch_
                  ? generated_noise_stopwatch_->ElapsedTicks() * output_size_samples_ + noise_ff
                  : 0;
  *operation = decision_logic_->ChooseOperation(*sync_buffer_, *expand_, decoder_frame_length_,
                                                packet, last_mode_, *play_dtmf,
                                                static_cast<size_t>(generated), &reset_decoder_);
  if (*operation == AudioJbOperation::Accelerate && delay_manager_->AllowFastAccelerate()) {
    const int64_t buffer_ms = static_cast<int64_t>(BufferedSamples()) * 1000 / fs_hz_;
    // At 16 kHz, 9600 samples are 600 ms and accelerate normally, while 9616 are 601 ms and switch
    // to the fast variant.
    if (buffer_ms >= 601) {
      ZAMO_LOG(kLogVerbose) << "zamo_status current_buffer_size_ms =" << buffer_ms;
      *operation = AudioJbOperation::FastAccelerate;
    }
  }
  if (*operation != AudioJbOperation::Normal) {
    ZAMO_LOG(kLogVerbose) << "zamo AudioJBPackets get pkt.obj=" << static_cast<const void*>(packet)
                          << ", pkt.seq" << (packet ? packet->sequence_number : 0)
                          << ", pkt.discards=" << discards
                          << ", buffer.remain=" << packet_buffer_->NumPacketsInBuffer()
                          << ", operate=" << static_cast<int>(*operation);
  }
  const int output_size = static_cast<int>(output_size_samples_);
  // Enough decoded audio is waiting for a whole block, so no packet is taken. Merging and
  // time-stretching are exempt because they have to rework that audio. A pending codec change also
  // waits here until the old audio has been played.
  if (samples_left >= output_size && *operation != AudioJbOperation::Merge &&
      *operation != AudioJbOperation::Accelerate &&
      *operation != AudioJbOperation::FastAccelerate &&
      *operation != AudioJbOperation::PreemptiveExpand) {
    *operation = AudioJbOperation::Normal;
    return 0;
  }
  decision_logic_->NoteOperation(*operation);
  stats_.NoteConsecutiveExpands(static_cast<uint16_t>(decision_logic_->consecutive_expands()));

  // Starts a new time line: its origin is the next packet, or the tone event if there is no audio
  // packet.
  if (new_codec_ || *operation == AudioJbOperation::Undefined) {
    if (!packet && *play_dtmf) {
      timestamp_ = dtmf_event->timestamp;
    } else if (!packet) {
      ZAMO_LOG(kLogError) << "Packet missing where it shouldn't.";
      return -1;
    } else {
      timestamp_ = packet->timestamp;
      // A new stream can only begin with noise or with normal decoding. Merging or stretching
      // would need earlier audio of the same stream.
      if (*operation == AudioJbOperation::ComfortNoiseNoPacket &&
          decoder_database_->IsComfortNoise(packet->payload_type)) {
        *operation = AudioJbOperation::ComfortNoise;
      } else if (*operation != AudioJbOperation::ComfortNoise) {
        *operation = AudioJbOperation::Normal;
      }
    }
    // Shifts the sync buffer to the new origin without changing its samples, so the old audio runs
    // into the new.
    sync_buffer_->IncreaseEndTimestamp(timestamp_ - end_timestamp);
    end_timestamp = timestamp_;
    new_codec_ = false;
    // Buffer levels, delay estimates and loss counts were learned from the old stream and would
    // mislead the decisions for the new one.
    decision_logic_->ResetForNewStream();
    buffer_level_filter_->Reset();
    delay_manager_->Reset();
    delay_manager_->SetStreamingMode(playout_mode_ == AudioJbPlayoutMode::Streaming);
    stats_.ResetLossCounters();
    stats_.Reset();
  }

  size_t required_samples = output_size_samples_;
  // 10, 20 and 30 ms in samples: 160, 320 and 480 at 16 kHz. Time-stretching needs 30 ms to work
  // on, and the choices below are about how to reach it.
  const int s10 = 80 * fs_mult_;
  const int s20 = 2 * s10;
  const int s30 = 240 * fs_mult_;
  const int frame_length = static_cast<int>(decoder_frame_length_);
  switch (*operation) {
    case AudioJbOperation::Expand:
      // Concealment works from audio already in the sync buffer and takes no packet.
      timestamp_ = end_timestamp;
      return 0;
    case AudioJbOperation::Merge:
      // Merging may need more than one block of new audio to find a good place to join.
      required_samples = std::max(required_samples, merge_->RequiredFutureSamples());
      break;
    case AudioJbOperation::Accelerate:
    case AudioJbOperation::FastAccelerate:
      // The stretch can use decoded audio alone. The list stays empty, and DoAccelerate borrows
      // its 30 ms from the sync buffer.
      if (samples_left >= s30) {
        decision_logic_->set_sample_memory(samples_left);
        decision_logic_->set_prev_time_scale(true);
        return 0;
      }
      // With long packets and at least one block left, decoding can wait, so this block is played
      // normally.
      if (samples_left >= s10 && frame_length >= s30) {
        *operation = AudioJbOperation::Normal;
        return 0;
      }
      // With short packets there is too little to stretch. Two blocks are decoded and played
      // normally, which leaves more audio for a later attempt: at 16 kHz with 320-sample packets
      // and 100 samples left, 320 are requested.
      if (samples_left < s20 && frame_length < s30) {
        required_samples = 2 * output_size_samples_;
        *operation = AudioJbOperation::Normal;
      }
      break;
    case AudioJbOperation::PreemptiveExpand:
      // The first test has 30 ms at hand. In the second, packets are long and a block is left, and
      // the stretch works with what DoPreemptiveExpand borrows, without decoding more.
      if (samples_left >= s30 || (samples_left >= s10 && frame_length >= s30)) {
        decision_logic_->set_sample_memory(samples_left);
        decision_logic_->set_prev_time_scale(true);
        return 0;
      }
      if (samples_left < s20 && frame_length < s30) required_samples = 2 * output_size_samples_;
      break;
    case AudioJbOperation::ComfortNoiseNoPacket:
    case AudioJbOperation::CodecInternalComfortNoise:
      return 0;
    case AudioJbOperation::Dtmf:
      timestamp_ = end_timestamp;
      if (generated_noise_stopwatch_) {
        const uint32_t g = static_cast<uint32_t>(
            generated_noise_stopwatch_->ElapsedTicks() * output_size_samples_ + noise_ff);
        // A tone that follows generated noise starts later by the length of that noise: 5 ticks at
        // 16 kHz are 800 samples. The mode test applies this once, at the first block of the tone.
        if (g != 0 && last_mode_ != ModeDtmf) {
          sync_buffer_->IncreaseEndTimestamp(g);
          timestamp_ += g;
        }
      }
      return 0;
    default:
      break;
  }

  int extracted = 0;
  // Concealment by the codec and repetition fill in for a missing packet, so the one found in the
  // buffer is left for a later block.
  if (packet && *operation != AudioJbOperation::AlternativePlc &&
      *operation != AudioJbOperation::AlternativePlcIncreaseTimestamp &&
      *operation != AudioJbOperation::AudioRepetition &&
      *operation != AudioJbOperation::AudioRepetitionIncreaseTimestamp) {
    // If packets are missing in front of this one, the end timestamp jumps over them, as the
    // decoded audio belongs at the packet's own time.
    sync_buffer_->IncreaseEndTimestamp(packet->timestamp - end_timestamp);
    // A jump from 1000 to 1320 counts as 320 lost samples, but not during comfort noise, where
    // gaps are normal. SetCngOff below changes this state, so the check has to come first.
    if (decision_logic_->cng_state() == CngState::Off) {
      stats_.AddLostTimestamps(packet->timestamp - end_timestamp);
    }
    if (*operation != AudioJbOperation::ComfortNoise) decision_logic_->SetCngOff();
    extracted = ExtractPackets(required_samples, packet_list);
    if (extracted < 0) return kPacketExtractionFailed;
  }
  if (*operation == AudioJbOperation::Accelerate ||
      *operation == AudioJbOperation::FastAccelerate ||
      *operation == AudioJbOperation::PreemptiveExpand) {
    decision_logic_->set_sample_memory(samples_left + extracted);
    decision_logic_->set_prev_time_scale(true);
    // With 100 samples left and 320 extracted at 16 kHz there are 420, short of the 480 that
    // acceleration needs, so the block is played normally. Preemptive expansion goes on in that
    // case.
    if (*operation != AudioJbOperation::PreemptiveExpand && samples_left + extracted < s30) {
      *operation = AudioJbOperation::Normal;
    }
  }
  timestamp_ = end_timestamp;
  return 0;
}

// Moves consecutive packets to the list until they cover required_samples, and returns the samples
// covered, or -1 if nothing could be taken. It may return less than was asked for when the run of
// packets breaks off.
int AudioJbImpl::ExtractPackets(size_t required_samples, PacketList* packet_list) {
  const Packet* next = packet_buffer_->PeekNextPacket();
  if (!next) {
    ZAMO_LOG(kLogError) << "Packet buffer unexpectedly empty.";
    return -1;
  }
  const uint32_t first_timestamp = next->timestamp;
  size_t extracted_samples = 0;
  bool first = true;
  uint16_t prev_sequence_number = 0;
  uint32_t prev_timestamp = 0;
  uint8_t prev_payload_type = 0;
  uint32_t timestamp = 0;
  bool next_packet_available = false;
  do {
    timestamp = next->timestamp;
    std::optional<Packet> packet = packet_buffer_->GetNextPacket();
    if (!packet) {
      ZAMO_LOG(kLogError) << "Should always be able to extract a packet here";
      return -1;
    }
    // The waiting time is cut to the largest int before the cast, and a packet without a stopwatch
    // counts as not having waited.
    stats_.AddWaitingTime(packet->waiting_time ? static_cast<int>(std::min<uint64_t>(
                                                     packet->waiting_time->ElapsedMs(), INT32_MAX))
                                               : 0);
    if (first) {
      // Only the first packet of the run is reported, since the rest follow it without a gap.
      if (nack_enabled_) nack_->OnPacketDecoded(packet->sequence_number, packet->timestamp);
      prev_sequence_number = packet->sequence_number;
      prev_timestamp = packet->timestamp;
      prev_payload_type = packet->payload_type;
      first = false;
    }
    const bool is_cng = decoder_database_->IsComfortNoise(packet->payload_type);
    size_t duration = 0;
    if (packet->frame) {
      duration = packet->frame->Duration();
      // A codec level above zero marks audio recovered from redundancy inside a later packet.
      if (packet->priority.codec_level > 0) stats_.AddSecondaryDecodedSamples(duration);
    } else if (!is_cng) {
      ZAMO_LOG(kLogWarning) << "Unknown payload type " << static_cast<int>(packet->payload_type);
    }
    // A packet of unknown length is taken to be as long as the last one decoded. This also keeps
    // the loop moving.
    if (duration == 0) duration = decoder_frame_length_;
    // Measured from the start of the first packet: a second packet at 1320 after a first at 1000,
    // with 320 samples, makes 640.
    extracted_samples = (packet->timestamp - first_timestamp) + duration;
    packet_list->push_back(std::move(*packet));
    next = packet_buffer_->PeekNextPacket();
    next_packet_available = false;
    // The list is decoded with the decoder of its first packet, so the run ends at a different
    // payload type. Comfort noise also ends it.
    if (next && prev_payload_type == next->payload_type && !is_cng) {
      const int16_t seq_diff = static_cast<int16_t>(next->sequence_number - prev_sequence_number);
      const uint32_t ts_diff = next->timestamp - prev_timestamp;
      // The next packet must have the following number, or the same number and a timestamp one
      // frame length after the first packet, as when a payload was split into frames.
      next_packet_available = seq_diff == 1 || (seq_diff == 0 && ts_diff == decoder_frame_length_);
      prev_sequence_number = next->sequence_number;
    }
  } while (extracted_samples < required_samples && next_packet_available);
  // Duplicates and redundant copies older than the last packet taken are of no further use and
  // would otherwise come up next.
  if (extracted_samples > 0) packet_buffer_->DiscardAllOldPackets(timestamp);
  return static_cast<int>(extracted_samples);
}

// ---------------------------------------------------------------------------------------------
// Decoding and playout operations.

int AudioJbImpl::DecodePackets(PacketList* packet_list, AudioJbOperation* operation,
                               int* decoded_length, AudioDecoder::SpeechType* speech_type) {
  *speech_type = AudioDecoder::kSpeech;
  // Used when the list has no audio packet, for noise made by the codec and for resetting the
  // decoder.
  AudioDecoder* decoder = decoder_database_->GetActiveDecoder();
  if (!packet_list->empty() &&
      !decoder_database_->IsComfortNoise(packet_list->front().payload_type)) {
    const uint8_t pt = packet_list->front().payload_type;
    decoder = decoder_database_->GetDecoder(pt);
    bool decoder_changed = false;
    if (decoder) decoder_database_->SetActiveDecoder(pt, &decoder_changed);
    const DecoderDatabase::DecoderInfo* info =
        decoder_changed ? decoder_database_->GetDecoderInfo(pt) : nullptr;
    // The packets are dropped and nothing is decoded. GetAudio reports a failure, although the
    // block is still made by the chosen operation.
    if (!decoder || (decoder_changed && !info)) {
      ZAMO_LOG(kLogWarning) << "Unknown payload type " << static_cast<int>(pt);
      packet_list->clear();
      return kNoDecoder;
    }
    if (decoder_changed) {
      const int rate = info->SampleRateHz();
      // The buffer runs only at 8, 16, 32 and 48 kHz; another rate keeps the current one.
      if (ValidSampleRate(rate) &&
          (rate != fs_hz_ || decoder->Channels() != algorithm_buffer_->Channels())) {
        // Rebuilds the sync buffer and so loses its timestamps, which is why they are set again
        // right below.
        SetSampleRateAndChannels(rate, decoder->Channels());
      }
      sync_buffer_->set_end_timestamp(timestamp_);
      playout_timestamp_ = timestamp_;
    }
  }
  // The decision logic asks for this through ChooseOperation. It waits until the decoder for this
  // block is known, so that the reset reaches the right one.
  if (reset_decoder_) {
    if (decoder) decoder->Reset();
    if (ComfortNoiseDecoder* cng = decoder_database_->GetActiveCngDecoder()) cng->Reset();
    reset_decoder_ = false;
  }
  *decoded_length = 0;
  if (decoder && *operation == AudioJbOperation::Merge && decoder->HasDecodePlc()) {
    // Only advances the codec's concealment state; the samples are not used.
    decoder->DecodePlc(1, decoded_buffer_.data(),
                       static_cast<uint16_t>(std::min<size_t>(decoded_buffer_.size() * 2, 65535)),
                       ssrc_);
  }
  int code = *operation == AudioJbOperation::CodecInternalComfortNoise
                 ? DecodeCodecComfortNoise(decoder, decoded_length, speech_type)
                 : DecodeList(packet_list, decoder, decoded_length, speech_type);
  // A negative length is the sign for failure from both decoding helpers. The time line skips one
  // frame, as if it had been lost, and concealment takes the place of the planned operation.
  if (*decoded_length < 0) {
    *decoded_length = 0;
    sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(decoder_frame_length_));
    const int error_code = decoder ? decoder->ErrorCode() : 0;
    if (error_code != 0) {
      ZAMO_LOG(kLogWarning) << "Decoder returned error code: " << error_code;
      code = kDecoderFailedWithCode;
    } else {
      ZAMO_LOG(kLogWarning) << "Decoder error (no error code)";
      code = kDecoderFailed;
    }
    *operation = AudioJbOperation::Expand;
  }
  // Noise made by the codec is timed by the stopwatch instead, so counting it here as well would
  // count it twice. The length is over all channels and is divided to get time.
  if (*speech_type != AudioDecoder::kComfortNoise) {
    sync_buffer_->IncreaseEndTimestamp(
        static_cast<uint32_t>(*decoded_length / static_cast<int>(sync_buffer_->Channels())));
  }
  return code;
}

int AudioJbImpl::DecodeCodecComfortNoise(AudioDecoder* decoder, int* decoded_length,
                                         AudioDecoder::SpeechType* speech_type) {
  if (!decoder) {
    *decoded_length = -1;
    return 0;
  }
  const int buffer_length = static_cast<int>(decoded_buffer_.size());
  // Asks the decoder for noise without any input until a full block is there. The samples go
  // behind one another in the decoded buffer.
  while (*decoded_length < static_cast<int>(output_size_samples_)) {
    int16_t type = AudioDecoder::kSpeech;
    // The remaining room is passed in bytes, two for each sample.
    const int length = decoder->Decode(nullptr, 0, fs_hz_,
                                       static_cast<uint64_t>(buffer_length - *decoded_length) * 2,
                                       ssrc_, decoded_buffer_.data() + *decoded_length, &type);
    *speech_type = AudioDecoder::ConvertSpeechType(type);
    // No progress is treated as a failure; otherwise this loop could run forever.
    if (length < 1) {
      ZAMO_LOG(kLogWarning) << "Failed to decode CNG";
      *decoded_length = -1;
      return 0;
    }
    if (Switches().set_codec_internal_cng_zero.load(std::memory_order_relaxed)) {
      int16_t* out = decoded_buffer_.data() + *decoded_length;
      const size_t channels = std::max<size_t>(decoder->Channels(), 1);
      size_t faded = 0;
      // The first noise after a decoded packet fades over 1 ms, 16 samples per channel at 16 kHz,
      // to avoid a click. The rest and the blocks that follow are set to zero.
      if (cng_fade_) {
        faded = std::min<size_t>(static_cast<size_t>(fs_hz_ / 1000),
                                 static_cast<size_t>(length) / channels);
        FadeOut(out, channels, faded);
      }
      std::fill(out + faded * channels, out + length, 0);
      cng_fade_ = false;
    }
    *decoded_length += length;
    if (*decoded_length > buffer_length) {
      ZAMO_LOG(kLogWarning) << "Decoded too much CNG.";
      return kDecodedTooMuch;
    }
  }
  return 0;
}

int AudioJbImpl::DecodeList(PacketList* packet_list, AudioDecoder* decoder, int* decoded_length,
                            AudioDecoder::SpeechType* speech_type) {
  // At least 1, because counts are divided by it below even if there is no decoder.
  const size_t channels = decoder ? std::max<size_t>(decoder->Channels(), 1) : 1;
  while (!packet_list->empty()) {
    Packet& packet = packet_list->front();
    // The noise packet stays in the list for DoComfortNoise, and its presence tells
    // GetAudioInternal that new parameters have come.
    if (decoder_database_->IsComfortNoise(packet.payload_type)) return 0;
    const int64_t now_ms = clock_->NowMillis();
    if (packet_tracking_) packet_tracking_->OnPacketDecoded(packet.sequence_number, now_ms);
    // Cannot wrap around, because a length beyond the buffer ends the loop below before the next
    // packet is looked at.
    const size_t room = decoded_buffer_.size() - static_cast<size_t>(*decoded_length);
    std::optional<AudioDecoder::DecodeResult> result;
    if (packet.frame) {
      result = packet.frame->Decode(room == 0 ? nullptr : decoded_buffer_.data() + *decoded_length,
                                    room);
    }
    last_decoded_timestamps_.push_back(packet.timestamp);
    // Copied because the reference to the packet ends with pop_front.
    const uint16_t sequence_number = packet.sequence_number;
    const uint32_t timestamp = packet.timestamp;
    packet_list->pop_front();
    // A packet has been played since the last codec noise, so the next such noise fades out again
    // instead of starting at zero.
    cng_fade_ = true;
    // Covers both a packet without a frame and a frame that fails to decode. Audio decoded earlier
    // in this run is given up too, since the caller sets the length to 0.
    if (!result) {
      ZAMO_LOG(kLogWarning) << "Decode error";
      *decoded_length = -1;
      packet_list->clear();
      return 0;
    }
    *speech_type = static_cast<AudioDecoder::SpeechType>(result->speech_type);
    voice_activity_ = result->voice_activity;
    stats_.stutter().Update(now_ms, sequence_number, timestamp, fs_hz_, result->speech_type);
    stats_.voice_activity_sum =
        static_cast<uint8_t>(stats_.voice_activity_sum + result->voice_activity);
    const size_t count = result->num_decoded_samples;
    if (count != 0) {
      // With the switch on, packets with a one-byte payload are treated as silence. The first
      // after normal audio fades over its whole length and the next are zeroed; dtx_fade_
      // remembers which of the two applies.
      if (result->one_byte_payload &&
          Switches().set_codec_dtx_zero.load(std::memory_order_relaxed)) {
        int16_t* out = decoded_buffer_.data() + *decoded_length;
        if (dtx_fade_) {
          if (count >= channels) FadeOut(out, channels, count / channels);
        } else {
          std::fill(out, out + count, 0);
        }
        dtx_fade_ = false;
      } else {
        dtx_fade_ = true;
      }
      *decoded_length += static_cast<int>(count);
      // The measured frame length replaces the starting guess and from then on feeds the delay
      // figures, the extraction of packets and the choice of operation.
      decoder_frame_length_ = count / channels;
    }
    // Checked after each packet, so later packets do not add to a length that is already out of
    // range.
    if (*decoded_length > static_cast<int>(decoded_buffer_.size())) {
      ZAMO_LOG(kLogWarning) << "Decoded too much.";
      packet_list->clear();
      return kDecodedTooMuch;
    }
  }
  return 0;
}

void AudioJbImpl::DoNormal(const int16_t* decoded, size_t decoded_length,
                           AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  normal_->Process(decoded, decoded_length, last_mode_, mute_factor_array_.data(),
                   algorithm_buffer_.get());
  // With nothing decoded the mode keeps its old value, so a block played from leftovers does not
  // hide that the audio before it was stretched or generated.
  if (decoded_length != 0) last_mode_ = ModeNormal;
  if (speech_type == AudioDecoder::kComfortNoise ||
      (decoded_length == 0 && last_mode_ == ModeCodecInternalComfortNoise)) {
    last_mode_ = ModeCodecInternalComfortNoise;
  }
  // Ends a tone that is no longer wanted. The next event then initialises the generator with its
  // own number and volume.
  if (!play_dtmf) dtmf_tone_generator_->Reset();
}

void AudioJbImpl::DoMerge(int16_t* decoded, size_t decoded_length,
                          AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  // Merging joins the concealed audio to the decoded audio and can return more or fewer samples
  // than were decoded.
  const size_t new_length =
      merge_->Process(decoded, decoded_length, mute_factor_array_.data(), algorithm_buffer_.get());
  // Signed, because the correction may be negative. 360 samples out of 320 decoded add 40 to the
  // count of expanded samples, and 300 take 20 off.
  const int64_t correction = static_cast<int64_t>(new_length) -
                             static_cast<int64_t>(decoded_length / algorithm_buffer_->Channels());
  if (expand_->MuteFactor(0) == 0) {
    stats_.CorrectExpandedNoiseSamples(correction);
  } else {
    stats_.CorrectExpandedSpeechSamples(correction);
  }
  last_mode_ =
      speech_type == AudioDecoder::kComfortNoise ? ModeCodecInternalComfortNoise : ModeMerge;
  // Must come after the mute factor has been read above, because the factor belongs to the
  // concealment that has just ended.
  expand_->Reset();
  if (!play_dtmf) dtmf_tone_generator_->Reset();
}

int AudioJbImpl::DoExpand(bool play_dtmf) {
  // Expansion may give less than a block at a time, so it repeats until one block can be played
  // and the overlap still remains.
  while (sync_buffer_->FutureLength() - expand_->overlap_length() < output_size_samples_) {
    algorithm_buffer_->Clear();
    const int r = expand_->Process(algorithm_buffer_.get());
    const size_t n = algorithm_buffer_->Size();
    if (expand_->MuteFactor(0) == 0) {
      stats_.AddExpandedNoiseSamples(n);
    } else {
      stats_.AddExpandedSpeechSamples(n);
    }
    last_mode_ = ModeExpand;
    if (r < 0) return r;
    // Pushed here and not by the caller, because each round of expansion continues from the audio
    // in the sync buffer.
    sync_buffer_->PushBack(*algorithm_buffer_);
    algorithm_buffer_->Clear();
  }
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  // Concealment may be covering a lost comfort-noise packet.
  if (!generated_noise_stopwatch_) generated_noise_stopwatch_ = tick_timer_->GetNewStopwatch();
  return 0;
}

// Puts audio from the end of the sync buffer in front of the decoded samples until there are
// required samples per channel. Returns how many were borrowed, 0 if there was enough. The caller
// has to write that part back after processing.
size_t AudioJbImpl::BorrowFromSyncBuffer(int16_t* decoded, size_t* decoded_length,
                                         size_t required) {
  const size_t channels = algorithm_buffer_->Channels();
  const size_t per_channel = *decoded_length / channels;
  if (per_channel >= required) return 0;
  const size_t borrowed = required - per_channel;
  // With 480 needed and 320 decoded in mono, the decoded samples move up by 160 and the last 160
  // of the sync buffer fill the gap. Source and target overlap, so memmove is required.
  std::memmove(decoded + borrowed * channels, decoded, *decoded_length * sizeof(int16_t));
  sync_buffer_->ReadInterleavedTail(borrowed, decoded);
  *decoded_length = required * channels;
  return borrowed;
}

int AudioJbImpl::DoAccelerate(int16_t* decoded, size_t decoded_length,
                              AudioDecoder::SpeechType speech_type, bool play_dtmf,
                              bool fast_accelerate) {
  // Time-stretching works on 30 ms, 480 samples at 16 kHz.
  const size_t required = static_cast<size_t>(240 * fs_mult_);
  const size_t borrowed = BorrowFromSyncBuffer(decoded, &decoded_length, required);
  size_t removed = 0;
  const auto r = accelerate_->Process(decoded, decoded_length, fast_accelerate,
                                      algorithm_buffer_.get(), &removed);
  stats_.AddAcceleratedSamples(removed);
  switch (r) {
    case TimeStretch::kSuccess:
      last_mode_ = ModeAccelerateSuccess;
      break;
    case TimeStretch::kSuccessLowEnergy:
      last_mode_ = ModeAccelerateLowEnergy;
      break;
    case TimeStretch::kNoStretch:
      last_mode_ = ModeAccelerateFail;
      break;
    case TimeStretch::kError:
      last_mode_ = ModeAccelerateFail;
      // Returns before the borrowed part is written back, so the sync buffer stays as it was.
      return kAccelerateFailed;
  }
  if (borrowed > 0) {
    const size_t length = algorithm_buffer_->Size();
    const size_t position = sync_buffer_->Size() - borrowed;
    // The borrowed samples are still in the sync buffer, so their processed form has to replace
    // them there. With 160 borrowed and 400 returned, the first 160 overwrite the old ones and the
    // other 240 are appended later.
    if (borrowed <= length) {
      sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed, position);
      algorithm_buffer_->PopFront(borrowed);
    } else {
      // The shortened audio is shorter than what was borrowed: zeros make up the rest.
      sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, length, position);
      sync_buffer_->PushFrontZeros(borrowed - length);
      algorithm_buffer_->PopFront(length);
    }
  }
  // Overrides the stretch result, so that the block is labelled and timed as noise from the codec.
  if (speech_type == AudioDecoder::kComfortNoise) last_mode_ = ModeCodecInternalComfortNoise;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  expand_->Reset();
  return 0;
}

int AudioJbImpl::DoPreemptiveExpand(int16_t* decoded, size_t decoded_length,
                                    AudioDecoder::SpeechType speech_type, bool play_dtmf) {
  const size_t required = static_cast<size_t>(240 * fs_mult_);
  const size_t per_channel = decoded_length / algorithm_buffer_->Channels();
  // The part of the borrowed audio that has already been played and must therefore stay unchanged.
  // With 160 wanted and 100 still in the future, 60 have been heard.
  size_t old_borrowed = 0;
  if (per_channel < required) {
    const size_t wanted = required - per_channel;
    // Read before BorrowFromSyncBuffer, whose count does not tell played samples from unplayed
    // ones.
    const size_t future = sync_buffer_->FutureLength();
    old_borrowed = future < wanted ? wanted - future : 0;
  }
  const size_t borrowed = BorrowFromSyncBuffer(decoded, &decoded_length, required);
  size_t added = 0;
  const auto r = preemptive_expand_->Process(decoded, decoded_length, old_borrowed,
                                             algorithm_buffer_.get(), &added);
  stats_.AddPreemptiveSamples(added);
  switch (r) {
    case TimeStretch::kSuccess:
      last_mode_ = ModePreemptiveExpandSuccess;
      break;
    case TimeStretch::kSuccessLowEnergy:
      last_mode_ = ModePreemptiveExpandLowEnergy;
      break;
    case TimeStretch::kNoStretch:
      last_mode_ = ModePreemptiveExpandFail;
      break;
    case TimeStretch::kError:
      last_mode_ = ModePreemptiveExpandFail;
      return kPreemptiveExpandFailed;
  }
  if (borrowed > 0) {
    // The borrowed part goes back to its old place and only the rest is left for the caller to
    // append.
    sync_buffer_->ReplaceAtIndex(*algorithm_buffer_, borrowed, sync_buffer_->Size() - borrowed);
    algorithm_buffer_->PopFront(borrowed);
  }
  if (speech_type == AudioDecoder::kComfortNoise) last_mode_ = ModeCodecInternalComfortNoise;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  expand_->Reset();
  return 0;
}

int AudioJbImpl::DoComfortNoise(PacketList* packet_list, bool play_dtmf) {
  // A packet brings new noise parameters; with an empty list the noise goes on with the old ones.
  if (!packet_list->empty()) {
    const Packet& packet = packet_list->front();
    if (!decoder_database_->IsComfortNoise(packet.payload_type)) {
      ZAMO_LOG(kLogError) << "Trying to decode non-CNG payload as CNG.";
      return kOtherFailure;
    }
    comfort_noise_->UpdateParameters(packet);
  }
  // Makes exactly one block. The end timestamp does not move, as the length of the noise is
  // measured by the stopwatch.
  const int r = comfort_noise_->Generate(output_size_samples_, algorithm_buffer_.get());
  expand_->Reset();
  // Set before the result is checked, so a failed block also counts as comfort noise when the next
  // operation is chosen.
  last_mode_ = ModeComfortNoise;
  if (!play_dtmf) dtmf_tone_generator_->Reset();
  if (r == ComfortNoise::kUnknownPayloadType) return kUnknownPayloadType;
  if (r == ComfortNoise::kInternalError) {
    ZAMO_LOG(kLogWarning) << "Comfort noise generator returned error code: " << r;
    return kComfortNoiseFailed;
  }
  return 0;
}

int AudioJbImpl::DoDtmf(const DtmfEvent& dtmf_event, bool* play_dtmf) {
  int r = 0;
  // A running tone is continued from block to block. Initialising it again would restart the
  // waveform and could be heard.
  if (!dtmf_tone_generator_->initialized()) {
    r = dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
  }
  if (r == 0) r = dtmf_tone_generator_->Generate(output_size_samples_, algorithm_buffer_.get());
  if (r < 0) {
    algorithm_buffer_->SetZeros(output_size_samples_);
    return r;
  }
  // The tone takes the place of audio, so the time line moves on by one block with it.
  sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(output_size_samples_));
  expand_->Reset();
  last_mode_ = ModeDtmf;
  *play_dtmf = false;  // the tone is already in the algorithm buffer
  return 0;
}

int AudioJbImpl::OverdubDtmf(const DtmfEvent& dtmf_event, size_t num_channels, int16_t* output) {
  size_t out_index = 0;
  size_t length = output_size_samples_;
  // Samples before dtmf_index already contain the tone. With an index 80 samples ahead and a block
  // of 160, writing starts at 80 and covers the last 80.
  if (sync_buffer_->dtmf_index() > sync_buffer_->next_index()) {
    out_index = std::min(sync_buffer_->dtmf_index() - sync_buffer_->next_index(), length);
    length = output_size_samples_ - out_index;
  }
  // The tone is made in a buffer of its own, so a failure leaves the output untouched.
  AudioMultiVector tone(num_channels);
  int r = 0;
  if (!dtmf_tone_generator_->initialized()) {
    r = dtmf_tone_generator_->Init(fs_hz_, dtmf_event.event_no, dtmf_event.volume);
  }
  if (r == 0) r = dtmf_tone_generator_->Generate(length, &tone);
  // The tone replaces the samples in the output from this position on; it is not added to them.
  if (r == 0) tone.ReadInterleaved(length, &output[out_index * num_channels]);
  return r < 0 ? r : 0;
}

void AudioJbImpl::DoAlternativePlc(bool increase_timestamp) {
  AudioDecoder* decoder = decoder_database_->GetActiveDecoder();
  size_t length = 0;
  // Concealment by the codec is preferred. When it has none, one block of zeros is used and
  // counted in the statistics.
  if (decoder && decoder->HasDecodePlc()) {
    int16_t concealed[kDecodedBufferSamples];
    // The size is given in bytes. If the decoder returns nothing, the length stays 0 and neither
    // audio nor time is added.
    const int n = decoder->DecodePlc(1, concealed, sizeof(concealed), ssrc_);
    if (n > 0) {
      length = static_cast<size_t>(n);
      algorithm_buffer_->PushBackInterleaved(concealed, length);
    }
  } else {
    length = output_size_samples_;
    algorithm_buffer_->SetZeros(length);
    stats_.AddZeroSamples(length);
  }
  // Moves the time line past the missing packet when the operation asks for it. Without this the
  // packet would still be expected at the same place.
  if (increase_timestamp) sync_buffer_->IncreaseEndTimestamp(static_cast<uint32_t>(length));
  expand_->Reset();
}

}  // namespace rtcore_qos
