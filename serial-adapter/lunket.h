/*
 * Lunket, the serial adapter library: the whole of its public face.
 *
 * A host drives one batch (one source written onto one to four targets)
 * through three plain functions, one JSON text in and one JSON text out:
 *
 *   handle = s4_bridge_create(createDocument);   one handle per batch
 *   reply  = s4_bridge_call(handle, request);    any number, one at a time
 *   free(reply);                                  every reply, with free()
 *   s4_bridge_destroy(handle);                    once, when the batch is over
 *
 * The create document is {"spec": <batch>, "contexts": [<job context>...],
 * "epoch": "<provider epoch>"}. A request is {"command": "<name>", ...}
 * naming one of "commitCaptured", "captureAdmissionAndCancel", "activate",
 * "nativeStage", "callback", "report", "transportFailed", "cancelTarget",
 * "cancel", "cleanupReceived", "receipt", "clientExited", "snapshot". A
 * reply is {"accepted": true, "commands": [...], "mayUnregister": ...,
 * "closedOperations": [...], "snapshot": {...}} (and "stageDiagnostic"
 * after "nativeStage"), or {"accepted": false, "reason": "..."}. The
 * commands ("writer", "verifier", "cancel", "release", each with its
 * "operation" and "slot") are what the host must do next.
 *
 * Texts are NUL-terminated UTF-8; ill-formed sequences read as U+FFFD. The
 * library starts no thread and keeps no state outside its handles: calls on
 * one handle must not overlap, different handles are independent.
 */
#ifndef LUNKET_H
#define LUNKET_H

#ifdef __cplusplus
extern "C" {
#endif

/* A new handle for the batch the create document describes, or NULL when
 * the document is refused (the reason is not reported). */
void *s4_bridge_create(const char *createDocument);

/* Runs one request on the batch and returns its reply, newly allocated: the
 * caller frees it with free(). A refused request is a reply with "accepted"
 * false, never a failure of the call; NULL only when no memory was left for
 * the reply. `handle` must come from s4_bridge_create and still be live. */
char *s4_bridge_call(void *handle, const char *request);

/* Ends the batch: the handle and everything behind it are released and
 * commands not yet delivered are dropped. NULL is ignored. */
void s4_bridge_destroy(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* LUNKET_H */
