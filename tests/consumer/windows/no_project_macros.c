/*
 * Part of the consumer host on Windows: a host project built with our MinGW-w64
 * toolchain file, or with the SDK added by add_subdirectory(), keeps its own
 * Windows macros. The SDK's own targets build with these; the host's code must
 * not get them from us. Nothing is included first: the C runtime's headers
 * define _WIN32_WINNT themselves.
 */
#if defined(UNICODE) || defined(_UNICODE)
#error "UNICODE or _UNICODE reached the host's code from the SDK's build files"
#endif
#if defined(WIN32_LEAN_AND_MEAN) || defined(NOMINMAX)
#error "WIN32_LEAN_AND_MEAN or NOMINMAX reached the host's code from the SDK's build files"
#endif
#if defined(_WIN32_WINNT) || defined(WINVER)
#error "_WIN32_WINNT or WINVER reached the host's code from the SDK's build files"
#endif

typedef int NoProjectMacros;
