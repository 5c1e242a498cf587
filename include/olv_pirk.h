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
 * - Threads. Callbacks run on the library's own threads, one at a time, never
 *   at the same time as each other: the client, state, devices and message
 *   callbacks and the error callbacks of the host on its reader thread, the
 *   error of a failed "connect" on its connect thread. The one exception:
 *   the client-removed calls that olv_pirk_release makes run on the thread
 *   that called it.
 * - Inside a callback the game may call every query and every request. It must
 *   not call olv_pirk_init or olv_pirk_release (release waits for the very
 *   thread the callback runs on).
 * - Lifetimes. A client handle is valid from the moment the client-added
 *   callback is entered until the client-removed callback for it returns. Its
 *   id and name strings live as long as the handle. A device handle and its
 *   name string live until the client's device list next changes (the
 *   devices-changed callback says so) and never longer than the client.
 * - olv_pirk_init and olv_pirk_release must not overlap with each other or with
 *   any other function of this header.
 */
#ifndef OLV_PIRK_H
#define OLV_PIRK_H

#include <stdbool.h>
#include <stdint.h>

#if defined(OLV_PIRK_BUILDING) && defined(OLV_PIRK_USING_DLL)
#error "Define OLV_PIRK_BUILDING or OLV_PIRK_USING_DLL, not both"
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
    /* No session, a null client handle, or a client of a released session. */
    OLV_PIRK_ERROR_INVALID_HANDLE = 1,
    /* The host refused a request ("failed" with "REQUEST_INVALID"); also the
     * result of a request whose arguments cannot be sent. */
    OLV_PIRK_ERROR_REQUEST_INVALID = 3,
    /* The connection broke while sending, or the message exceeds 16384 bytes. */
    OLV_PIRK_ERROR_SEND_FAILED = 4,
    /* The library is not connected to the host service; nothing was sent. */
    OLV_PIRK_ERROR_NOT_CONNECTED = 5,
    /* Reported by the error callback: an application message was not delivered. */
    OLV_PIRK_ERROR_UNKNOWN_CLIENT_ID = 9,
    OLV_PIRK_ERROR_CLIENT_NOT_CONNECTED = 10,
    OLV_PIRK_ERROR_CLIENT_SEND_ERROR = 11,
    OLV_PIRK_ERROR_TIMEOUT = 12
};

/* Never reported themselves: bases of the host's error codes, and the failed
 * start that olv_pirk_init handles by leaving the library without a session. */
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

typedef void (*olv_pirk_client_fn)(olv_pirk_client *client);
typedef void (*olv_pirk_error_fn)(int error);
typedef void (*olv_pirk_state_fn)(olv_pirk_client *client, int state);
/* `data` is valid only until the callback returns. */
typedef void (*olv_pirk_message_fn)(olv_pirk_client *client, int type, const char *data);

/* --- Lifecycle ----------------------------------------------------------- */

/*
 * Creates the session and starts connecting to the host service in the
 * background; returns at once. `web_root` is copied and sent in the "connect"
 * message of every connection (null sends the empty string). Any callback may
 * be null. client_added and client_removed run on the reader thread while a
 * client list is handled; on_error on the reader thread (host errors) or the
 * connect thread (a "connect" that could not be sent). Inside client_added,
 * client_removed and on_error the game must not call olv_pirk_init or
 * olv_pirk_release.
 * Calling it while a session exists stops the process with an assertion line.
 */
OLV_PIRK_API void olv_pirk_init(const char *web_root, olv_pirk_client_fn on_client_added,
                                olv_pirk_client_fn on_client_removed, olv_pirk_error_fn on_error);

/*
 * Stops the connection, waits for the library's threads, then reports every
 * remaining client through client_removed on the calling thread. No callback
 * runs after it returns. Without a session it does nothing. Never call it
 * from inside a callback.
 */
OLV_PIRK_API void olv_pirk_release(void);

/* Sets the controller layout of every client. Without a session: 1 (INVALID_HANDLE). */
OLV_PIRK_API int olv_pirk_set_active_layout(const char *layout);

/* --- Client queries (null handle: the value in brackets) ----------------- */

/* An OLV_PIRK_* client type [-1]. */
OLV_PIRK_API int olv_pirk_client_get_type(olv_pirk_client *client);
/* The host's id for the client, valid as long as the handle [null]. */
OLV_PIRK_API const char *olv_pirk_client_get_id(olv_pirk_client *client);
/* The client's friendly name, valid as long as the handle [null]. */
OLV_PIRK_API const char *olv_pirk_client_get_name(olv_pirk_client *client);
/* The number of input devices [0]. */
OLV_PIRK_API uint32_t olv_pirk_client_get_device_count(olv_pirk_client *client);
/* The device at `index`, null when `index` is not below the count [null]. */
OLV_PIRK_API olv_pirk_device *olv_pirk_client_get_device(olv_pirk_client *client, uint32_t index);
OLV_PIRK_API bool olv_pirk_client_is_connected(olv_pirk_client *client);   /* [false] */
OLV_PIRK_API bool olv_pirk_client_is_interactive(olv_pirk_client *client); /* [false] */
/* An OLV_PIRK_* visibility [2, OLV_PIRK_NOT_VISIBLE]. */
OLV_PIRK_API int olv_pirk_client_get_visibility(olv_pirk_client *client);

/* --- Device queries (null handle: the value in brackets) ----------------- */

/* An OLV_PIRK_* device type [0, OLV_PIRK_UNKNOWN_CONTROLLER_TYPE]. */
OLV_PIRK_API int olv_pirk_client_device_get_type(olv_pirk_device *device);
/* The device's index as the host numbers it [0]. */
OLV_PIRK_API uint32_t olv_pirk_client_device_get_index(olv_pirk_device *device);
/* The device's friendly name, valid as long as the device handle [null]. */
OLV_PIRK_API const char *olv_pirk_client_device_get_name(olv_pirk_device *device);

/* --- Client requests (null handle: 1, INVALID_HANDLE) -------------------- */

/* Sets this client's controller layout (the variable "controllerLayout"). */
OLV_PIRK_API int olv_pirk_client_set_active_layout(olv_pirk_client *client, const char *layout);
/* Sets a named variable on this client. */
OLV_PIRK_API int olv_pirk_client_set_variable(olv_pirk_client *client, const char *name,
                                              const char *value);
/* Sends an application message; `type` is OLV_PIRK_STRING or OLV_PIRK_BYTES.
 * A failed delivery is reported later through the error callback (9 to 12). */
OLV_PIRK_API int olv_pirk_client_send_message(olv_pirk_client *client, int type, const char *data);

/* --- Client callbacks (null handle: nothing happens) --------------------- */
/*
 * Each replaces the client's callback of its kind; a null function removes
 * it. All run on the reader thread and end with the client. Set them inside
 * client_added or another callback of the same client.
 * Inside a devices-changed callback do not call olv_pirk_init or
 * olv_pirk_release; fetch device handles again afterwards.
 */
OLV_PIRK_API void olv_pirk_client_set_on_state_changed(olv_pirk_client *client,
                                                       olv_pirk_state_fn callback);
OLV_PIRK_API void olv_pirk_client_set_on_devices_changed(olv_pirk_client *client,
                                                         olv_pirk_client_fn callback);
OLV_PIRK_API void olv_pirk_client_set_on_message_received(olv_pirk_client *client,
                                                          olv_pirk_message_fn callback);

#ifdef __cplusplus
}
#endif

#endif /* OLV_PIRK_H */
