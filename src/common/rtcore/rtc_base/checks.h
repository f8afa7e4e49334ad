// Fatal checks: a broken invariant writes a report to standard error and aborts.
//
//   RTC_CHECK(x) << "more";            "Check failed: x"
//   RTC_CHECK_EQ(a, b);                "Check failed: a == b (3 vs. 4)"
//   RTC_DCHECK(x);                     only in builds without NDEBUG
#ifndef COMMON_RTCORE_RTC_BASE_CHECKS_H_
#define COMMON_RTCORE_RTC_BASE_CHECKS_H_

#include <sstream>
#include <string>
#include <type_traits>

namespace rtc {

// Collects the report; its destructor writes it and ends the process.
class FatalReport {
 public:
  FatalReport(const char* file, int line);
  // Takes ownership of `failed_comparison` (made by FormatCheckOperands).
  FatalReport(const char* file, int line, std::string* failed_comparison);
  [[noreturn]] ~FatalReport();

  FatalReport(const FatalReport&) = delete;
  FatalReport& operator=(const FatalReport&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  void WriteHead(const char* file, int line);
  std::ostringstream stream_;
};

namespace check_internal {

// Byte-sized integers print as numbers: streamed as they are, a uint8_t 5 would come out as
// the control character 5, not the value.
template <typename T>
using CheckOperandType =
    std::conditional_t<std::is_integral_v<T> && sizeof(T) == 1 && !std::is_same_v<T, bool>, int,
                       const T&>;

template <typename T>
CheckOperandType<T> CheckOperand(const T& value) {
  return value;
}

}  // namespace check_internal

// "expr (a vs. b)" as a new heap string, or null when the comparison held.
template <typename T1, typename T2>
std::string* FormatCheckOperands(const T1& v1, const T2& v2, const char* expr) {
  std::ostringstream ss;
  ss << expr << " (" << check_internal::CheckOperand(v1) << " vs. "
     << check_internal::CheckOperand(v2) << ")";
  return new std::string(ss.str());
}

// Comparisons that hold their mathematical meaning across signed and unsigned integers: a
// plain -1 < 1u is false (and -Wsign-compare breaks the -Werror build at every such check).
namespace check_internal {

template <typename T1, typename T2>
constexpr bool kMixedSign = std::is_integral_v<T1> && std::is_integral_v<T2> &&
                            !std::is_same_v<T1, bool> && !std::is_same_v<T2, bool> &&
                            std::is_signed_v<T1> != std::is_signed_v<T2>;

// Only for kMixedSign pairs.
template <typename T1, typename T2>
bool Eq(const T1& a, const T2& b) {
  if constexpr (std::is_signed_v<T1>) {
    return a >= 0 && static_cast<std::make_unsigned_t<T1>>(a) == b;
  } else {
    return b >= 0 && a == static_cast<std::make_unsigned_t<T2>>(b);
  }
}

template <typename T1, typename T2>
bool Lt(const T1& a, const T2& b) {
  if constexpr (std::is_signed_v<T1>) {
    return a < 0 || static_cast<std::make_unsigned_t<T1>>(a) < b;
  } else {
    return b >= 0 && a < static_cast<std::make_unsigned_t<T2>>(b);
  }
}

}  // namespace check_internal

#define RTC_DEFINE_CHECK_OP_IMPL(name, op, mixed_sign_holds)                         \
  template <typename T1, typename T2>                                                \
  inline std::string* Check##name##Impl(const T1& v1, const T2& v2, const char* e) { \
    bool holds;                                                                      \
    if constexpr (check_internal::kMixedSign<T1, T2>) {                              \
      holds = mixed_sign_holds;                                                      \
    } else {                                                                         \
      holds = v1 op v2;                                                              \
    }                                                                                \
    if (holds) return nullptr;                                                       \
    return FormatCheckOperands(v1, v2, e);                                           \
  }
RTC_DEFINE_CHECK_OP_IMPL(EQ, ==, check_internal::Eq(v1, v2))
RTC_DEFINE_CHECK_OP_IMPL(NE, !=, !check_internal::Eq(v1, v2))
RTC_DEFINE_CHECK_OP_IMPL(LE, <=, !check_internal::Lt(v2, v1))
RTC_DEFINE_CHECK_OP_IMPL(LT, <, check_internal::Lt(v1, v2))
RTC_DEFINE_CHECK_OP_IMPL(GE, >=, !check_internal::Lt(v1, v2))
RTC_DEFINE_CHECK_OP_IMPL(GT, >, check_internal::Lt(v2, v1))
#undef RTC_DEFINE_CHECK_OP_IMPL

// Lets a check expand to a single expression whose result type is void.
class FatalVoidify {
 public:
  void operator&(std::ostream&) {}
};

}  // namespace rtc

#define RTC_CHECK(condition)                                   \
  (condition) ? (void)0                                        \
              : ::rtc::FatalVoidify() &                        \
                    ::rtc::FatalReport(__FILE__, __LINE__).stream() \
                        << "Check failed: " #condition << std::endl \
                        << "# "

#define RTC_CHECK_OP(name, op, a, b)                                                  \
  while (std::string* _rtc_check_result =                                             \
             ::rtc::Check##name##Impl((a), (b), #a " " #op " " #b))                   \
  ::rtc::FatalReport(__FILE__, __LINE__, _rtc_check_result).stream()

#define RTC_CHECK_EQ(a, b) RTC_CHECK_OP(EQ, ==, a, b)
#define RTC_CHECK_NE(a, b) RTC_CHECK_OP(NE, !=, a, b)
#define RTC_CHECK_LE(a, b) RTC_CHECK_OP(LE, <=, a, b)
#define RTC_CHECK_LT(a, b) RTC_CHECK_OP(LT, <, a, b)
#define RTC_CHECK_GE(a, b) RTC_CHECK_OP(GE, >=, a, b)
#define RTC_CHECK_GT(a, b) RTC_CHECK_OP(GT, >, a, b)
#define RTC_NOTREACHED() RTC_CHECK(false) << "unreachable code"

#if defined(NDEBUG)
#define RTC_DCHECK(condition) \
  while (false) RTC_CHECK(condition)
#define RTC_DCHECK_OP(name, op, a, b) \
  while (false) RTC_CHECK_OP(name, op, a, b)
#else
#define RTC_DCHECK(condition) RTC_CHECK(condition)
#define RTC_DCHECK_OP(name, op, a, b) RTC_CHECK_OP(name, op, a, b)
#endif
#define RTC_DCHECK_EQ(a, b) RTC_DCHECK_OP(EQ, ==, a, b)
#define RTC_DCHECK_NE(a, b) RTC_DCHECK_OP(NE, !=, a, b)
#define RTC_DCHECK_LE(a, b) RTC_DCHECK_OP(LE, <=, a, b)
#define RTC_DCHECK_LT(a, b) RTC_DCHECK_OP(LT, <, a, b)
#define RTC_DCHECK_GE(a, b) RTC_DCHECK_OP(GE, >=, a, b)
#define RTC_DCHECK_GT(a, b) RTC_DCHECK_OP(GT, >, a, b)

#endif  // COMMON_RTCORE_RTC_BASE_CHECKS_H_
