/*
 * Ties one logger source to one serializer: Init creates both and attaches the serializer as a
 * sink, and Uninit detaches and releases them. The other methods forward to the serializer, and a
 * level change also goes to the source. Outside the span from Init to Uninit the calls do nothing
 * or return empty or no-error values, so settings made before Init do not reach the serializer.
 */
#include "logging/log_adapter_impl.h"

#include <algorithm>

#include "logging/logger_source.h"

namespace LogAdapter {

LogAdapterImpl::LogAdapterImpl() = default;

// Covers an owner that never called Uninit; after an explicit call the members are already
// released.
LogAdapterImpl::~LogAdapterImpl() { Uninit(); }

int LogAdapterImpl::Init(int32_t id, const std::string& directory, const std::string& file_name,
                         int32_t level, uint64_t part_size_kb) {
  // Set before the serializer is built, because the serializer receives the clamped value.
  level_ = std::clamp<int32_t>(level, 0, tarvel::kLogLevelOff);
  serializer_ =
      std::make_shared<LogAdapterSerializer>(id, directory, file_name, level_, part_size_kb);
  const int32_t source_level = (level >= 1 && level <= tarvel::kLogLevelOff) ? level : 0;
  source_ = tarvel::LoggerSourceFactory::GetInstance().Create(id, source_level);
  if (!serializer_ || !source_) return kAdapterFailed;
  // Attached last, so the source has no sink until both objects exist. On the failure return
  // above, whatever was created stays until Uninit.
  source_->AddSink(serializer_);
  return kAdapterOk;
}

void LogAdapterImpl::SetRotationCallback(Logger::RotationCallback* callback) {
  if (serializer_) serializer_->SetRotationCallback(callback);
}

void LogAdapterImpl::SetLevel(int32_t level) {
  level_ = std::clamp<int32_t>(level, 0, tarvel::kLogLevelOff);
  if (source_) source_->SetLevel(level_);
  if (serializer_) serializer_->SetLevel(level_);
}

// Also false before Init and after Uninit, when there is no serializer to ask.
bool LogAdapterImpl::IsOk() { return serializer_ && serializer_->GetErrorCode() == kLogErrNone; }

void LogAdapterImpl::SetNote(const std::string& note) {
  if (serializer_) serializer_->SetNote(note);
}

std::string LogAdapterImpl::GetNote() { return serializer_ ? serializer_->GetNote() : ""; }

std::string LogAdapterImpl::GetCachePath() {
  return serializer_ ? serializer_->GetCachePath() : "";
}

std::string LogAdapterImpl::GetFileName() { return serializer_ ? serializer_->GetFileName() : ""; }

std::string LogAdapterImpl::GetName() { return serializer_ ? serializer_->GetName() : ""; }

std::string LogAdapterImpl::GetDirectory() {
  return serializer_ ? serializer_->GetDirectory() : "";
}

void LogAdapterImpl::SetValue(int32_t value) {
  if (serializer_) serializer_->SetValue(value);
}

void LogAdapterImpl::TakeLastError(int32_t* code, std::string* text) {
  if (serializer_) {
    serializer_->TakeLastError(code, text);
    return;
  }
  // Without a serializer the answer is "no error" with an empty text; either pointer may be null
  // on this path.
  if (code) *code = kLogErrNone;
  if (text) text->clear();
}

int32_t LogAdapterImpl::ChangeDirectory(const std::string& path) {
  // The no-error code also comes back when there is no serializer and no directory was changed.
  return serializer_ ? serializer_->ChangeDirectory(path) : kLogErrNone;
}

int LogAdapterImpl::Uninit() {
  // Detach first: once RemoveSink returns, no logging thread is inside the serializer.
  if (source_ && serializer_) source_->RemoveSink(serializer_);
  // Takes the address of the member, and runs before this object gives up its own reference to the
  // serializer.
  tarvel::LoggerSourceFactory::GetInstance().Destroy(&source_);
  serializer_.reset();
  return 0;
}

}  // namespace LogAdapter
