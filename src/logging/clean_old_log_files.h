// Deletes old log files from one directory. Only names of the log-file form are considered:
// prefix + "YYYY-MM-DD-HH-MM-SS" + optional three digits of milliseconds + optional "_N"
// part number + ".log", dated in local time. Any other file is left alone, since the log
// directory may be one the host also uses.
#ifndef LOGGING_CLEAN_OLD_LOG_FILES_H_
#define LOGGING_CLEAN_OLD_LOG_FILES_H_

#include <cstdint>
#include <string>

// Deletes the log files in `directory` made `days` days or more ago; files whose name ends
// with a non-empty `suffix` are kept. Returns the number of files deleted.
int CleanOldLogFiles(const std::string& directory, int days, const std::string& prefix,
                     const std::string& suffix);
// The same against a given time (seconds since the epoch).
int CleanOldLogFilesAt(const std::string& directory, int days, const std::string& prefix,
                       const std::string& suffix, int64_t now_seconds);

// Creation time of a log file from its name, in seconds since the epoch (the milliseconds
// are dropped). False when the name is not of the log-file form.
bool ParseLogFileTime(const std::string& name, const std::string& prefix, int64_t* seconds);

#endif  // LOGGING_CLEAN_OLD_LOG_FILES_H_
