// The engine's ordered media-server list with its cursor, and the URL helpers that fill it and
// give a stream its key. A push URL names its server without a DNS lookup through load-balancer
// query parameters after the first "?" ("slb_ip", "slb_i_multi") or private parameters after
// the first "@" ("sfu_ip", "sfu_port"). Plain functions over caller-owned data; the engine
// calls them on its own thread.
#ifndef NETSDK_ENGINE_NETSDK_SERVER_LIST_H_
#define NETSDK_ENGINE_NETSDK_SERVER_LIST_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qivnet {

struct ServerEntry {
  std::string address;
  uint32_t port = 0;
};

struct ServerList {
  std::vector<ServerEntry> entries;
  int32_t cursor = 0;
};

// Name to value; the first value of a repeated name stays. Values are not percent-decoded.
using UrlParamMap = std::map<std::string, std::string>;

// Current entry, or the next one (wrapping) when `next`; false for an empty list. A cursor out
// of range is reset to 0 first.
bool GetServer(ServerList* list, std::string* address, uint32_t* port, bool next);
// Appends the entry; false (nothing added) for an empty address or a port above 65535.
bool AddServer(ServerList* list, const std::string& address, uint32_t port);
void ClearServers(ServerList* list);

// The "name=value" pairs joined by "&" after the first `separator`. Pairs without "=", with an
// empty name or an empty value are skipped; the last value runs to the end of the URL.
UrlParamMap GetUrlPrivateParamMap(const std::string& url, char separator);
// Rebuilds the list from "slb_ip" and the "|"-separated "slb_i_multi" of the "?" parameters.
void GetTenfoldIpAndPort(const std::string& url, ServerList* list);
// Adds "address:port"; text without ":" or with nothing after it adds nothing.
void GetSingleTenfold(const std::string& text, ServerList* list);

// The URL before its first "@" (whole without one): a stream's key.
std::string GetUrlWithoutPrivateParam(const std::string& url);
// The URL before its first "?", else before its first "@", else whole: used to compare streams.
std::string GetUrlWithoutParams(const std::string& url);

// Fills the list for a connect: the server pushed by signaling (`remote_ip`, `remote_port`)
// when there is one, else the "sfu_ip"/"sfu_port" hints, else the load-balancer parameters.
// True when the list is not empty afterwards.
bool ResolveServers(const std::string& remote_ip, uint32_t remote_port,
                    const std::string& source_url, ServerList* list);

}  // namespace qivnet

#endif  // NETSDK_ENGINE_NETSDK_SERVER_LIST_H_
