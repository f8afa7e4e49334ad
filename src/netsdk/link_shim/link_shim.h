// Test support: a user-space UDP relay on loopback that stands between a pusher and its peer
// and spoils the link on purpose. The pusher names the shim's port as its server; the shim
// forwards what it sends to the peer and returns the peer's datagrams from the same socket
// (a client transport takes datagrams only from its server). Each direction has its own
// LinkShimPath (loss, rate cap, delay and jitter), seeded, and its settings can change while
// traffic flows.
//
// Loopback only: the shim binds 127.0.0.1 and forwards to a peer on 127.0.0.1 alone. Any
// sender other than the peer is the client; the latest one gets the peer's datagrams (a
// client that reopens its socket keeps the link). Peer datagrams before any client are
// counted as unrouted and dropped.
//
// The relay runs on a thread of its own from Start() until Stop() or the run time given to
// Start() ends, whichever comes first, so it never outlives its test. Every call is safe from
// any thread; Stop() and the destructor may come in any order, any number of times.
#ifndef NETSDK_LINK_SHIM_LINK_SHIM_H_
#define NETSDK_LINK_SHIM_LINK_SHIM_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "netsdk/link_shim/link_shim_path.h"

namespace qivnet {

constexpr int kLinkShimMaxRunMs = 24 * 3600 * 1000;

struct LinkShimConfig {
  std::string peer_host = "127.0.0.1";
  int peer_port = 0;
  int listen_port = 0;  // 0: any free port
  int run_ms = 0;       // the relay stops by itself this long after Start; required
};

class LinkShim {
 public:
  enum class Direction { kToPeer = 0, kToClient = 1 };

  // Each direction draws from its own generator, seeded from `seed`.
  explicit LinkShim(uint32_t seed = 1);
  ~LinkShim();
  LinkShim(const LinkShim&) = delete;
  LinkShim& operator=(const LinkShim&) = delete;

  // Binds and starts relaying. kLinkShimOk, kErrLinkShimNotLoopback, kErrLinkShimBadRunTime,
  // kErrLinkShimSocket, or kErrLinkShimAlreadyStarted (a shim runs once).
  int Start(const LinkShimConfig& config);
  // Stops relaying and joins the thread; datagrams still held are dropped.
  void Stop();
  // True from Start until Stop or the end of the run time.
  bool running() const { return running_; }
  // The bound port, 0 before Start.
  int port() const { return port_; }

  // kLinkShimOk, or ValidateLinkShimSettings's code with the direction left as it was.
  int Set(Direction direction, const LinkShimSettings& settings);
  LinkShimStats Stats(Direction direction) const;
  uint64_t unrouted() const { return unrouted_; }

 private:
  void Run(int64_t stop_us);
  LinkShimPath& path(Direction direction) { return paths_[static_cast<int>(direction)]; }

  mutable std::mutex mu_;  // guards the paths: the relay thread against Set and Stats
  LinkShimPath paths_[2];

  std::mutex lifecycle_mu_;  // Start and Stop, so two stops never join at once
  bool started_ = false;
  std::thread thread_;
  int fd_ = -1;  // the relay thread's while it runs; closed after the join
  uint16_t peer_port_ = 0;
  std::atomic<int> port_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> unrouted_{0};
};

}  // namespace qivnet

#endif  // NETSDK_LINK_SHIM_LINK_SHIM_H_
