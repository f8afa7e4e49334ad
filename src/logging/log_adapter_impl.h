// One file-logging chain: a log fan-out registered with the stream logger under the chain's
// id, feeding a serializer that writes the lines into dated files under the log directory.
// The owner's calls may come from any thread while other threads log.
#ifndef LOGGING_LOG_ADAPTER_IMPL_H_
#define LOGGING_LOG_ADAPTER_IMPL_H_

#include <cstdint>
#include <memory>
#include <string>

#include "logging/log_adapter_serializer.h"

namespace tarvel {
class LoggerSourceInterface;
}

namespace LogAdapter {

// Result codes of LogAdapterImpl::Init.
constexpr int kAdapterOk = 0;
constexpr int kAdapterFailed = 1;

class LogAdapterImpl {
 public:
  LogAdapterImpl();
  virtual ~LogAdapterImpl();

  LogAdapterImpl(const LogAdapterImpl&) = delete;
  LogAdapterImpl& operator=(const LogAdapterImpl&) = delete;

  // Creates the serializer (type = id) and the fan-out and ties them together; the file is
  // opened on the first line. kAdapterOk, or kAdapterFailed when either is missing.
  virtual int Init(int32_t id, const std::string& directory, const std::string& file_name,
                   int32_t level, uint64_t part_size_kb);
  virtual void SetRotationCallback(Logger::RotationCallback* callback);
  // File log level 0-7 (clamped); 7 turns file lines off.
  virtual void SetLevel(int32_t level);
  virtual bool IsOk();
  virtual void SetNote(const std::string& note);
  virtual std::string GetNote();
  virtual std::string GetCachePath();
  virtual std::string GetFileName();
  virtual std::string GetName();
  virtual std::string GetDirectory();
  virtual void SetValue(int32_t value);
  virtual void TakeLastError(int32_t* code, std::string* text);
  virtual int32_t ChangeDirectory(const std::string& path);
  virtual int Uninit();

  int32_t level() const { return level_; }

 private:
  int32_t level_ = 3;
  std::shared_ptr<LogAdapterSerializer> serializer_;
  std::shared_ptr<tarvel::LoggerSourceInterface> source_;
};

}  // namespace LogAdapter

#endif  // LOGGING_LOG_ADAPTER_IMPL_H_
