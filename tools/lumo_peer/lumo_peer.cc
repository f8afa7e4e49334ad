// lumo_peer: starts a link shim on 127.0.0.1 in front of a peer and prints its statistics
// every second. Without --peer it runs the test peer itself behind the shim, prints the URL
// to push to and, every second, what the peer received; --answer scripts its PUB answer.
//
//   lumo_peer [--peer 127.0.0.1:PORT] [--answer ok|404|403|611|501|silent] [--port N]
//             [--seconds N] [--seed N] [--link-after S] [--lift-after S] [--frames FILE]
//             [LINK...]
//
// LINK sets the pusher-to-peer direction; the same flags with "back-" (--back-delay 20) set
// the way back: --loss PCT, --burst-start PCT, --burst-end PCT, --delay MS, --jitter MS,
// --rate KBPS, --queue MS. Point the pusher at the shim's port. Stops after N seconds (default
// 60) or on SIGINT/SIGTERM. --link-after S leaves the link clean for S seconds (fractions
// too) from the pusher's first datagram and spoils it from then on; --lift-after S (counted the
// same way, after --link-after) then lifts the rate cap and keeps the rest. --frames FILE appends
// every video access unit the test peer pulled: a line "au PULLED_MS DECODED KEY SIZE PICTURE_ID"
// (steady clock ms, 0 or 1, 0 or 1, bytes, the picture id: for H.264 the RTP sequence number of the
// frame's last packet) followed by the Annex B bytes. Exits 0 after a clean stop, 1 when the shim
// or the file cannot start, 2 for bad arguments.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "netsdk/link_shim/link_shim.h"
#include "netsdk/test_peer/test_peer.h"

namespace {

using qivnet::LinkShim;
using qivnet::LinkShimSettings;
using qivnet::LinkShimStats;
using Answer = qivnet::SignalingResponder::Answer;

std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted = true; }

struct Options {
  qivnet::LinkShimConfig config;
  int seconds = 60;
  uint32_t seed = 1;
  LinkShimSettings link[2];  // indexed by LinkShim::Direction
  Answer answer = Answer::kEcho;
  double link_after_s = 0;
  double lift_after_s = 0;  // 0: never
  std::string frames_path;
};

bool ParseAnswer(const std::string& text, Answer* answer) {
  const std::pair<const char*, Answer> answers[] = {
      {"ok", Answer::kEcho},        {"404", Answer::kNotFound},       {"403", Answer::kForbidden},
      {"611", Answer::kOverloaded}, {"501", Answer::kNotImplemented}, {"silent", Answer::kSilent}};
  for (const auto& [name, value] : answers) {
    if (text == name) {
      *answer = value;
      return true;
    }
  }
  return false;
}

// One line of what the peer received so far.
void PrintPeer(qivnet::TestPeer* peer) {
  size_t decoded = 0;
  for (const qivnet::TestPeer::AccessUnit& au : peer->AccessUnits()) decoded += au.decoded;
  printf("peer: video frames %zu decoded %zu, audio frames %zu, decode errors %d/%d",
         peer->AccessUnits().size(), decoded, peer->AudioFrames().size(),
         peer->video_decode_errors(), peer->audio_decode_errors());
  for (const qivnet::TestPeer::Track& track : peer->Tracks()) {
    const qivnet::RtpStreamCounter::Counts c = peer->Counts(track.ssrc);
    printf(" | %s %s rtp %u lost %u nacked %u rtx %u fec %u rebuilt %u red %u %u kbit/s",
           track.msid.c_str(), track.codec.c_str(), c.received, c.lost, c.nacked, c.retransmitted,
           c.fec_packets, c.fec_rebuilt_frames, c.red_recovered,
           c.bitrate_bps.empty() ? 0u : c.bitrate_bps.back() / 1000);
  }
  printf("\n");
}

// Appends the access units pulled since the last call; false when the file cannot be written.
bool WriteAccessUnits(qivnet::TestPeer* peer, FILE* file, size_t* written) {
  const std::vector<qivnet::TestPeer::AccessUnit> units = peer->AccessUnits();
  for (; *written < units.size(); ++*written) {
    const qivnet::TestPeer::AccessUnit& au = units[*written];
    if (fprintf(file, "au %lld %d %d %zu %u\n", static_cast<long long>(au.pulled_ms),
                au.decoded ? 1 : 0, au.key ? 1 : 0, au.data.size(),
                static_cast<unsigned>(au.picture_id)) < 0 ||
        fwrite(au.data.data(), 1, au.data.size(), file) != au.data.size()) {
      return false;
    }
  }
  return fflush(file) == 0;
}

void Usage(FILE* out = stderr) {
  fprintf(out,
          "usage: lumo_peer [--peer 127.0.0.1:PORT] [--answer ok|404|403|611|501|silent]\n"
          "                 [--port N] [--seconds N] [--seed N] [--link-after S]\n"
          "                 [--lift-after S] [--frames FILE]\n"
          "                 [--[back-]loss PCT] [--[back-]burst-start PCT]\n"
          "                 [--[back-]burst-end PCT] [--[back-]delay MS] [--[back-]jitter MS]\n"
          "                 [--[back-]rate KBPS] [--[back-]queue MS]\n");
}

bool ParseNumber(const char* text, double min, double max, double* out) {
  char* end = nullptr;
  const double value = strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= min && value <= max)) return false;
  *out = value;
  return true;
}

bool ParseInt(const char* text, int min, int max, int* out) {
  double value = 0;
  if (!ParseNumber(text, min, max, &value) || value != static_cast<int>(value)) return false;
  *out = static_cast<int>(value);
  return true;
}

// One link flag without its "--" and "back-"; false for an unknown name or a bad value.
bool ParseLinkFlag(const std::string& name, const char* value, LinkShimSettings* link) {
  double percent = 0;
  int number = 0;
  if (name == "loss" || name == "burst-start" || name == "burst-end") {
    if (!ParseNumber(value, 0, 100, &percent)) return false;
    double& share = name == "loss"          ? link->loss
                    : name == "burst-start" ? link->burst_start
                                            : link->burst_end;
    share = percent / 100;
    return true;
  }
  if (!ParseInt(value, 0, 10000000, &number)) return false;
  if (name == "delay") {
    link->delay_ms = number;
  } else if (name == "jitter") {
    link->jitter_ms = number;
  } else if (name == "rate") {
    link->rate_bps = int64_t{number} * 1000;
  } else if (name == "queue") {
    link->queue_ms = number;
  } else {
    return false;
  }
  return true;
}

// 0 on success, -1 after --help printed the usage, else prints why and returns 2.
int ParseArgs(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      Usage(stdout);
      return -1;
    }
    if (flag.rfind("--", 0) != 0) {
      fprintf(stderr, "lumo_peer: not an option: %s\n", flag.c_str());
      Usage();
      return 2;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "lumo_peer: %s needs a value\n", flag.c_str());
      Usage();
      return 2;
    }
    const std::string name = flag.substr(2);
    const char* value = argv[++i];
    bool ok = true;
    if (name == "answer") {
      ok = ParseAnswer(value, &options->answer);
    } else if (name == "peer") {
      const char* colon = strrchr(value, ':');
      ok = colon && ParseInt(colon + 1, 1, 65535, &options->config.peer_port);
      if (ok) options->config.peer_host.assign(value, colon);
    } else if (name == "port") {
      ok = ParseInt(value, 0, 65535, &options->config.listen_port);
    } else if (name == "seconds") {
      ok = ParseInt(value, 1, 86400, &options->seconds);
    } else if (name == "link-after") {
      ok = ParseNumber(value, 0, 86400, &options->link_after_s);
    } else if (name == "lift-after") {
      ok = ParseNumber(value, 1, 86400, &options->lift_after_s);
    } else if (name == "frames") {
      options->frames_path = value;
      ok = !options->frames_path.empty();
    } else if (name == "seed") {
      int seed = 0;
      ok = ParseInt(value, 0, 1 << 30, &seed);
      options->seed = static_cast<uint32_t>(seed);
    } else if (name.rfind("back-", 0) == 0) {
      ok = ParseLinkFlag(name.substr(5), value, &options->link[1]);
    } else {
      ok = ParseLinkFlag(name, value, &options->link[0]);
    }
    if (!ok) {
      fprintf(stderr, "lumo_peer: unknown option or bad value: %s %s\n", flag.c_str(), value);
      Usage();
      return 2;
    }
  }
  if (options->lift_after_s != 0 && options->lift_after_s <= options->link_after_s) {
    fprintf(stderr, "lumo_peer: --lift-after must come after --link-after\n");
    Usage();
    return 2;
  }
  options->config.run_ms = options->seconds * 1000;
  return 0;
}

const char* Explain(int code) {
  switch (code) {
    case qivnet::kErrLinkShimInvalidSettings:
      return "a value out of range";
    case qivnet::kErrLinkShimDelayTooLong:
      return "delay plus jitter above 1000 ms";
    case qivnet::kErrLinkShimQueueTooLong:
      return "queue above 500 ms";
    case qivnet::kErrLinkShimNotLoopback:
      return "the peer must be on 127.0.0.1";
    case qivnet::kErrLinkShimSocket:
      return "cannot bind the port";
    default:
      return "refused";
  }
}

void PrintDirection(const char* name, const LinkShimStats& stats) {
  const qivnet::LinkShimSecond last =
      stats.seconds.empty() ? qivnet::LinkShimSecond() : stats.seconds.back();
  printf(
      "%s: in %lld out %lld kbit/s fwd %llu lost %llu qdrop %llu held %zu delay %d ms", name,
      static_cast<long long>(last.input_bps / 1000), static_cast<long long>(last.output_bps / 1000),
      static_cast<unsigned long long>(stats.forwarded), static_cast<unsigned long long>(stats.lost),
      static_cast<unsigned long long>(stats.queue_dropped), stats.held, stats.held_delay.median_ms);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseArgs(argc, argv, &options);
  if (parsed != 0) return parsed < 0 ? 0 : 2;
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  // Without a peer of its own choosing the runner brings the test peer.
  std::unique_ptr<qivnet::TestPeer> peer;
  if (options.config.peer_port == 0) {
    peer = std::make_unique<qivnet::TestPeer>();
    peer->signaling().SetAnswer(qivnet::SignalingResponder::Path::kUdp, options.answer);
    options.config.peer_host = "127.0.0.1";
    options.config.peer_port = peer->port();
  }

  LinkShim shim(options.seed);
  const LinkShim::Direction directions[] = {LinkShim::Direction::kToPeer,
                                            LinkShim::Direction::kToClient};
  // Checked now even when they apply later.
  for (const LinkShimSettings& link : options.link) {
    const int result = qivnet::ValidateLinkShimSettings(link);
    if (result != qivnet::kLinkShimOk) {
      fprintf(stderr, "lumo_peer: link settings refused: %s\n", Explain(result));
      return 2;
    }
  }
  auto spoil_link = [&](bool lifted) {
    for (LinkShim::Direction direction : directions) {
      LinkShimSettings link = options.link[static_cast<int>(direction)];
      if (lifted) link.rate_bps = 0;
      shim.Set(direction, link);
    }
  };
  if (options.link_after_s == 0) spoil_link(false);
  FILE* frames = nullptr;
  if (!options.frames_path.empty()) {
    if (!peer) {
      fprintf(stderr, "lumo_peer: --frames needs the test peer (no --peer)\n");
      return 2;
    }
    frames = fopen(options.frames_path.c_str(), "wb");
    if (frames == nullptr) {
      fprintf(stderr, "lumo_peer: cannot write %s\n", options.frames_path.c_str());
      return 1;
    }
  }
  size_t frames_written = 0;
  const int result = shim.Start(options.config);
  if (result != qivnet::kLinkShimOk) {
    fprintf(stderr, "lumo_peer: cannot start the shim: %s\n", Explain(result));
    return 1;
  }
  printf("shim on 127.0.0.1:%d in front of %s:%d\n", shim.port(), options.config.peer_host.c_str(),
         options.config.peer_port);
  if (peer) {
    printf(
        "push to lumo://127.0.0.1:%d/live/NAME@sfu_ip=127.0.0.1&sfu_port=%d\n"
        "the peer receives 48 kHz audio only (AAC or Opus) and H.264 video\n",
        shim.port(), shim.port());
  }
  fflush(stdout);

  // --link-after and --lift-after count from the pusher's first datagram.
  const auto after = [](double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
  };
  std::optional<std::chrono::steady_clock::time_point> first_datagram;
  bool spoilt = options.link_after_s == 0;
  bool lifted = options.lift_after_s == 0;
  for (int second = 1; shim.running() && !g_interrupted; ++second) {
    const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (shim.running() && !g_interrupted && std::chrono::steady_clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (spoilt && lifted) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!first_datagram) {
        if (shim.Stats(LinkShim::Direction::kToPeer).received > 0) first_datagram = now;
      } else if (!spoilt && now >= *first_datagram + after(options.link_after_s)) {
        spoil_link(false);
        spoilt = true;
        printf("link spoilt\n");
        fflush(stdout);
      } else if (spoilt && !lifted && now >= *first_datagram + after(options.lift_after_s)) {
        spoil_link(true);
        lifted = true;
        printf("link lifted\n");
        fflush(stdout);
      }
    }
    if (frames != nullptr && !WriteAccessUnits(peer.get(), frames, &frames_written)) {
      fprintf(stderr, "lumo_peer: cannot write %s\n", options.frames_path.c_str());
      fclose(frames);
      frames = nullptr;
    }
    printf("[%3ds] ", second);
    PrintDirection("to peer", shim.Stats(LinkShim::Direction::kToPeer));
    printf(" | ");
    PrintDirection("back", shim.Stats(LinkShim::Direction::kToClient));
    printf(" | unrouted %llu\n", static_cast<unsigned long long>(shim.unrouted()));
    if (peer) {
      PrintPeer(peer.get());
      for (const std::string& problem : peer->Problems()) printf("peer: %s\n", problem.c_str());
    }
    fflush(stdout);
  }
  shim.Stop();
  if (frames != nullptr) {
    WriteAccessUnits(peer.get(), frames, &frames_written);
    fclose(frames);
  }
  return 0;
}
