/*
 * A small game on libolv_pirk, in plain C and through the public header only.
 *
 * It prints every client that arrives or leaves, follows each client's state,
 * devices and messages, sends each new client a controller layout and a
 * greeting variable, and answers every message. It runs until Ctrl-C, until a
 * number of seconds has passed, or until a number of clients has left.
 *
 * The library calls back on its own threads. A game must not touch its own
 * data from there without a lock, and should do as little as possible inside
 * a callback. This sample shows the usual pattern: each callback turns what it
 * learnt into a line of text, pushes it onto a small mutex-protected queue and
 * returns; the game's main loop drains the queue once a frame. Everything a
 * callback needs from a handle (the id, the name, the devices) is copied into
 * the text while the callback runs, because a client handle must not be used
 * once its client-removed callback has returned, and a device handle not once
 * the devices have changed again.
 */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L
#endif

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "olv_pirk.h"

/* --- A lock that works in C99 on both systems ---------------------------- */

#ifdef _WIN32
typedef CRITICAL_SECTION game_lock;
static void lock_init(game_lock *lock) { InitializeCriticalSection(lock); }
static void lock_destroy(game_lock *lock) { DeleteCriticalSection(lock); }
static void lock_take(game_lock *lock) { EnterCriticalSection(lock); }
static void lock_give(game_lock *lock) { LeaveCriticalSection(lock); }
static void sleep_ms(unsigned ms) { Sleep(ms); }
#else
typedef pthread_mutex_t game_lock;
static void lock_init(game_lock *lock) { pthread_mutex_init(lock, NULL); }
static void lock_destroy(game_lock *lock) { pthread_mutex_destroy(lock); }
static void lock_take(game_lock *lock) { pthread_mutex_lock(lock); }
static void lock_give(game_lock *lock) { pthread_mutex_unlock(lock); }
static void sleep_ms(unsigned ms)
{
    struct timespec pause;
    pause.tv_sec = (time_t)(ms / 1000);
    pause.tv_nsec = (long)(ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}
#endif

/* --- The queue from the library's threads to the game's loop ------------- */

typedef struct game_event {
    struct game_event *next;
    char text[];
} game_event;

static struct {
    game_lock lock;
    game_event *head; /* guarded by lock */
    game_event *tail; /* guarded by lock */
    int clients_left; /* guarded by lock */
} events;

/* Formats one line and queues it. Called from callbacks on the library's
 * threads and from the main thread alike. */
static void post(const char *format, ...)
{
    va_list arguments;
    va_list again;
    int length;
    game_event *event;

    va_start(arguments, format);
    va_copy(again, arguments);
    length = vsnprintf(NULL, 0, format, arguments);
    va_end(arguments);
    if (length < 0) {
        va_end(again);
        return;
    }
    event = malloc(sizeof *event + (size_t)length + 1);
    if (event == NULL) {
        va_end(again);
        return;
    }
    vsnprintf(event->text, (size_t)length + 1, format, again);
    va_end(again);
    event->next = NULL;

    lock_take(&events.lock);
    if (events.tail != NULL)
        events.tail->next = event;
    else
        events.head = event;
    events.tail = event;
    lock_give(&events.lock);
}

/* Prints and frees what the callbacks queued. The lock is held only to take
 * the list, never while printing. */
static void drain(void)
{
    game_event *event;

    lock_take(&events.lock);
    event = events.head;
    events.head = NULL;
    events.tail = NULL;
    lock_give(&events.lock);

    while (event != NULL) {
        game_event *next = event->next;
        printf("[game] %s\n", event->text);
        free(event);
        event = next;
    }
    fflush(stdout);
}

static int clients_left(void)
{
    int count;
    lock_take(&events.lock);
    count = events.clients_left;
    lock_give(&events.lock);
    return count;
}

/* --- Names of the library's values --------------------------------------- */

static const char *text_or_none(const char *text) { return text != NULL ? text : "(none)"; }

static const char *client_type_name(int type)
{
    switch (type) {
    case OLV_PIRK_MOBILE: return "MOBILE";
    case OLV_PIRK_TV: return "TV";
    case OLV_PIRK_WEB: return "WEB";
    default: return "UNKNOWN_CLIENT_TYPE";
    }
}

static const char *visibility_name(int visibility)
{
    switch (visibility) {
    case OLV_PIRK_VISIBLE: return "VISIBLE";
    case OLV_PIRK_OUT_OF_FOCUS: return "OUT_OF_FOCUS";
    default: return "NOT_VISIBLE";
    }
}

static const char *device_type_name(int type)
{
    switch (type) {
    case OLV_PIRK_KEYBOARD: return "KEYBOARD";
    case OLV_PIRK_MOUSE: return "MOUSE";
    case OLV_PIRK_GAMEPAD: return "GAMEPAD";
    default: return "UNKNOWN_CONTROLLER_TYPE";
    }
}

static const char *result_name(int result)
{
    switch (result) {
    case OLV_PIRK_ERROR_NONE: return "OK";
    case OLV_PIRK_ERROR_INVALID_HANDLE: return "INVALID_HANDLE";
    case OLV_PIRK_ERROR_REQUEST_INVALID: return "REQUEST_INVALID";
    case OLV_PIRK_ERROR_SEND_FAILED: return "SEND_FAILED";
    case OLV_PIRK_ERROR_NOT_CONNECTED: return "NOT_CONNECTED";
    case OLV_PIRK_ERROR_UNKNOWN_CLIENT_ID: return "UNKNOWN_CLIENT_ID";
    case OLV_PIRK_ERROR_CLIENT_NOT_CONNECTED: return "CLIENT_NOT_CONNECTED";
    case OLV_PIRK_ERROR_CLIENT_SEND_ERROR: return "CLIENT_SEND_ERROR";
    case OLV_PIRK_ERROR_TIMEOUT: return "TIMEOUT";
    default: return "unknown result";
    }
}

/* Appends the client's devices to `out` (of `size` bytes, always terminated). */
static void describe_devices(olv_pirk_client *client, char *out, size_t size)
{
    uint32_t count = olv_pirk_client_get_device_count(client);
    uint32_t i;
    size_t used = strlen(out);

    if (count == 0) {
        snprintf(out + used, size - used, "no devices");
        return;
    }
    for (i = 0; i < count && used + 1 < size; ++i) {
        olv_pirk_device *device = olv_pirk_client_get_device(client, i);
        snprintf(out + used, size - used, "%s%s #%u \"%s\"", i > 0 ? ", " : "",
                 device_type_name(olv_pirk_client_device_get_type(device)),
                 (unsigned)olv_pirk_client_device_get_index(device),
                 text_or_none(olv_pirk_client_device_get_name(device)));
        used = strlen(out);
    }
}

static void describe_client(olv_pirk_client *client, char *out, size_t size)
{
    snprintf(out, size, "%s \"%s\" %s, %s, %s, %s, ", text_or_none(olv_pirk_client_get_id(client)),
             text_or_none(olv_pirk_client_get_name(client)),
             client_type_name(olv_pirk_client_get_type(client)),
             olv_pirk_client_is_connected(client) ? "connected" : "not connected",
             olv_pirk_client_is_interactive(client) ? "interactive" : "not interactive",
             visibility_name(olv_pirk_client_get_visibility(client)));
    describe_devices(client, out, size);
}

/* --- Callbacks: they run on the library's threads ------------------------ */

/* The controller a client shows: two buttons to hold and an analogue stick
 * (see read_controller for what it sends). */
static const char controller_layout[] =
    "{\"layout\":\"gamepad\",\"buttons\":[\"A\",\"B\"],\"stick\":true}";

static void on_state_changed(olv_pirk_client *client, int state)
{
    const char *id = text_or_none(olv_pirk_client_get_id(client));
    switch (state) {
    case OLV_PIRK_CONNECTED_CHANGED:
        post("%s: connected is now %s", id, olv_pirk_client_is_connected(client) ? "yes" : "no");
        break;
    case OLV_PIRK_INTERACTIVE_CHANGED:
        post("%s: interactive is now %s", id,
             olv_pirk_client_is_interactive(client) ? "yes" : "no");
        break;
    case OLV_PIRK_VISIBILITY_CHANGED:
        post("%s: visibility is now %s", id,
             visibility_name(olv_pirk_client_get_visibility(client)));
        break;
    default:
        post("%s: unknown state change %d", id, state);
        break;
    }
}

/* The old device handles are gone now: read the devices afresh. */
static void on_devices_changed(olv_pirk_client *client)
{
    char devices[1024] = "";
    describe_devices(client, devices, sizeof devices);
    post("%s: devices changed: %s", text_or_none(olv_pirk_client_get_id(client)), devices);
}

/* What a controller sends, as the simulator's page and phones send it:
 * "press <button>" and "release <button>" when a button is held and let go,
 * "stick <x> <y>" (each from -1 to 1, y up) while the stick moves. Writes the
 * game's answer to `out`; 0 when the text is none of these. */
static int read_controller(const char *data, char *out, size_t size)
{
    double x, y;
    char rest;

    if (strncmp(data, "press ", 6) == 0 && data[6] != '\0') {
        snprintf(out, size, "You pressed %s", data + 6);
        return 1;
    }
    if (strncmp(data, "release ", 8) == 0 && data[8] != '\0') {
        snprintf(out, size, "You released %s", data + 8);
        return 1;
    }
    if (sscanf(data, "stick %lf %lf%c", &x, &y, &rest) == 2 && x >= -1.0 && x <= 1.0 &&
        y >= -1.0 && y <= 1.0) {
        /* Where it points, in eight directions, with a dead zone at rest. */
        const char *vertical = y > 0.38 ? "up" : y < -0.38 ? "down" : "";
        const char *horizontal = x > 0.38 ? "right" : x < -0.38 ? "left" : "";
        if (*vertical == '\0' && *horizontal == '\0')
            snprintf(out, size, "Stick at rest");
        else
            snprintf(out, size, "Stick %s%s%s", vertical,
                     *vertical != '\0' && *horizontal != '\0' ? "-" : "", horizontal);
        return 1;
    }
    return 0;
}

/* `data` lives only until this callback returns; the answer is sent from
 * right here, which the library allows inside every callback. */
static void on_message_received(olv_pirk_client *client, int type, const char *data)
{
    const char *id = text_or_none(olv_pirk_client_get_id(client));
    size_t length = strlen(data);
    size_t size = length + 32;
    char *answer = malloc(size);
    int result;

    post("message from %s (%s): %s", id, type == OLV_PIRK_BYTES ? "bytes" : "string", data);
    if (answer == NULL)
        return;
    if (type != OLV_PIRK_STRING || !read_controller(data, answer, size))
        snprintf(answer, size, "You said: %s", data);
    result = olv_pirk_client_send_message(client, OLV_PIRK_STRING, answer);
    free(answer);
    post("answered %s: %s", id, result_name(result));
}

static void on_client_added(olv_pirk_client *client)
{
    char text[1024];
    char greeting[256];
    const char *id = text_or_none(olv_pirk_client_get_id(client));
    int result;

    describe_client(client, text, sizeof text);
    post("client arrived: %s", text);

    /* A client's callbacks are set here, inside its client-added callback,
     * so that no event of the client can come before them. */
    olv_pirk_client_set_on_state_changed(client, on_state_changed);
    olv_pirk_client_set_on_devices_changed(client, on_devices_changed);
    olv_pirk_client_set_on_message_received(client, on_message_received);

    result = olv_pirk_client_set_active_layout(client, controller_layout);
    post("sent %s its controller layout: %s", id, result_name(result));
    snprintf(greeting, sizeof greeting, "Welcome, %s!", text_or_none(olv_pirk_client_get_name(client)));
    result = olv_pirk_client_set_variable(client, "greeting", greeting);
    post("set %s's variable greeting: %s", id, result_name(result));
}

/* The handle is valid until this returns; the game keeps nothing of it. */
static void on_client_removed(olv_pirk_client *client)
{
    post("client left: %s \"%s\"", text_or_none(olv_pirk_client_get_id(client)),
         text_or_none(olv_pirk_client_get_name(client)));
    lock_take(&events.lock);
    ++events.clients_left;
    lock_give(&events.lock);
}

static void on_error(int error)
{
    post("the host reported error %d (%s)", error, result_name(error));
}

/* --- The game ------------------------------------------------------------ */

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number)
{
    (void)signal_number;
    stop_requested = 1;
}

static void usage(FILE *to)
{
    fprintf(to,
            "usage: sample_game [--web-root <url>] [--seconds <n>] [--until-left <n>]\n"
            "Connects to the host service on 127.0.0.1:5516 and prints what its clients do.\n"
            "It stops on Ctrl-C, after <n> seconds, or once <n> clients have left.\n");
}

static int read_count(const char *text, long *out)
{
    char *end = NULL;
    long value = strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0)
        return 0;
    *out = value;
    return 1;
}

int main(int argc, char **argv)
{
    const char *web_root = "http://127.0.0.1:8080/sample-game/";
    long seconds = 0;
    long until_left = 0;
    long frames = 0;
    int i;

    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--web-root") == 0 && i + 1 < argc) {
            web_root = argv[++i];
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc &&
                   read_count(argv[i + 1], &seconds)) {
            ++i;
        } else if (strcmp(argv[i], "--until-left") == 0 && i + 1 < argc &&
                   read_count(argv[i + 1], &until_left)) {
            ++i;
        } else {
            fprintf(stderr, "sample_game: bad argument %s\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }

    lock_init(&events.lock);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    printf("[game] starting with web root %s\n", web_root);
    fflush(stdout);
    /* Returns at once; the library connects in the background and keeps
     * reconnecting while the host service is away. */
    olv_pirk_init(web_root, on_client_added, on_client_removed, on_error);

    while (!stop_requested) {
        drain();
        if (until_left > 0 && clients_left() >= until_left) {
            post("%ld client(s) have left: stopping", until_left);
            break;
        }
        /* Each frame sleeps at least 10 ms, so the frames count a lower bound
         * of the time that has passed. */
        if (seconds > 0 && frames >= seconds * 100) {
            post("%ld second(s) have passed: stopping", seconds);
            break;
        }
        sleep_ms(10); /* one frame of the game */
        ++frames;
    }
    if (stop_requested)
        post("interrupted: stopping");

    /* Never from inside a callback. The clients still there are reported as
     * removed on this thread before it returns; no callback comes after. */
    olv_pirk_release();
    post("released the library");
    drain();
    lock_destroy(&events.lock);
    return 0;
}
