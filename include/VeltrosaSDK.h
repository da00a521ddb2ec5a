/*
 * VeltrosaSDK: client library for the Brevane service.
 *
 * Six C functions: claim an IPC identity (Brevane_Init), register with the
 * service (Brevane_Register), post texts (Brevane_SendMsg), receive texts
 * through a callback, unregister (Brevane_UnRegister), and receive the
 * library's diagnostic lines (Brevane_Log_Register). Usable from C and C++.
 */
#ifndef VELTROSA_SDK_H
#define VELTROSA_SDK_H

#if defined(_WIN32)
#  if defined(VELTROSA_SDK_BUILD)
#    define VELTROSA_API __declspec(dllexport)
#  else
#    define VELTROSA_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define VELTROSA_API __attribute__((visibility("default")))
#else
#  define VELTROSA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define BREVANE_OK             0
#define BREVANE_ERR_NO_MODULE  (-1001) /* no module ID could be claimed, or no IPC client exists */
#define BREVANE_ERR_PARAM      (-1002) /* an argument was rejected */
#define BREVANE_ERR_REFUSED    (-1003) /* the service refused the connect handshake */
#define BREVANE_ERR_IPC        (-2001) /* the exchange with the service failed */

/*
 * Diagnostic line: level (1 trace, 3 state change, 4 failure), the tag
 * "[VeltrosaSDK]", a printf-style format and at most one argument (int,
 * long long or const char*). The texts are valid only during the call.
 */
typedef void (*BrevaneLogCallback)(int level, const char* tag, const char* format, ...);

/*
 * A text from the service: `len` bytes at `data`, followed by one zero byte.
 * The buffer is valid only during the call, which runs on a library thread.
 */
typedef void (*BrevaneMsgCallback)(char* data, int len);

/* Claims a module ID from the machine-wide pool and starts the IPC client. */
VELTROSA_API int Brevane_Init(void);

/* Stores the identity text and message callback, then runs the connect handshake (up to 1 s). */
VELTROSA_API int Brevane_Register(const char* name, int len, BrevaneMsgCallback callback);

/* Posts `len` bytes at `data` to the service. */
VELTROSA_API int Brevane_SendMsg(const char* data, int len);

/* Posts the disconnect, stops the IPC client and gives the module ID back. */
VELTROSA_API void Brevane_UnRegister(void);

/* Sets the callback that receives the library's diagnostic lines; it cannot be removed. */
VELTROSA_API int Brevane_Log_Register(BrevaneLogCallback callback);

/* The library's version text, "1.0.0.6"; valid until the library is unloaded. */
VELTROSA_API const char* Brevane_Version(void);

#ifdef __cplusplus
}
#endif

#endif /* VELTROSA_SDK_H */
