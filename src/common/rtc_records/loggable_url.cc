#include "common/rtc_records/loggable_url.h"

namespace qivnet {

std::string LoggableUrl(const std::string& url) {
  if (url.empty()) return std::string();
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return "<invalid url>";
  const size_t authority_begin = scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", authority_begin);
  if (authority_end == std::string::npos) authority_end = url.size();
  std::string authority = url.substr(authority_begin, authority_end - authority_begin);
  // A user part may hold a password.
  bool masked = false;
  // The last '@' counts, so a password containing one is dropped whole: "u:p@q@h" leaves "h".
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    authority = authority.substr(at + 1);
    masked = true;
  }
  if (authority.empty()) return "<invalid url>";
  std::string out = url.substr(0, authority_begin) + authority;
  if (authority_end < url.size() && url[authority_end] == '/') {
    const size_t app_begin = authority_end + 1;
    const size_t app_end = url.find_first_of("/?#@", app_begin);
    out += "/" + url.substr(app_begin,
                            app_end == std::string::npos ? std::string::npos : app_end - app_begin);
    if (app_end != std::string::npos) masked = true;
  } else if (authority_end < url.size()) {
    masked = true;
  }
  if (masked) out += "/***";
  return out;
}

}  // namespace qivnet
