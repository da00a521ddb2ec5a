/*
 * VeltrosaSDK 1.0.0.6: client library for the Brevane service.
 *
 * Six C functions: claim an IPC identity (Brevane_Init), register with the
 * service (Brevane_Register), post texts (Brevane_SendMsg), receive texts
 * through a callback, unregister (Brevane_UnRegister), and receive the
 * library's diagnostic lines (Brevane_Log_Register). Usable from C and C++.
 * The guide (docs/guide.md) has the exchanges as diagrams, the log lines and
 * the platform differences.
 *
 * Typical order: Brevane_Log_Register (optional, any time), Brevane_Init,
 * Brevane_Register, any number of Brevane_SendMsg while texts arrive through
 * the message callback, Brevane_UnRegister.
 *
 * Threads. Every function may be called from any thread, at the same time as
 * any other, and from inside either callback (exceptions are named below).
 * Calls that change state (Init, Register, UnRegister) take effect one after
 * the other. The library runs its own thread (one per IPC client, from
 * Brevane_Init to Brevane_UnRegister), which delivers the service's texts and
 * notices; callbacks run there as well as on the host's threads.
 *
 * Memory. The library copies what it keeps (the name) and reads every buffer
 * only during the call that receives it; of the two callbacks it keeps only
 * the function pointers. Nothing the library hands out needs freeing.
 *
 * Failures. No function raises an exception, signal or SIGPIPE into the host.
 * Results are BREVANE_OK (0) or one of the negative codes below.
 *
 * Callbacks that throw. An exception that either callback throws is caught
 * where the library called it, and the library goes on as if the callback had
 * returned: the call that logged the line, or delivered the text, finishes as
 * usual. (Throwing is not a way to stop the library.)
 *
 * Unloading. dlclose, FreeLibrary or process exit unregisters a client still
 * present (without the disconnect post) and logs "UnInit." and, if there was a
 * client, its release line: the log callback may be called after main returns,
 * so it and whatever it uses must stay valid until then.
 *
 * Processes. Up to 64 processes can hold a module ID of one pool at a time:
 * a pool is shared by the processes of one user with the same runtime
 * directory (on Windows: that load the same DLL file, too). A process forked
 * after Brevane_Init has no client of its own: it calls Brevane_Init itself.
 * There is no fork on Windows.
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

/*
 * Result codes. What to do about each:
 *   BREVANE_ERR_NO_MODULE  call Brevane_Init (again later when all 64 IDs were taken)
 *   BREVANE_ERR_PARAM      fix the arguments; nothing happened
 *   BREVANE_ERR_REFUSED    the service does not want this host; nothing to retry
 *   BREVANE_ERR_IPC        the service is not there or not answering; see each function
 */
#define BREVANE_OK            0
#define BREVANE_ERR_NO_MODULE (-1001) /* no module ID could be claimed, or no IPC client exists */
#define BREVANE_ERR_PARAM     (-1002) /* an argument was rejected */
#define BREVANE_ERR_REFUSED   (-1003) /* the service refused the connect handshake */
#define BREVANE_ERR_IPC       (-2001) /* the exchange with the service failed */

/*
 * Diagnostic line: level (1 trace, 3 state change, 4 failure), the tag
 * "[VeltrosaSDK]", a printf-style format and at most one argument: an int for
 * "%d", a long long for "%lld", a zero-terminated const char* for "%s". The
 * library never formats a line: the host does, e.g. with vprintf. The tag and
 * the format stay valid while the library is loaded (compare them as texts);
 * the "%s" text is valid only during the call.
 *
 * Runs on the thread whose work the line reports: a host thread inside an
 * export, the library's delivery thread for inbound texts and notices and the
 * handshake they repeat, the unloading thread for the teardown's lines. Two
 * lines can arrive at the same time on different threads, and some arrive
 * while the library holds its module-ID lock (see Brevane_Init).
 *
 * Any export may be called from inside the log callback. The lines that such
 * a call logs on that thread are not passed to the log callback again (they
 * are dropped), so a callback that calls e.g. Brevane_SendMsg does not recurse
 * into itself; lines of other threads still arrive. The 17 lines, byte for
 * byte (hosts may parse them):
 *
 *   3 "SetLogCallback Succeed."                        Brevane_Log_Register, to the new callback
 *   3 "GetModuleID, modulePool bit = %d"               Brevane_Init claimed slot %d (0..63)
 *   3 "GetModuleID, brevaneSdkModulePool = %d"         then: the pool word's low 32 bits
 *   1 "brevaneSdkModulePool = %lld"                    Brevane_Register: the whole pool word
 *   1 "ConnectToBrevaneServer Start, IPC module ID = %d"  every handshake
 *   4 "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG failed"  handshake without an IPC client
 *   1 "SendIPCMessage MSG_BREVANE_CONNECT_SERVER_MSG"  the connect request returned
 *   3 "connectRet: %d"                                 the service answered one byte, 0..255
 *   1 "ConnectToBrevaneServer end."                    the handshake got an answer
 *   4 "Service not Started."                           no answer: at once when no service listens,
 *                                                      after 1 s when one listens but does not answer
 *   1 "OnRecvBrevaneServerInfo start"                  a text from the service arrived
 *   1 "OnRecvBrevaneServerInfo end"                    after the message callback returned
 *   1 "OnRecvServerConnect start"                      the service announced itself
 *   1 "Post BrevaneMsg to Service: %s"                 Brevane_SendMsg, the text up to its first zero byte
 *   3 "Post DISCONNECT IPC."                           Brevane_UnRegister posted the disconnect
 *   1 "UnInit."                                        Brevane_UnRegister, and the teardown at unload
 *   3 "Release mmoduleid, brevaneSdkModulePool = %d"   the module ID was given back; the pool word's low 32 bits
 */
typedef void (*BrevaneLogCallback)(int level, const char* tag, const char* format, ...);

/*
 * A text from the service: `len` bytes at `data` (len >= 0), followed by one
 * zero byte, so a text without zero bytes of its own reads as a C string. The
 * bytes are exactly the ones the service sent; when it counts a terminating
 * zero byte, so does `len`. The buffer belongs to the library and is valid
 * only during the call (copy what you keep); the host may change its `len`
 * bytes in place.
 *
 * Runs on the library's delivery thread, one text at a time in the order the
 * service sent them, at the same time as the host's own calls. It may call any
 * export, Brevane_UnRegister included. While it runs, no further text or
 * notice is handled, and Brevane_UnRegister on another thread waits for it.
 * After Brevane_UnRegister has returned it is not called again.
 */
typedef void (*BrevaneMsgCallback)(char* data, int len);

/*
 * Claims the lowest module ID of the pool (this user's and this runtime
 * directory's, and on Windows this DLL file's) that no live process
 * holds (one whose endpoint another process listens on is passed over) and
 * starts the IPC client (its endpoint and delivery thread). Logs the two
 * "GetModuleID" lines, once, for the ID taken.
 *
 *   BREVANE_OK             the client runs; also when one already ran (nothing changes)
 *   BREVANE_ERR_NO_MODULE  no module ID can be had (nothing logged), the IPC
 *                          client could not start (the ID is given back, with the
 *                          release line), or called from inside one of the
 *                          "GetModuleID"/"Release" log lines
 *
 * After BREVANE_ERR_NO_MODULE there is no client: Register and SendMsg fail
 * until a later Brevane_Init succeeds; retry when another host has exited.
 */
VELTROSA_API int Brevane_Init(void);

/*
 * Stores a copy of the `len` bytes at `name` (any bytes, no terminator needed)
 * and the callback, replacing earlier ones, then runs the connect handshake:
 * one request to the service carrying "<name> <process id> 1.0.0.6\n" and a
 * zero byte, which waits at most 1 s for its one-byte answer. Blocks the
 * calling thread for that long at most.
 *
 *   BREVANE_OK             the service answered 1..255: registered
 *   BREVANE_ERR_PARAM      callback or name is NULL, or len <= 0, or the name is
 *                          too long for one request (about 64 MiB); nothing is
 *                          read, stored or logged
 *   BREVANE_ERR_NO_MODULE  no IPC client: Brevane_Init did not run, failed, or
 *                          was undone by Brevane_UnRegister
 *   BREVANE_ERR_REFUSED    the service answered 0, or an answer that is not one byte
 *   BREVANE_ERR_IPC        no answer ("Service not Started."): at once when no
 *                          service listens (none running, or another
 *                          XDG_RUNTIME_DIR), after 1 s when one listens but
 *                          does not answer
 *
 * Name and callback stay stored after every result but BREVANE_ERR_PARAM (and
 * through Brevane_UnRegister). When the service starts or restarts it
 * announces itself, and the library repeats the handshake with them on its
 * own, on its delivery thread: after BREVANE_ERR_IPC a host may simply wait.
 * A failed Brevane_Register needs no Brevane_UnRegister; the client from
 * Brevane_Init stays until Brevane_UnRegister, whatever this returned.
 */
VELTROSA_API int Brevane_Register(const char* name, int len, BrevaneMsgCallback callback);

/*
 * Posts the `len` bytes at `data` (any bytes) and one zero byte after them to
 * the service, one-way. Needs Brevane_Init, not Brevane_Register. The bytes
 * are read during the call only: the buffer may be reused when it returns.
 * Blocks only while the bytes are written, 1 s at most. Logs "Post
 * BrevaneMsg to Service: %s" first, even when nothing can be posted.
 *
 *   BREVANE_OK             written to the service's endpoint (not a receipt)
 *   BREVANE_ERR_PARAM      len < 0, data NULL with len > 0, or len INT_MAX
 *                          (nothing logged)
 *   BREVANE_ERR_IPC        no IPC client, no service listening, the service
 *                          did not take the bytes within 1 s, or len of 64 MiB
 *                          (67108864) or more, which no item carries (then
 *                          nothing is read or logged)
 *
 * After BREVANE_ERR_IPC the text is lost; post it again once the service is
 * back (it announces itself and the library registers again).
 */
VELTROSA_API int Brevane_SendMsg(const char* data, int len);

/*
 * Takes the IPC client out of use (a call that starts on another thread from
 * then on finds no client), waits for the calls already using it (a post or
 * handshake in flight goes out before the disconnect, never after it), posts
 * the disconnect ("<name> <process id>\n" and a zero byte), stops the IPC
 * client and gives the module ID back; logs "Post DISCONNECT IPC.", "UnInit."
 * and the release line. All of it ends within 1 s, whatever the service does
 * (what posts left queued is dropped then). Without a client (before
 * Brevane_Init, or a second time) it does nothing and logs nothing. Waits for a message callback
 * running on another thread to return; from inside the message callback the
 * client ends once that callback has returned. Called from inside its own or
 * Brevane_Init's log lines it does nothing. Keeps name and callback: after a
 * new Brevane_Init, texts go to the same callback again.
 */
VELTROSA_API void Brevane_UnRegister(void);

/*
 * Sets the callback that receives the library's diagnostic lines from now on,
 * replacing an earlier one (which gets nothing more); it cannot be removed.
 * Before returning it calls the new callback once, on the calling thread,
 * with 3, "[VeltrosaSDK]", "SetLogCallback Succeed.".
 *
 *   BREVANE_OK         stored
 *   BREVANE_ERR_PARAM  callback is NULL; the earlier callback stays
 *   BREVANE_ERR_IPC    the library could not set up its state (out of memory)
 */
VELTROSA_API int Brevane_Log_Register(BrevaneLogCallback callback);

/*
 * The library's version text, "1.0.0.6": always the same pointer, valid until
 * the library is unloaded; neither change nor free it. Never fails.
 */
VELTROSA_API const char* Brevane_Version(void);

#ifdef __cplusplus
}
#endif

#endif /* VELTROSA_SDK_H */
