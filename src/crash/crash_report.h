// The crash report file: a plain-text report of one crash, built at the start after the crash
// from its raw record, with a header of process and SDK facts, the exception, the crash stack,
// the threads, the loaded images and two brace blocks of statistics and user info.
#ifndef CRASH_CRASH_REPORT_H_
#define CRASH_CRASH_REPORT_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crash/crash_desc_info.h"
#include "crash/crash_info.h"

namespace avbase {
namespace crash {

class CrashDumpInfoProvider;
struct RawCrashRecord;

using KeyValueList = std::vector<std::pair<std::string, std::string>>;

std::string FormatKeyValueBlock(const KeyValueList& pairs);
std::string FormatDictionary(const std::map<std::string, std::string>& map, bool quoted);
KeyValueList MakeExceptionInfo(int32_t type, int64_t code, int64_t subcode);
// The exception type a fatal signal stands for in the report.
int32_t ExceptionTypeForSignal(int signal);

// Writes the report of `record` to `path` (owner-only). Null when nothing was written.
std::shared_ptr<CrashStackInfo> WriteCrashReport(
    const RawCrashRecord& record, const std::vector<LinuxCrashInfo::ImagePtr>& images,
    const LinuxCrashInfo::ThreadPtr& crash_thread, CrashDumpInfoProvider* provider,
    const std::string& path);

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_CRASH_REPORT_H_
