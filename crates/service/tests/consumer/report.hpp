// The consumer's own code: resolves a secret through the library and prints its version and the
// secret's redacted form. Built into the consumer's program and into a shared library of its own.
#pragma once

#if defined(_WIN32) && defined(SERVICE_CONSUMER_SHARED)
#define SERVICE_CONSUMER_API __declspec(dllexport)
#else
#define SERVICE_CONSUMER_API
#endif

/// Prints the version and the redacted secret; 0 on success.
SERVICE_CONSUMER_API int print_report();
