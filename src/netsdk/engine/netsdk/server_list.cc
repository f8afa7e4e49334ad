/*
 * Turns a stream URL into a list of candidate servers and hands them out one at a time.
 * ResolveServers tries its sources in a fixed order: a pushed address, then the hints after '@',
 * then the slb parameters after '?'. Each accepted server passes through AddServer, which checks
 * it, and GetServer later reads the entry at the list's cursor or moves on to the next. The state
 * lives in the caller's ServerList, and nothing here locks it. Parameter values are logged in
 * clear only for names known to describe servers.
 */
#include "netsdk/engine/netsdk/server_list.h"

#include <ctype.h>

#include "common/rtcore/rtc_base/stream_url.h"
#include "netsdk/common/netsdk_config.h"
#include "netsdk/common/netsdk_logger.h"

namespace qivnet {
namespace {

constexpr char kSource[] = "netsdk_engine_helper.cc";

// Parameters that only name servers; any other value may be a token and is logged masked.
bool IsServerParam(const std::string& name) {
  // Matches the exact spelling only. A new server parameter is logged as "***" until it is added
  // here.
  return name == "slb_ip" || name == "slb_i_multi" || name == "sfu_ip" || name == "sfu_port";
}

// A parameter name as a URL writes it; anything else is a piece of the URL that the split took
// for a name (a user part, a path with the stream key) and is logged masked.
bool IsPlainParamName(const std::string& name) {
  for (char c : name) {
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return !name.empty();
}

void InsertParam(const std::string& name, const std::string& value, UrlParamMap* params) {
  // emplace keeps the first value of a repeated name: "a=1&a=2" leaves a=1, although both pairs
  // are logged.
  params->emplace(name, value);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "get url params, %s=%s",
             IsPlainParamName(name) ? name.c_str() : "***",
             IsServerParam(name) ? value.c_str() : "***");
}

// A port text made of decimal digits only; anything else has no defined port value.
bool ReadStrictPort(const std::string& text, uint32_t* port) {
  // Checking each character first refuses texts such as "-1", "+80" or "80x" before any
  // conversion. On false, `port` is left as it was.
  if (text.empty()) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  int64_t value = 0;
  if (!ReadDecimal(text, &value)) return false;
  *port = static_cast<uint32_t>(value);
  return true;
}

std::string CutBefore(const std::string& url, char c) {
  const size_t pos = url.find(c);
  return pos == std::string::npos ? url : url.substr(0, pos);
}

}  // namespace

// Returns the current entry, or with `next` advances first. On an empty list the address comes
// back cleared and the port untouched.
bool GetServer(ServerList* list, std::string* address, uint32_t* port, bool next) {
  address->clear();
  const size_t size = list->entries.size();
  if (size == 0) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "invalid server vec, cur_idx=%d, size=%zu",
               list->cursor, size);
    return false;
  }
  // Brings a stale cursor back to 0 before it is used, so the step below starts from a valid
  // index.
  if (list->cursor < 0 || static_cast<size_t>(list->cursor) >= size) list->cursor = 0;
  // Wraps at the end: with two entries and the cursor at 1, (1 + 1) % 2 gives 0. With one entry
  // the same server is returned again.
  if (next) list->cursor = static_cast<int32_t>((list->cursor + 1) % size);
  const ServerEntry& entry = list->entries[list->cursor];
  *address = entry.address;
  *port = entry.port;
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "get server=%s:%d, next_server_flag=%d",
             address->c_str(), static_cast<int>(*port), next ? 1 : 0);
  return true;
}

// Appends without looking for duplicates, so a server listed twice is visited twice. A refused
// server leaves the list unchanged.
bool AddServer(ServerList* list, const std::string& address, uint32_t port) {
  if (port > 65535 || address.empty()) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "invalid param, server=%s:%d", address.c_str(),
               static_cast<int>(port));
    return false;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "add server=[%s:%d]", address.c_str(),
             static_cast<int>(port));
  list->entries.push_back(ServerEntry{address, port});
  return true;
}

void ClearServers(ServerList* list) {
  list->entries.clear();
  list->cursor = 0;
}

UrlParamMap GetUrlPrivateParamMap(const std::string& url, char separator) {
  UrlParamMap params;
  const size_t size = url.size();
  if (size <= 1) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "empty url, size=%zu", size);
    return params;
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "get param from url, separator=%c, url=%s",
             separator, rtc::LoggableUrl(url).c_str());
  const size_t pos = url.find(separator);
  if (pos == std::string::npos || pos + 1 >= size) {
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "invalid format, url size=%zu, [%c] pos=%lu",
               size, separator, static_cast<unsigned long>(pos));
    return params;
  }
  size_t start = pos + 1;
  while (true) {
    const size_t amp = url.find('&', start);
    if (amp == std::string::npos) break;
    const size_t eq = url.find('=', start);
    // Skips pairs with an empty name or value, and pieces without '=': for "x&b=2" the '=' found
    // lies beyond the '&', so x is dropped. Only the first '=' splits, so "a=b=c" gives the value
    // "b=c".
    if (eq != std::string::npos && eq > start && eq + 1 < amp) {
      InsertParam(url.substr(start, eq - start), url.substr(eq + 1, amp - eq - 1), &params);
    }
    start = amp + 1;
    if (start >= size) break;
  }
  // The last pair has no '&' after it, so the loop leaves it to this step; after a trailing '&'
  // nothing remains.
  if (start < size) {
    const size_t eq = url.find('=', start);
    if (eq != std::string::npos && eq > start && eq + 1 < size) {
      InsertParam(url.substr(start, eq - start), url.substr(eq + 1), &params);
    }
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "url params size=%zu", params.size());
  return params;
}

void GetSingleTenfold(const std::string& text, ServerList* list) {
  const size_t colon = text.find(':');
  // Text without a colon, or with nothing after it, is ignored without an error, so one bad entry
  // does not spoil the others.
  if (colon == std::string::npos || colon + 1 >= text.size()) return;
  const std::string address = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "tenfold slb result=[%s:%s]", address.c_str(),
             port_text.c_str());
  int64_t port = 0;
  // A value past the 32-bit range is refused rather than wrapped into a valid port.
  if (!ReadDecimal(port_text, &port)) return;
  // Negative values become ports above 65535, which AddServer refuses.
  AddServer(list, address, static_cast<uint32_t>(port));
}

void GetTenfoldIpAndPort(const std::string& url, ServerList* list) {
  ClearServers(list);
  const UrlParamMap params = GetUrlPrivateParamMap(url, '?');
  const auto single = params.find("slb_ip");
  // Added before the multi list, so a valid slb_ip takes index 0, the first server GetServer
  // returns.
  if (single != params.end()) GetSingleTenfold(single->second, list);
  const auto multi = params.find("slb_i_multi");
  if (multi != params.end()) {
    const std::string& value = multi->second;
    size_t start = 0;
    while (start <= value.size()) {
      size_t bar = value.find('|', start);
      if (bar == std::string::npos) bar = value.size();
      if (bar > start) GetSingleTenfold(value.substr(start, bar - start), list);
      start = bar + 1;
    }
  }
  NETSDK_LOG(kSource, kNetsdkLogInfo, nullptr, "tenfold server size=%zu", list->entries.size());
}

std::string GetUrlWithoutPrivateParam(const std::string& url) { return CutBefore(url, '@'); }

std::string GetUrlWithoutParams(const std::string& url) {
  return url.find('?') != std::string::npos ? CutBefore(url, '?') : CutBefore(url, '@');
}

bool ResolveServers(const std::string& remote_ip, uint32_t remote_port,
                    const std::string& source_url, ServerList* list) {
  // A pushed address rules out the URL altogether. This branch and the hint branch append to the
  // list, whereas the slb fallback clears it first, and the result tells only whether the list has
  // entries.
  if (!remote_ip.empty()) {
    AddServer(list, remote_ip, remote_port);
    return !list->entries.empty();
  }
  const UrlParamMap params = GetUrlPrivateParamMap(source_url, '@');
  const auto ip = params.find("sfu_ip");
  const auto port_it = params.find("sfu_port");
  const std::string port_text = port_it == params.end() ? std::string() : port_it->second;
  uint32_t port = 0;
  if (ip != params.end() && !ip->second.empty()) {
    // A missing or non-decimal port has no value to connect to: ignore the hints instead of
    // connecting to whatever a lenient conversion makes of it.
    if (ReadStrictPort(port_text, &port)) {
      AddServer(list, ip->second, port);
      return !list->entries.empty();
    }
    NETSDK_LOG(kSource, kNetsdkLogError, nullptr, "invalid sfu_port, sfu_ip=%s sfu_port=%s",
               ip->second.c_str(), port_text.c_str());
  }
  GetTenfoldIpAndPort(source_url, list);
  return !list->entries.empty();
}

}  // namespace qivnet
