/*
 * libolv_pirk: reach the remote clients of a game (phones, TVs, web pages and
 * their keyboards, mice and gamepads) through the local host service.
 *
 * What every function shares:
 *
 * - Results. Requests return an OLV_PIRK_ERROR_* code as int. OLV_PIRK_ERROR_NONE
 *   means only that the whole message was handed to the connection; the host's
 *   complaints come later through the error callback and name no request.
 *   Arguments that a request cannot send (a null text, a message type other
 *   than STRING or BYTES, a text that is not valid UTF-8) give
 *   OLV_PIRK_ERROR_REQUEST_INVALID and send nothing.
 * - Null handles. Every function accepts a null client or device handle and
 *   gives the result its comment names; the callback setters then do nothing.
 *   The library keeps no table of handles and cannot recognise a stale one.
 * - Threads. By default callbacks run on the library's own threads, one at a
 *   time, never at the same time as each other: the client, state, devices
 *   and message callbacks and the error callbacks of the host on its reader
 *   thread, the connection callback and the error of a failed "connect" on
 *   its connect thread. A session created by olv_pirk_init_ex with
 *   OLV_PIRK_DISPATCH_QUEUED runs every callback inside olv_pirk_dispatch on
 *   the game's thread instead. In both modes the client-removed calls that
 *   olv_pirk_release makes run on the thread that called it.
 * - Inside a callback the game may call every query and every request. It must
 *   not call olv_pirk_init or olv_pirk_release (release waits for the very
 *   thread the callback runs on).
 * - Lifetimes. A client handle is valid from the moment the client-added
 *   callback is entered until the client-removed callback for it returns (in
 *   queued mode: returns inside olv_pirk_dispatch). Its id and name strings
 *   live as long as the handle. A device handle and its name string live
 *   until the client's device list next changes (the devices-changed
 *   callback says so) and never longer than the client. The clients that
 *   olv_pirk_release reports are the exception: see there.
 * - olv_pirk_init, olv_pirk_init_ex, olv_pirk_release and olv_pirk_dispatch
 *   must not overlap with each other, and the first three with no other
 *   function of this header. (A request that does overlap olv_pirk_release
 *   still gets a code and touches no freed memory; see olv_pirk_release.)
 *
 * Concepts (README.md tells more). The game loads the library and has at
 * most one session. The host service, on 127.0.0.1 port 5516, is the only
 * peer: the library connects to it, announces the game with its web root in
 * the "connect" of every connection, and reconnects whenever it is lost.
 * Clients are the remote phones, TVs and web pages that the host reports in
 * its client lists, each with an id, a name, a state and input devices. The
 * game sets variables on a client; a layout is the variable
 * "controllerLayout", a text whose form the game and its controller page
 * agree on. Application messages carry a text both ways; STRING and BYTES
 * both travel as that text, so binary data is the game's to encode (base64,
 * say). OLV_PIRK_ERROR_NONE means handed to the connection; the host's
 * "messageAck" reports only what it could not deliver (9 to 12). Across a
 * reconnection the session and its clients remain; layouts and variables
 * are the game's to send again.
 *
 * Besides these functions the library exports one variable, pirk_session,
 * the pointer to its one session (null while none exists). Its type is the
 * library's own and is not declared here: a game must neither read nor
 * write it.
 */
#ifndef OLV_PIRK_H
#define OLV_PIRK_H

#include <stdbool.h>
#include <stdint.h>

/*
 * The version of this header. The build reads these three lines, so they are
 * the library's one statement of its version (the package files and the
 * DLL's version resource follow them). OLV_PIRK_VERSION packs them as
 * MAJOR * 10000 + MINOR * 100 + PATCH (1.1.0 is 10100), each part below 100,
 * so versions compare as plain numbers. olv_pirk_get_version() gives the
 * same number as compiled into the library that is loaded: a game checks at
 * start that the library is not older than the header it was built with, or
 * that the major versions agree (a new minor version only adds).
 */
#define OLV_PIRK_VERSION_MAJOR 1
#define OLV_PIRK_VERSION_MINOR 1
#define OLV_PIRK_VERSION_PATCH 0
#define OLV_PIRK_VERSION \
    (OLV_PIRK_VERSION_MAJOR * 10000 + OLV_PIRK_VERSION_MINOR * 100 + OLV_PIRK_VERSION_PATCH)

/*
 * OLV_PIRK_BUILDING is defined only while the library itself is compiled. A
 * game defines nothing: on Windows it then imports the functions from the DLL.
 * A program that links the library's sources into itself defines
 * OLV_PIRK_STATIC instead, which must never meet OLV_PIRK_BUILDING.
 */
#if defined(OLV_PIRK_BUILDING) && defined(OLV_PIRK_STATIC)
#error "Define OLV_PIRK_BUILDING or OLV_PIRK_STATIC, not both"
#endif

#if defined(_WIN32)
#if defined(OLV_PIRK_BUILDING)
#define OLV_PIRK_API __declspec(dllexport)
#elif defined(OLV_PIRK_STATIC)
#define OLV_PIRK_API
#else
#define OLV_PIRK_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define OLV_PIRK_API __attribute__((visibility("default")))
#else
#define OLV_PIRK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles: the library's records, never owned by the game. */
typedef struct olv_pirk_client olv_pirk_client;
typedef struct olv_pirk_device olv_pirk_device;

/* Result and error codes (7 is not assigned). */
enum {
    OLV_PIRK_ERROR_NONE = 0,
    /* No session, a null client handle, or a client kept from a released
     * session (until the next init). */
    OLV_PIRK_ERROR_INVALID_HANDLE = 1,
    /* The host refused a request ("failed" with "REQUEST_INVALID"); also the
     * result of a request whose arguments cannot be sent. */
    OLV_PIRK_ERROR_REQUEST_INVALID = 3,
    /* The connection broke while sending, the request's envelope is longer
     * than one frame (see "The frame limit"), or the host did not take it in
     * time: a request waits at most 5 seconds for the connection to take its
     * bytes, and at most as long for its turn behind other threads' requests. Past that the library drops the
     * connection (a message cut in the middle would spoil the stream) and
     * connects again as after any loss. */
    OLV_PIRK_ERROR_SEND_FAILED = 4,
    /* The library is not connected to the host service; nothing was sent. */
    OLV_PIRK_ERROR_NOT_CONNECTED = 5,
    /* Reported by the error callback: an application message was not delivered. */
    OLV_PIRK_ERROR_UNKNOWN_CLIENT_ID = 9,
    OLV_PIRK_ERROR_CLIENT_NOT_CONNECTED = 10,
    OLV_PIRK_ERROR_CLIENT_SEND_ERROR = 11,
    OLV_PIRK_ERROR_TIMEOUT = 12
};

/* Never reported by a callback: bases of the host's error codes, and
 * OLV_PIRK_ERROR_START_FAILED, which olv_pirk_init_ex returns when a session
 * already exists. */
enum {
    OLV_PIRK_ERROR_REQUEST_FAILED = 2,
    OLV_PIRK_ERROR_START_FAILED = 6,
    OLV_PIRK_ERROR_NOT_DELIVERED = 8
};

/* Client types. */
enum {
    OLV_PIRK_UNKNOWN_CLIENT_TYPE = 0,
    OLV_PIRK_MOBILE = 1,
    OLV_PIRK_TV = 2,
    OLV_PIRK_WEB = 3
};

/* How visible the game is on a client. */
enum {
    OLV_PIRK_VISIBLE = 0,
    OLV_PIRK_OUT_OF_FOCUS = 1,
    OLV_PIRK_NOT_VISIBLE = 2
};

/* Input device types. */
enum {
    OLV_PIRK_UNKNOWN_CONTROLLER_TYPE = 0,
    OLV_PIRK_KEYBOARD = 1,
    OLV_PIRK_MOUSE = 2,
    OLV_PIRK_GAMEPAD = 3
};

/* The property a state-changed callback reports. */
enum {
    OLV_PIRK_CONNECTED_CHANGED = 0,
    OLV_PIRK_INTERACTIVE_CHANGED = 1,
    OLV_PIRK_VISIBILITY_CHANGED = 2
};

/* Kinds of application message payload. Both travel as text. */
enum {
    OLV_PIRK_STRING = 0,
    OLV_PIRK_BYTES = 1
};

/* Client added, client removed, and a client's devices changed. */
typedef void (*olv_pirk_client_fn)(olv_pirk_client *client);
/* `error` is an OLV_PIRK_ERROR_* code. */
typedef void (*olv_pirk_error_fn)(int error);
/* `state` is an OLV_PIRK_*_CHANGED value: the property that changed. */
typedef void (*olv_pirk_state_fn)(olv_pirk_client *client, int state);
/* `type` is OLV_PIRK_STRING or OLV_PIRK_BYTES; `data` is the message's text
 * as received, valid only until the callback returns. */
typedef void (*olv_pirk_message_fn)(olv_pirk_client *client, int type, const char *data);

/* The connection to the host: 1 when it came up (its "connect" has gone out,
 * so requests reach the host from now on), 0 when it was lost. */
typedef void (*olv_pirk_connection_fn)(int connected);

/* How the library calls the game back (olv_pirk_options.dispatch). */
enum {
    /* On the library's own threads, as events happen (what olv_pirk_init does). */
    OLV_PIRK_DISPATCH_THREADS = 0,
    /* Only inside olv_pirk_dispatch, on the thread that calls it. */
    OLV_PIRK_DISPATCH_QUEUED = 1
};

/* Everything olv_pirk_init_ex needs. Set `size` to sizeof(olv_pirk_options),
 * so that later versions can add members at the end; zero the struct first.
 * A member that does not fit in `size` (a game built against an older
 * header) is taken as 0. */
typedef struct olv_pirk_options {
    uint32_t size;
    const char *web_root;                 /* null sends "" */
    olv_pirk_client_fn on_client_added;   /* each callback may be null */
    olv_pirk_client_fn on_client_removed;
    olv_pirk_error_fn on_error;
    olv_pirk_connection_fn on_connection_changed;
    int dispatch;                         /* an OLV_PIRK_DISPATCH_* value */
    /* Milliseconds between failed connection attempts while no host service
     * answers: 0 keeps the default of 1 ms; at most 1000
     * (OLV_PIRK_MAX_CONNECT_RETRY_MS). A longer pause costs less while the
     * host is away and finds it later once it starts. It never delays the
     * reconnect after a lost connection that had carried messages. */
    uint32_t connect_retry_ms;
} olv_pirk_options;

/* The longest olv_pirk_options.connect_retry_ms that olv_pirk_init_ex takes. */
#define OLV_PIRK_MAX_CONNECT_RETRY_MS 1000u

/* --- Version ------------------------------------------------------------- */

/*
 * The OLV_PIRK_VERSION of the library that is loaded, which may differ from
 * the header a game was compiled with: for instance
 *     if (olv_pirk_get_version() / 10000 != OLV_PIRK_VERSION_MAJOR ||
 *         olv_pirk_get_version() < OLV_PIRK_VERSION) ... the DLL is too old
 * Needs no session; any thread, any time.
 */
OLV_PIRK_API uint32_t olv_pirk_get_version(void);

/* --- Lifecycle ----------------------------------------------------------- */

/*
 * Creates the session and starts connecting to the host service in the
 * background; returns at once. The callbacks are in place before the
 * connection starts, so they may run before it returns. `web_root` is
 * copied (the game may free it on return; null is taken as the empty string)
 * and sent in the "connect" message of every connection.
 *
 * Any callback may be null: that notification is then dropped.
 * - on_client_added: on the reader thread while a client list is handled.
 *   The handle is valid from here on; set the client's callbacks here.
 * - on_client_removed: on the reader thread while a client list is handled,
 *   or on the thread that calls olv_pirk_release. The handle must not be
 *   used once it returns.
 * - on_error: on the reader thread for the host's errors (3, and 9 to 12 for
 *   undelivered messages), or on the connect thread with 4 or 5 when the
 *   "connect" of a new connection could not be sent.
 * olv_pirk_init_ex takes the same callbacks, a connection callback and the
 * choice of a queued dispatch.
 * Inside them every query and request is allowed; olv_pirk_init and
 * olv_pirk_release are not.
 *
 * If the connection threads cannot be started, the library is left without
 * a session and no callback is called. Calling it while a session exists is
 * a fatal error: the process prints "[Error] <file>:<line>: !pirk_session"
 * on standard output and aborts.
 */
OLV_PIRK_API void olv_pirk_init(const char *web_root, olv_pirk_client_fn on_client_added,
                                olv_pirk_client_fn on_client_removed, olv_pirk_error_fn on_error);

/*
 * Disconnects (reporting no lost connection), discards what a queued session
 * has not yet dispatched, waits until the library's threads have ended, then
 * calls on_client_removed once for every remaining client on the calling
 * thread; requests made inside those calls give OLV_PIRK_ERROR_NOT_CONNECTED.
 * No callback of any kind runs after it returns, and no device handle or
 * text changes any more.
 *
 * What was sent before it reaches the host: every request that returned
 * OLV_PIRK_ERROR_NONE before the call. From the call on requests give
 * OLV_PIRK_ERROR_NOT_CONNECTED; the library ends its sending side of the
 * connection, reads and drops what the host still sends (no callback), and
 * closes once the host has closed its end, so that the host reads everything
 * first. It waits for that at most 500 ms: a host that neither reads nor
 * closes may then lose what it had not read. So release returns within about
 * half a second whatever the host does (within a second even on a machine
 * under load), and at once when no connection is up; it also returns while
 * the library waits for a game that stopped pumping. (A callback that is
 * running on a library thread when it is called is waited for.)
 *
 * Those clients' handles are kept, detached, until the next olv_pirk_init or
 * olv_pirk_init_ex (or the library's unload): their queries give the last
 * values, their device handles stay readable, their requests give 1
 * (OLV_PIRK_ERROR_INVALID_HANDLE) and their callback setters store what is
 * never called. The memory kept is that of the clients present at release;
 * the next init frees it, and the handles are then invalid for good.
 *
 * Requests on other threads must not overlap it. If they do, each still
 * gives a code: the ones that start once the clients are detached give 1;
 * release waits for those already inside the stopped session, which return
 * at once. Every request pays one atomic count for this, and no lock.
 *
 * Without a session (before init, or a second time) it does nothing.
 * Never call it from inside a callback: it would wait for its own thread.
 */
OLV_PIRK_API void olv_pirk_release(void);

/*
 * Creates the session like olv_pirk_init, with the connection callback, the
 * choice of dispatch and the pause between failed connection attempts.
 * Returns 0 (OLV_PIRK_ERROR_NONE) once the session runs;
 * OLV_PIRK_ERROR_REQUEST_INVALID (3) for null options, a `size` too small to
 * hold `dispatch`, an unknown dispatch or a connect_retry_ms above 1000;
 * OLV_PIRK_ERROR_START_FAILED (6) when a session already exists (nothing
 * changes, and unlike olv_pirk_init the process goes on).
 *
 * Connecting: while no host service answers, the library tries again every
 * connect_retry_ms (0: every millisecond, which is what olv_pirk_init does).
 * A connection that is lost after it carried messages is made again at once.
 * One that the host ends before sending anything (a host that accepts and
 * closes, over and over) is followed by a pause before the next attempt:
 * 1 ms, doubling with each such connection, at most 100 ms.
 *
 * OLV_PIRK_DISPATCH_THREADS: the callbacks run on the threads that
 * olv_pirk_init names; on_connection_changed runs on the connect thread, 1
 * right after "connect" went out on a new connection (requests made inside
 * it, on any thread, already reach the host), 0 when that connection is
 * lost.
 *
 * OLV_PIRK_DISPATCH_QUEUED: the library calls nothing by itself. What the
 * host sends and the connection events wait in a queue, and every callback
 * (session and per-client) runs inside olv_pirk_dispatch on the game's
 * thread, in the order of events, with the same meaning and order as in
 * thread mode. A client handle then stays valid until its on_client_removed
 * has returned there, so that thread's queries and requests never race with
 * the library. The queue holds at most about 256 KiB of frames: past that
 * the library stops reading and the host waits (nothing is lost), until the
 * game pumps again. Connection events never wait: those queued since the
 * last message are merged, so that a host that comes and goes while the game
 * does not pump leaves at most a 0 then a 1 (and each failed "connect" error
 * once) instead of one pair per connection; the game still learns that the
 * connection went down, and the events keep their order with the messages.
 * A connection found gone while the queue is full (a request failed) makes
 * olv_pirk_is_connected false and requests give OLV_PIRK_ERROR_NOT_CONNECTED
 * at once; its 0 is queued after what it brought, and the next connection is
 * made only once the game has pumped what that connection had left waiting.
 * The exception is olv_pirk_release, which discards what is queued and calls
 * on_client_removed for the remaining clients on its own thread.
 *
 * In both modes a lost connection keeps the clients until the host's next
 * client list; after every connection-up the game should send again what
 * the host may have lost: its layouts and variables.
 */
OLV_PIRK_API int olv_pirk_init_ex(const olv_pirk_options *options);

/*
 * Queued dispatch: handles, on the calling thread, the events that were
 * queued when the call began, and returns how many: the host's frames and
 * the connection events alike, one each (a frame may call several callbacks
 * or none). Call it often (once per
 * frame, say); with nothing queued it costs one atomic load. Returns 0
 * without a session, in thread mode, and when called from inside one of the
 * callbacks it runs or while another thread is inside it. Do not let it
 * overlap olv_pirk_init or olv_pirk_release.
 */
OLV_PIRK_API int olv_pirk_dispatch(void);

/*
 * true while the connection to the host is up and its "connect" has gone
 * out, so that requests can reach the host; false without a session. It
 * tells the state of now: in queued mode it may already say what a queued
 * connection event will report. Any thread, any time.
 */
OLV_PIRK_API bool olv_pirk_is_connected(void);

/*
 * Sets the controller layout of every client. Without a session: 1
 * (OLV_PIRK_ERROR_INVALID_HANDLE) and nothing is sent. Not yet connected:
 * OLV_PIRK_ERROR_NOT_CONNECTED. A null `layout`: OLV_PIRK_ERROR_REQUEST_INVALID.
 * Allowed inside every callback.
 */
OLV_PIRK_API int olv_pirk_set_active_layout(const char *layout);

/* --- Client queries ------------------------------------------------------ */
/*
 * A null handle gives the value in brackets. They take no lock and are
 * allowed inside every callback. The connected, interactive and visibility
 * values may be read from any thread while the handle is valid. The devices
 * change only where frames are handled (the reader thread, or the thread
 * that pumps a queued session), so read them there: inside callbacks, or on
 * the pumping thread.
 */

/* An OLV_PIRK_* client type [-1]. */
OLV_PIRK_API int olv_pirk_client_get_type(olv_pirk_client *client);
/* The host's id for the client; it never changes and stays valid as long as
 * the handle [null]. */
OLV_PIRK_API const char *olv_pirk_client_get_id(olv_pirk_client *client);
/* The client's friendly name; it never changes and stays valid as long as the
 * handle [null]. */
OLV_PIRK_API const char *olv_pirk_client_get_name(olv_pirk_client *client);
/* The number of input devices [0]. */
OLV_PIRK_API uint32_t olv_pirk_client_get_device_count(olv_pirk_client *client);
/* The device at `index`, a position in the client's device list (0 to the
 * count less one, in the host's order), not the host's number for a device
 * (olv_pirk_client_device_get_index); null when `index` is not below the
 * count [null]. Valid until the client's device list next changes: fetch it
 * again after a devices-changed callback. */
OLV_PIRK_API olv_pirk_device *olv_pirk_client_get_device(olv_pirk_client *client, uint32_t index);
OLV_PIRK_API bool olv_pirk_client_is_connected(olv_pirk_client *client);   /* [false] */
OLV_PIRK_API bool olv_pirk_client_is_interactive(olv_pirk_client *client); /* [false] */
/* An OLV_PIRK_* visibility [2, OLV_PIRK_NOT_VISIBLE]. */
OLV_PIRK_API int olv_pirk_client_get_visibility(olv_pirk_client *client);

/* --- Device queries (null device handle: the value in brackets) ---------- */

/* An OLV_PIRK_* device type [0, OLV_PIRK_UNKNOWN_CONTROLLER_TYPE]. */
OLV_PIRK_API int olv_pirk_client_device_get_type(olv_pirk_device *device);
/* The host's own number for the device [0]; not its position in the list
 * that olv_pirk_client_get_device walks, which it need not equal. */
OLV_PIRK_API uint32_t olv_pirk_client_device_get_index(olv_pirk_device *device);
/* The device's friendly name, valid as long as the device handle [null]. */
OLV_PIRK_API const char *olv_pirk_client_device_get_name(olv_pirk_device *device);

/* --- Client requests ----------------------------------------------------- */
/*
 * A null handle gives 1 (OLV_PIRK_ERROR_INVALID_HANDLE) and sends nothing; a
 * null text gives OLV_PIRK_ERROR_REQUEST_INVALID. They run on the calling
 * thread, take no lock that a callback holds and are allowed inside every
 * callback; sent from several threads at once, each message still travels
 * whole.
 */

/* Sets this client's controller layout (the variable "controllerLayout"). */
OLV_PIRK_API int olv_pirk_client_set_active_layout(olv_pirk_client *client, const char *layout);
/* Sets a named variable on this client. */
OLV_PIRK_API int olv_pirk_client_set_variable(olv_pirk_client *client, const char *name,
                                              const char *value);
/* Sends an application message; `type` is OLV_PIRK_STRING or OLV_PIRK_BYTES,
 * any other value gives OLV_PIRK_ERROR_REQUEST_INVALID. A failed delivery is
 * reported later through the error callback (9 to 12). */
OLV_PIRK_API int olv_pirk_client_send_message(olv_pirk_client *client, int type, const char *data);

/*
 * The frame limit. Each request travels as one JSON text, its envelope, of
 * at most 16384 bytes; a longer one gives OLV_PIRK_ERROR_SEND_FAILED and
 * sends nothing. The envelope counts after escaping: '"', '\\' and the
 * control characters \b \f \n \r \t take 2 bytes each, every other byte
 * below 0x20 takes 6 (\u00xx), and every other byte, UTF-8 sequences
 * included, takes 1. Around the escaped texts come the member names, the
 * client's id and, for a message, its kind and its id, whose decimal digits
 * grow with the count of messages sent. A STRING message for the client
 * "c1" with a five-digit id has 87 bytes around its payload, which may then
 * take 16297 bytes once escaped (one more for BYTES, a shorter kind name).
 *
 * The checks below answer exactly, without sending: each writes the
 * envelope its request would write, with the same code, and gives the
 * result of the request for the envelope alone: OLV_PIRK_ERROR_NONE when it
 * fits, OLV_PIRK_ERROR_SEND_FAILED (4) when it is too long, and for a null
 * handle, a client kept from a released session, a null text, a bad type
 * and a text that is not valid UTF-8 the same code as the request
 * (1 or 3). The connection plays no part: not connected, they still
 * answer, where the request would give OLV_PIRK_ERROR_NOT_CONNECTED. A
 * message is measured with the id that the next message will take (a
 * message sent by another thread in between may lengthen it by a digit).
 * They take no message id, no lock, and are allowed everywhere the request
 * is. A session-wide layout (olv_pirk_set_active_layout) names no client,
 * so a layout that fits a client fits it too.
 */
OLV_PIRK_API int olv_pirk_client_check_active_layout(olv_pirk_client *client, const char *layout);
OLV_PIRK_API int olv_pirk_client_check_variable(olv_pirk_client *client, const char *name,
                                                const char *value);
OLV_PIRK_API int olv_pirk_client_check_message(olv_pirk_client *client, int type, const char *data);

/* --- Client callbacks ---------------------------------------------------- */
/*
 * Each replaces the client's callback of its kind; a null function removes
 * it, and a null handle does nothing. The callback receives the same handle
 * as on_client_added. They run on the reader thread (queued: inside
 * olv_pirk_dispatch), one at a time, and end with the client: there is
 * nothing to unregister. They may be set from any thread at any time while
 * the handle is valid, also while the client's events arrive: an event is
 * delivered to the old callback or to the new one, whole, and a callback
 * under way finishes. Inside them every query and request is allowed;
 * olv_pirk_init, olv_pirk_init_ex and olv_pirk_release are not.
 */

/* Called once for each of connected, interactive and visibility (in that
 * order) that a client list changes; the query already gives the new value. */
OLV_PIRK_API void olv_pirk_client_set_on_state_changed(olv_pirk_client *client,
                                                       olv_pirk_state_fn callback);
/* Called once per client list that changes the client's devices, after its
 * state calls. Every device handle fetched before it is invalid. */
OLV_PIRK_API void olv_pirk_client_set_on_devices_changed(olv_pirk_client *client,
                                                         olv_pirk_client_fn callback);
/* Called for each application message the client sends. */
OLV_PIRK_API void olv_pirk_client_set_on_message_received(olv_pirk_client *client,
                                                          olv_pirk_message_fn callback);

#ifdef __cplusplus
}
#endif

#endif /* OLV_PIRK_H */
