#pragma once

// TAVRO_SANITIZED: built with ThreadSanitizer or AddressSanitizer, where time and memory figures
// mean nothing.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TAVRO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TAVRO_SANITIZED 1
#endif
#endif
