// Which sanitizer a test build runs under, for the tests whose bounds cannot hold under one:
// AddressSanitizer and ThreadSanitizer map shadow memory of their own, several times what the
// program uses, so that a cap on the address space is met at once and a child's peak resident
// memory says nothing of the store's. QUOREL_TEST_SHADOW_MEMORY names the sanitizer;
// QUOREL_TEST_THREAD_SANITIZER is set under ThreadSanitizer alone.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUOREL_TEST_SHADOW_MEMORY "AddressSanitizer"
#elif defined(__SANITIZE_THREAD__)
#define QUOREL_TEST_SHADOW_MEMORY "ThreadSanitizer"
#define QUOREL_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUOREL_TEST_SHADOW_MEMORY "AddressSanitizer"
#elif __has_feature(thread_sanitizer)
#define QUOREL_TEST_SHADOW_MEMORY "ThreadSanitizer"
#define QUOREL_TEST_THREAD_SANITIZER 1
#endif
#endif
