// What every layer reads of a stream URL: the transport its scheme names and the form in which
// it may be logged or shown. Push URLs carry stream keys, tokens and sometimes a user part
// ("user:password@host"); none of these ever leaves through the log form. The source uses the
// standard library only, so that programs linked to the kit's library compile it in as well.
#ifndef COMMON_RTCORE_RTC_BASE_STREAM_URL_H_
#define COMMON_RTCORE_RTC_BASE_STREAM_URL_H_

#include <string>

namespace rtc {

enum class StreamScheme { kOther, kRtmp, kRtmpVariant, kLumo };

// What the URL's scheme (the text before "://", read without case) names: "lumo" the real-time
// transport; "rtmp" plain RTMP, and the other names beginning with "rtmp" (rtmps, rtmpt, ...)
// variants of it, which go to the RTMP transport as well and which it refuses.
StreamScheme StreamUrlScheme(const std::string& url);
inline bool IsLumoUrl(const std::string& url) {
  return StreamUrlScheme(url) == StreamScheme::kLumo;
}
// Plain RTMP or a variant: a URL for the RTMP transport.
inline bool IsRtmpUrl(const std::string& url) {
  const StreamScheme scheme = StreamUrlScheme(url);
  return scheme == StreamScheme::kRtmp || scheme == StreamScheme::kRtmpVariant;
}

// True when the part after "://" names a user before its host ("user[:password]@host").
bool StreamUrlHasUserPart(const std::string& url);

// "scheme://host:port" as written, without a user part, the port that the RTMP client takes
// added for an RTMP scheme that names none; "" when no scheme, or no host with at most a numeric
// port, can be read.
std::string StreamUrlServer(const std::string& url);

// The log form: StreamUrlServer() and the application (the first path segment), followed by
// "/***" when anything was left out (stream name, query, options, a user part). "" for an empty
// URL, "scheme://***" when no host can be read, "<invalid url>" without a scheme.
std::string LoggableUrl(const std::string& url);

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_STREAM_URL_H_
