#include "common/rtcore/rtc_base/stream_url.h"

#include <cctype>

namespace rtc {
namespace {

// Where the rules find the pieces of a stream URL, as offsets into it.
struct StreamUrlPieces {
  bool has_scheme = false;
  size_t authority_begin = 0;  // just past "://"
  size_t authority_end = 0;    // the first '/', '?', '#' or white space after it, or the end
  size_t host_begin = 0;       // past the last '@' of the authority
  bool user_part = false;
  bool host_valid = false;  // a host name or bracketed address, with at most a numeric port
};

bool IsStreamUrlSchemeChar(char c, bool first) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (first) return std::isalpha(u) != 0;
  return std::isalnum(u) != 0 || c == '+' || c == '-' || c == '.';
}

bool IsStreamUrlSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool EndsStreamUrlAuthority(char c) {
  return c == '/' || c == '?' || c == '#' || IsStreamUrlSpace(c);
}

// True for an empty text, so the caller checks for that itself.
bool IsStreamUrlDigits(const std::string& text) {
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "host", "host:port", "[address]" or "[address]:port" with a port of one to five digits.
bool IsStreamUrlHostAndPort(const std::string& text) {
  size_t rest = 0;
  if (!text.empty() && text[0] == '[') {
    rest = text.find(']');
    // Refuses a missing ']' and the empty address "[]".
    if (rest == std::string::npos || rest == 1) return false;
    for (size_t i = 1; i < rest; ++i) {
      const char c = text[i];
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    ++rest;
  } else {
    // The first ':' ends the host, so an IPv6 address without brackets fails: "::1" has an empty
    // host, and "fe80::1" leaves ":1" as its port.
    rest = text.find(':');
    if (rest == std::string::npos) rest = text.size();
    if (rest == 0) return false;
    for (size_t i = 0; i < rest; ++i) {
      const char c = text[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
        return false;
    }
  }
  // Has to come before substr(rest + 1), which throws when it starts beyond the end of the text.
  if (rest == text.size()) return true;
  const std::string port = text.substr(rest + 1);
  return text[rest] == ':' && !port.empty() && port.size() <= 5 && IsStreamUrlDigits(port);
}

StreamUrlPieces SplitStreamUrl(const std::string& url) {
  StreamUrlPieces p;
  const size_t separator = url.find("://");
  // On an early return the offsets mean nothing, so callers test has_scheme before using them.
  if (separator == std::string::npos || separator == 0) return p;
  for (size_t i = 0; i < separator; ++i) {
    if (!IsStreamUrlSchemeChar(url[i], i == 0)) return p;
  }
  p.has_scheme = true;
  p.authority_begin = separator + 3;
  size_t end = p.authority_begin;
  while (end < url.size() && !EndsStreamUrlAuthority(url[end])) ++end;
  p.authority_end = end;
  p.host_begin = p.authority_begin;
  for (size_t i = p.authority_begin; i < end; ++i) {
    if (url[i] == '@') {
      p.user_part = true;
      p.host_begin = i + 1;
    }
  }
  p.host_valid = IsStreamUrlHostAndPort(url.substr(p.host_begin, end - p.host_begin));
  return p;
}

// Expects a URL in which SplitStreamUrl found a scheme; without "://" the whole text would be
// returned in lower case.
std::string LowerStreamUrlScheme(const std::string& url) {
  std::string scheme = url.substr(0, url.find("://"));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// The port the RTMP client connects to when the URL names none; 0 for other schemes.
int StreamUrlDefaultPort(const std::string& lower_scheme) {
  if (lower_scheme == "rtmp" || lower_scheme == "rtmpe") return 1935;
  if (lower_scheme == "rtmpt" || lower_scheme == "rtmpte") return 80;
  if (lower_scheme == "rtmps" || lower_scheme == "rtmpts") return 443;
  return 0;
}

}  // namespace

StreamScheme StreamUrlScheme(const std::string& url) {
  if (!SplitStreamUrl(url).has_scheme) return StreamScheme::kOther;
  const std::string scheme = LowerStreamUrlScheme(url);
  if (scheme == "lumo") return StreamScheme::kLumo;
  if (scheme == "rtmp") return StreamScheme::kRtmp;
  // Comes after the exact "rtmp" test, which this prefix would also match; "rtmps" and "rtmpt" end
  // up here.
  if (scheme.compare(0, 4, "rtmp") == 0) return StreamScheme::kRtmpVariant;
  return StreamScheme::kOther;
}

bool StreamUrlHasUserPart(const std::string& url) {
  const StreamUrlPieces p = SplitStreamUrl(url);
  return p.has_scheme && p.user_part;
}

std::string StreamUrlServer(const std::string& url) {
  const StreamUrlPieces p = SplitStreamUrl(url);
  if (!p.has_scheme || !p.host_valid) return std::string();
  const std::string host_and_port = url.substr(p.host_begin, p.authority_end - p.host_begin);
  std::string server = url.substr(0, p.authority_begin) + host_and_port;
  // Colons inside a bracketed address are not port separators, so the search starts at ']':
  // "[::1]" has no port, "[::1]:443" has one.
  const size_t bracket = host_and_port.rfind(']');
  const bool has_port =
      host_and_port.find(':', bracket == std::string::npos ? 0 : bracket) != std::string::npos;
  const int port = StreamUrlDefaultPort(LowerStreamUrlScheme(url));
  if (!has_port && port != 0) server += ":" + std::to_string(port);
  return server;
}

std::string LoggableUrl(const std::string& url) {
  if (url.empty()) return std::string();
  const StreamUrlPieces p = SplitStreamUrl(url);
  if (!p.has_scheme) return "<invalid url>";
  // Nothing after the scheme is shown when the host cannot be read: it may be a user part
  // whose password holds a '/'.
  if (!p.host_valid) return url.substr(0, p.authority_begin) + "***";
  std::string out = StreamUrlServer(url);
  // Records that something was dropped; StreamUrlServer has already removed the user part.
  bool cut = p.user_part;
  size_t pos = p.authority_end;
  if (pos < url.size() && url[pos] == '/') {
    size_t app_end = pos + 1;
    while (app_end < url.size()) {
      const char c = url[app_end];
      if (c == '/' || c == '?' || c == '#' || c == '@' || IsStreamUrlSpace(c)) break;
      ++app_end;
    }
    if (app_end > pos + 1) out += url.substr(pos, app_end - pos);
    pos = app_end;
  }
  // Even a lone trailing '/' after the segment counts as left out.
  if (pos < url.size()) cut = true;
  if (cut) out += "/***";
  return out;
}

}  // namespace rtc
