// Test helper: runs the example host as a process in a temporary folder that holds its cache and
// its standard output and error, and writes the little-endian fields of the files it is given.
// Header-only; MORVO_PUSH_BINARY names the program.
#ifndef TOOLS_MORVO_PUSH_TOOL_RUN_FOR_TEST_H_
#define TOOLS_MORVO_PUSH_TOOL_RUN_FOR_TEST_H_

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace morvo_push_test {

inline void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}
inline void Put32(std::string* out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xffff));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TempDir {
 public:
  // A folder that cannot be made ends the test program: falling back to a shared one would have
  // the destructor remove everything in it.
  TempDir() {
    char pattern[] = "/tmp/morvo_push_testXXXXXX";
    if (!mkdtemp(pattern)) {
      std::fprintf(stderr, "TempDir: mkdtemp: %s\n", std::strerror(errno));
      std::abort();
    }
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Starts the program with `args`, its output into files in `dir`, its cache there too.
inline pid_t StartTool(const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> env = {"MORVO_CACHE_DIR=" + dir.path()};
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "MORVO_CACHE_DIR=", 16) != 0) env.push_back(*e);
  }
  std::vector<std::string> argv_text = {MORVO_PUSH_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  for (std::string& e : env) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = dir.path() + "/out";
  const std::string err = dir.path() + "/err";
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// Waits for the program to end; its exit status (-1 when a signal ended it) and output.
inline ToolRun FinishTool(const TempDir& dir, pid_t pid) {
  ToolRun run;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  run.out = ReadAll(dir.path() + "/out");
  run.err = ReadAll(dir.path() + "/err");
  return run;
}

// Runs the program with `args`; its cache goes into `dir`.
inline ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& args) {
  return FinishTool(dir, StartTool(dir, args));
}

}  // namespace morvo_push_test

#endif  // TOOLS_MORVO_PUSH_TOOL_RUN_FOR_TEST_H_
