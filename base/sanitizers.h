#pragma once
// Whether this build is instrumented by a sanitizer. Instrumented code runs several times slower, so a wall-clock
// bound on a wait (how long a peer may go unserved, how soon a drop must come) is scaled by kTimeScale: what is a
// stall in a plain build is the normal pace of an instrumented one.

namespace base {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr int kTimeScale = kSanitized ? 4 : 1;

}  // namespace base
