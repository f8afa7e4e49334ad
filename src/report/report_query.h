// Percent-encoding of texts for URLs and the query string of an event report.
#ifndef REPORT_REPORT_QUERY_H_
#define REPORT_REPORT_QUERY_H_

#include <map>
#include <string>

// Keeps ASCII letters, digits and the characters of `also_keep`; every other byte of the
// UTF-8 text becomes "%" and two upper-case hexadecimal digits.
std::string PercentEncode(const std::string& text, const char* also_keep);

// "key=value" pairs joined by "&" in ascending key order, keys and values percent-encoded
// (all but letters, digits and "-._~/?").
std::string BuildQueryString(const std::map<std::string, std::string>& params);

#endif  // REPORT_REPORT_QUERY_H_
