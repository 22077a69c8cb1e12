// Whether this build runs under a sanitizer, for tests whose figures (resident memory, time)
// mean something else there.
#pragma once

namespace vamu::testing {

#if defined(__has_feature)
#define VAMU_TEST_HAS_FEATURE(x) __has_feature(x)
#else
#define VAMU_TEST_HAS_FEATURE(x) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || VAMU_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif

#if defined(__SANITIZE_THREAD__) || VAMU_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif

#undef VAMU_TEST_HAS_FEATURE

inline constexpr bool kSanitized = kAddressSanitized || kThreadSanitized;

}  // namespace vamu::testing
