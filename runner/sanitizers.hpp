// Which sanitizer the build runs under, asked in a way both compilers understand: g++ defines
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, Clang answers __has_feature and defines neither.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define SELFTEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SELFTEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define SELFTEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SELFTEST_THREAD_SANITIZER 1
#endif
#endif
