#ifndef OLV_PIRK_TESTS_RUN_SCALE_H
#define OLV_PIRK_TESTS_RUN_SCALE_H

namespace pirk_test {

// Some runs are many times slower than a native one: ThreadSanitizer's, and
// the Windows programs under Wine, where every socket call is a round trip to
// the Wine server. The long runs divide their iteration counts by this factor
// so that they stay bounded there too; they exercise the same paths.
#if defined(__SANITIZE_THREAD__)
constexpr int slow_run_scale = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int slow_run_scale = 4;
#elif defined(_WIN32)
constexpr int slow_run_scale = 8;
#else
constexpr int slow_run_scale = 1;
#endif
#elif defined(_WIN32)
constexpr int slow_run_scale = 8;
#else
constexpr int slow_run_scale = 1;
#endif

}  // namespace pirk_test

#endif
