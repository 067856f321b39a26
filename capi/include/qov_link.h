/* qov_link.h: the phone's side of the link as a plain C interface, for apps that bind to C (JNI, Swift,
 * Python ctypes) rather than link the C++ libraries. Usable from C99 and C++.
 *
 * A client dials one host (by its public key and addresses) and keeps one connection to it; every call is
 * a request on a stream of its own and returns the host's answer as one line of JSON in its wire form, e.g.
 * {"result":"pong"}. Calls block the calling thread until the answer, the time limit or a failure; the
 * client does its I/O on a thread of its own, so any number of threads may call one client at once.
 *
 * Memory: every string the library hands out (answers, deltas, error texts, keys) is the caller's, to be
 * released with qov_link_string_free; every handle with its own free function. Strings passed in are
 * only read during the call. No pointer handed out refers to the client's memory.
 *
 * Errors: every call returns a qov_link_status. Where a call takes `char** error`, a failing call puts a
 * text there saying what went wrong (NULL may be passed to not get it; it is set to NULL on success).
 *
 * Every call sets each of its string and handle out-parameters (answer, error, delta, id, handles) to NULL
 * first, before it looks at any other argument, and only then may fill them: a variable passed again after
 * its string was freed never comes back holding that freed pointer, whatever the call returns.
 */
#ifndef QOV_LINK_H
#define QOV_LINK_H

#include <stddef.h>
#include <stdint.h>

#if defined(QOV_LINK_BUILDING)
#define QOV_LINK_API __attribute__((visibility("default")))
#else
#define QOV_LINK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum qov_link_status {
    QOV_LINK_OK = 0,
    QOV_LINK_INVALID_ARGUMENT = 1, /* a NULL or malformed argument: a bad URI, record, request or key file */
    QOV_LINK_UNREACHABLE = 2,      /* the host could not be dialled (no answer to the handshake, refused) */
    QOV_LINK_TIMED_OUT = 3,        /* connected, but no answer within the time limit */
    QOV_LINK_ERROR_ANSWER = 4,     /* the host answered `error`: the answer holds it, the error its text */
    QOV_LINK_PROTOCOL = 5,         /* an answer that could not be read, or of a kind the call does not expect */
    QOV_LINK_CLOSED = 6,           /* the connection or stream ended, a follow ended, or the client is freed */
    QOV_LINK_NO_MEMORY = 7,
    QOV_LINK_IO = 8,      /* a local failure: binding the phone's socket, reading the key file */
    QOV_LINK_INTERNAL = 9 /* a fault of the library itself */
} qov_link_status;

typedef struct qov_link_client qov_link_client;
typedef struct qov_link_follow qov_link_follow;

/* Options of a client. Set `size` to sizeof(qov_link_options) (qov_link_options_init does, with the
 * defaults): the library reads only the members that fit in `size`, so a program built against an older,
 * shorter struct keeps working with a newer library, and the struct only ever grows at its end. */
typedef struct qov_link_options {
    size_t size;
    /* Limit on each call, a connect included, in milliseconds; for a follow, on opening it. 0: none.
     * Default 30000. */
    uint32_t timeout_ms;
    /* The phone's lasting identity: a file of 64 hex digits (an Ed25519 seed), as qov_link_key_generate
     * makes. A host that trusts device keys knows a paired phone by it. NULL (and no key_seed_hex): a fresh
     * key for this client. */
    const char* key_file;
    /* The phone's own socket, "ADDRESS:PORT" ("[::1]:0" for IPv6). NULL: every interface, any port. */
    const char* bind_address;
    /* The phone's lasting identity from memory, for an app that keeps it in the platform's keystore: the
     * 64 hex digits of an Ed25519 seed, as qov_link_key_generate makes and a key file holds. Read during
     * qov_link_client_new(_uri) only. Giving both this and key_file is QOV_LINK_INVALID_ARGUMENT. NULL:
     * key_file decides. */
    const char* key_seed_hex;
} qov_link_options;

QOV_LINK_API void qov_link_options_init(qov_link_options* options);

/* The project's version, "MAJOR.MINOR.PATCH"; a static string. */
QOV_LINK_API const char* qov_link_version(void);
/* A short English text for the status; a static string ("unknown status" for values not listed). */
QOV_LINK_API const char* qov_link_status_text(qov_link_status status);

QOV_LINK_API void qov_link_string_free(char* text);

/* A fresh phone identity: 64 hex digits of an Ed25519 seed for the app to keep secret (the content of a
 * key file, without a line ending). */
QOV_LINK_API qov_link_status qov_link_key_generate(char** seed_hex);
/* Writes a fresh key into a new file, owner-only (0600), as qov_link_options.key_file reads it. Fails if
 * the file exists. */
QOV_LINK_API qov_link_status qov_link_key_file_create(const char* path, char** error);

/* A client of the host named by a pairing URI ("qov-link:?id=...&addr=...&code=..."), whose code is the
 * token of the pair call that redeems it. */
QOV_LINK_API qov_link_status qov_link_client_new_uri(const char* pairing_uri, const qov_link_options* options,
                                                     qov_link_client** client, char** error);
/* A client of the host with the address record "<64 hex id>@ADDRESS:PORT,..." and token. */
QOV_LINK_API qov_link_status qov_link_client_new(const char* address_record, const char* token,
                                                 const qov_link_options* options, qov_link_client** client,
                                                 char** error);
/* Closes the client's connection and stops its thread. Calls in flight on other threads return
 * QOV_LINK_CLOSED, and this waits for them to return (a few seconds at most); open follows end, a callback
 * follow with its last call (their handles stay valid until freed). No call may be started on the client
 * once this has begun. From a follow callback of the same client it returns at once and a thread of the
 * library's does the waiting. NULL is ignored. */
QOV_LINK_API void qov_link_client_free(qov_link_client* client);

/* The phone's public key as 64 hex digits. */
QOV_LINK_API qov_link_status qov_link_client_id(const qov_link_client* client, char** id_hex);
/* The host's address record the client dials, "<64 hex id>@ADDRESS:PORT,...", as qov_link_client_new
 * takes it: what an app keeps, with the credential, to make its next client. */
QOV_LINK_API qov_link_status qov_link_client_host(const qov_link_client* client, char** record);
/* The credential the client presents: the phone's own credential once a pairing handed one over (the
 * pair answer's "token"), else the token or code it was made with. A secret, for the app's keystore. */
QOV_LINK_API qov_link_status qov_link_client_credential(const qov_link_client* client, char** credential);

/* The calls. Each sets *answer to the host's answer (also an `error` answer, with QOV_LINK_ERROR_ANSWER),
 * or to NULL when there is none. Not from the client's own thread (a follow callback): that would wait on
 * itself, and is refused with QOV_LINK_INVALID_ARGUMENT. */

/* Pairs under `device`. A pairing code's answer carries the phone's lasting credential ("token"), which
 * the client uses for its calls from then on; an app keeps it (qov_link_client_credential gives it, with
 * no JSON to read) to make the next client with. */
QOV_LINK_API qov_link_status qov_link_pair(qov_link_client* client, const char* device, char** answer, char** error);
QOV_LINK_API qov_link_status qov_link_ping(qov_link_client* client, char** answer, char** error);
QOV_LINK_API qov_link_status qov_link_list_endpoints(qov_link_client* client, char** answer, char** error);
/* json_payload: a JSON value's text; NULL for {}. */
QOV_LINK_API qov_link_status qov_link_send(qov_link_client* client, const char* target, const char* from,
                                           const char* json_payload, const char* body, char** answer, char** error);
/* after: NULL for none. */
QOV_LINK_API qov_link_status qov_link_digest(qov_link_client* client, const char* endpoint, const uint64_t* after,
                                             char** answer, char** error);
/* limit 0: every entry. */
QOV_LINK_API qov_link_status qov_link_history(qov_link_client* client, const char* endpoint, uint32_t limit,
                                              char** answer, char** error);
QOV_LINK_API qov_link_status qov_link_history_all(qov_link_client* client, uint32_t limit, char** answer, char** error);
/* The host removes what it handed out once the answer has reached the phone; a drain whose answer is lost
 * hands the same entries out again. */
QOV_LINK_API qov_link_status qov_link_drain(qov_link_client* client, const char* device, char** answer, char** error);
/* Any request as its JSON text, its token included, e.g. {"rpc":"ping","token":"..."}. */
QOV_LINK_API qov_link_status qov_link_exchange(qov_link_client* client, const char* request_json, char** answer,
                                               char** error);

/* ---- following an endpoint's digest ----
 *
 * Pull: qov_link_follow_open, then qov_link_follow_next until it returns something other than QOV_LINK_OK
 * or QOV_LINK_TIMED_OUT. Push: qov_link_follow_start, whose callback the library calls on its own thread.
 * Either way qov_link_follow_close ends the follow early and qov_link_follow_free releases the handle. */

QOV_LINK_API qov_link_status qov_link_follow_open(qov_link_client* client, const char* endpoint,
                                                  qov_link_follow** follow, char** error);
/* Waits up to timeout_ms (negative: without limit) for the next delta, which it puts in *delta (the
 * delta's own text, not its JSON wrapping). QOV_LINK_TIMED_OUT: none yet, the follow goes on and the next
 * call picks up where this one left off. QOV_LINK_CLOSED: the host ended the stream (the followed digest
 * ended) or the follow was closed; *error is NULL when the host ended it. QOV_LINK_ERROR_ANSWER: the host
 * refused (its text in *error). One thread at a time per follow. */
QOV_LINK_API qov_link_status qov_link_follow_next(qov_link_follow* follow, int32_t timeout_ms, char** delta,
                                                  char** error);

/* Called on the library's thread: for each delta with QOV_LINK_OK and the delta's text, then exactly once
 * more with the status that ended the follow (QOV_LINK_CLOSED when the host ended it or it was closed,
 * another status on a failure) and delta NULL; `error` is NULL or the failure's text. The strings are
 * valid during the call only. The callback must not block for long (it holds up the client's I/O) and must
 * not make blocking calls of the same client; it may close or free its follow (the last call still comes,
 * after it returns) and free the client. The follow's opening may not have returned yet at the first call. */
typedef void (*qov_link_delta_callback)(void* user_data, qov_link_status status, const char* delta, const char* error);
QOV_LINK_API qov_link_status qov_link_follow_start(qov_link_client* client, const char* endpoint,
                                                   qov_link_delta_callback callback, void* user_data,
                                                   qov_link_follow** follow, char** error);

/* Ends the follow: the host stops following at once. A waiting qov_link_follow_next returns
 * QOV_LINK_CLOSED; for a callback follow, once this returns the callback has had its last call (closed from
 * inside the callback, that call follows when the callback returns). Idempotent. */
QOV_LINK_API void qov_link_follow_close(qov_link_follow* follow);
/* Closes the follow if open and releases the handle. NULL is ignored. */
QOV_LINK_API void qov_link_follow_free(qov_link_follow* follow);

#ifdef __cplusplus
}
#endif

#endif /* QOV_LINK_H */
