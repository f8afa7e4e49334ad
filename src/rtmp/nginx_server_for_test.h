// Test helper: nginx with its RTMP module as a loopback RTMP server. Each server runs on a
// free loopback port with a private prefix, records everything published to its "live"
// application, and is stopped by its destructor. ffprobe and the FLV reader below read the
// recording. Header-only so it stays out of the library.
#ifndef RTMP_NGINX_SERVER_FOR_TEST_H_
#define RTMP_NGINX_SERVER_FOR_TEST_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace rtmp_test {

namespace fs = std::filesystem;

constexpr char kNginxRtmpModule[] = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
// The stream name tests publish under; its recording is "<stream>.flv".
constexpr char kNginxTestStream[] = "morvo_test";

inline std::string FindProgram(const char* name, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    std::string path = dir + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

inline bool CanConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

// Server-side sockets on 127.0.0.1:`port` from the kernel's table, as (state, inode) pairs.
// States: 0x0A listening, 0x01 established, 0x08 waiting for the owner to close.
inline std::vector<std::pair<int, unsigned long>> LoopbackSockets(int port) {
  std::vector<std::pair<int, unsigned long>> sockets;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long inode = 0;
    if (sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*s %*s %*s %*s %*s %lu", &local_ip,
               &local_port, &remote_ip, &remote_port, &state, &inode) == 6 &&
        static_cast<int>(local_port) == port && local_ip == 0x0100007F) {
      sockets.emplace_back(static_cast<int>(state), inode);
    }
  }
  return sockets;
}

// True when the socket listening on `port` is one of `pid`'s own descriptors: a connect
// alone may reach another test's server that took the port first.
inline bool ListensOn(pid_t pid, int port) {
  for (const auto& [state, inode] : LoopbackSockets(port)) {
    if (state != 0x0A) continue;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code link_ec;
      if (fs::read_symlink(fd.path(), link_ec).string() == wanted) return true;
    }
  }
  return false;
}

class NginxServer {
 public:
  // Whether later starts record what is published (on by default).
  void set_record(bool record) { record_ = record; }
  // Directives added to the "live" application on later starts.
  void set_live_directives(const std::string& directives) { live_directives_ = directives; }

  // Starts a fresh server on a free port, in a new private prefix.
  bool Start(std::string* why) {
    nginx_ = FindProgram("nginx", {"/usr/sbin", "/usr/bin", "/usr/local/sbin"});
    if (nginx_.empty() || access(kNginxRtmpModule, R_OK) != 0) {
      *why = "nginx or its RTMP module is not installed";
      return false;
    }
    if (!prefix_.empty()) fs::remove_all(prefix_);
    char dir[] = "/tmp/morvo_nginx_XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      *why = "no temporary directory";
      return false;
    }
    prefix_ = dir;
    fs::create_directories(prefix_ + "/rec");
    fs::create_directories(prefix_ + "/logs");
    port_ = FreePort();
    return Launch(why);
  }

  // Stops the server and starts it again on the same port and prefix: its publishers lose
  // their connection and may publish again; a new publish replaces the recording.
  bool Restart(std::string* why) {
    Stop();
    return Launch(why);
  }

  // Writes the configuration and runs nginx until it listens on port_.
  bool Launch(std::string* why) {
    std::ofstream(prefix_ + "/logs/error.log", std::ios::trunc).close();
    std::ofstream conf(prefix_ + "/nginx.conf");
    conf << "daemon off;\nmaster_process off;\n"
         << "error_log " << prefix_ << "/logs/error.log info;\n"
         << "pid " << prefix_ << "/logs/nginx.pid;\n"
         << "load_module " << kNginxRtmpModule << ";\n"
         << "events { worker_connections 64; }\n"
         << "rtmp {\n  server {\n    listen 127.0.0.1:" << port_ << ";\n"
         << "    application live {\n      live on;\n"
         << (record_ ? "      record all;\n      record_path " + prefix_ + "/rec;\n" : "")
         << live_directives_
         << "    }\n  }\n}\n";
    conf.close();
    const std::string conf_path = prefix_ + "/nginx.conf";
    const std::string err_path = prefix_ + "/logs/error.log";
    const std::string prefix_arg = prefix_ + "/";
    std::vector<std::string> args = {nginx_, "-p", prefix_arg, "-c", conf_path, "-e", err_path};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // nginx logs to its file. It must not hold the test's output open: a test that dies
    // (a sanitizer's report) leaves it running, and the test runner would wait on the output
    // until its timeout instead of reporting the death.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    const int spawned = posix_spawn(&pid_, nginx_.c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
      *why = "nginx did not start";
      pid_ = -1;
      return false;
    }
    // Wait until it accepts connections itself, or has died. nginx keeps retrying a port
    // that is in use for seconds: give up on it at once so the caller can take another.
    for (int i = 0; i < 1000; ++i) {
      if (ListensOn(pid_, port_) && CanConnect(port_)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "nginx exited: " + ErrorLog();
        return false;
      }
      if (ErrorLog().find("bind()") != std::string::npos) {
        *why = "port taken: " + ErrorLog();
        Stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *why = "nginx did not listen: " + ErrorLog();
    Stop();
    return false;
  }

  // Waits (bounded) until nginx has closed every connection of a client that has gone: then
  // it has read and recorded all the client sent.
  // False when one is still open after 10 s.
  bool WaitForSessionsToEnd() {
    for (int i = 0; i < 1000; ++i) {
      bool open = false;
      for (const auto& [state, inode] : LoopbackSockets(port_)) {
        open = open || state == 0x01 || state == 0x08;
      }
      if (!open) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGQUIT);
      int status = 0;
      for (int i = 0; i < 500 && waitpid(pid_, &status, WNOHANG) != pid_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 499) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
        }
      }
      pid_ = -1;
    }
  }

  ~NginxServer() {
    Stop();
    if (!prefix_.empty()) fs::remove_all(prefix_);
  }

  std::string ErrorLog() const {
    std::ifstream in(prefix_ + "/logs/error.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }  // one process (no master): SIGSTOP stalls the server
  std::string recording() const { return prefix_ + "/rec/" + kNginxTestStream + ".flv"; }

 private:
  std::string nginx_;
  std::string prefix_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool record_ = true;
  std::string live_directives_;
};

inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof(buf), pipe) != nullptr) out += buf;
  pclose(pipe);
  return out;
}

inline size_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// One tag of an FLV file.
struct FlvTag {
  uint8_t type = 0;  // 8 audio, 9 video, 18 data
  uint32_t timestamp = 0;
  std::vector<uint8_t> body;
};

// The tags of the FLV file at `path`; stops at the first incomplete tag.
inline std::vector<FlvTag> ReadFlvTags(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<FlvTag> tags;
  if (f.size() < 13 || f[0] != 'F' || f[1] != 'L' || f[2] != 'V') return tags;
  size_t at = 13;  // header and the first previous-tag size
  while (at + 11 <= f.size()) {
    const size_t size = (size_t{f[at + 1]} << 16) | (size_t{f[at + 2]} << 8) | f[at + 3];
    if (at + 11 + size + 4 > f.size()) break;
    FlvTag tag;
    tag.type = f[at] & 0x1F;
    tag.timestamp = (uint32_t{f[at + 7]} << 24) | (uint32_t{f[at + 4]} << 16) |
                    (uint32_t{f[at + 5]} << 8) | f[at + 6];
    tag.body.assign(f.begin() + at + 11, f.begin() + at + 11 + size);
    tags.push_back(std::move(tag));
    at += 11 + size + 4;
  }
  return tags;
}

// The lines of `text`, without empty ones and trailing commas (ffprobe's csv output).
inline std::vector<std::string> CsvLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    while (!line.empty() && (line.back() == ',' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    at = nl + 1;
  }
  return lines;
}

}  // namespace rtmp_test

#endif  // RTMP_NGINX_SERVER_FOR_TEST_H_
