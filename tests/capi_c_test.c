/* Compiled as C: the public header must stay usable from a C game. The calls
 * need no session, so the C++ suite can run them at any point where none
 * exists. */

#include "olv_pirk.h"

#include <stddef.h>

static void ignore_client(olv_pirk_client *client)
{
    (void)client;
}

static void ignore_state(olv_pirk_client *client, int state)
{
    (void)client;
    (void)state;
}

static void ignore_message(olv_pirk_client *client, int type, const char *data)
{
    (void)client;
    (void)type;
    (void)data;
}

static void ignore_connection(int connected)
{
    (void)connected;
}

/* 0 when every call gives its documented result, otherwise the line of the
 * first one that does not. */
int capi_c_smoke(void)
{
    olv_pirk_client *client = NULL;
    olv_pirk_device *device = NULL;
    olv_pirk_client_fn added = ignore_client;
    olv_pirk_state_fn state = ignore_state;
    olv_pirk_message_fn message = ignore_message;
    uint32_t count = olv_pirk_client_get_device_count(client);
    bool connected = olv_pirk_client_is_connected(client);

    /* The loaded library is the one built from this header, and the packed
     * number agrees with its parts. */
    if (olv_pirk_get_version() != OLV_PIRK_VERSION)
        return __LINE__;
    if (OLV_PIRK_VERSION / 10000 != OLV_PIRK_VERSION_MAJOR ||
        OLV_PIRK_VERSION / 100 % 100 != OLV_PIRK_VERSION_MINOR ||
        OLV_PIRK_VERSION % 100 != OLV_PIRK_VERSION_PATCH)
        return __LINE__;

    /* Release without a session does nothing, however often. */
    olv_pirk_release();
    olv_pirk_release();

    if (olv_pirk_set_active_layout("grid") != OLV_PIRK_ERROR_INVALID_HANDLE)
        return __LINE__;
    if (olv_pirk_client_get_type(client) != -1)
        return __LINE__;
    if (olv_pirk_client_get_id(client) != NULL || olv_pirk_client_get_name(client) != NULL)
        return __LINE__;
    if (count != 0 || olv_pirk_client_get_device(client, 0) != NULL)
        return __LINE__;
    if (connected || olv_pirk_client_is_interactive(client))
        return __LINE__;
    if (olv_pirk_client_get_visibility(client) != OLV_PIRK_NOT_VISIBLE)
        return __LINE__;
    if (olv_pirk_client_device_get_type(device) != OLV_PIRK_UNKNOWN_CONTROLLER_TYPE ||
        olv_pirk_client_device_get_index(device) != 0 || olv_pirk_client_device_get_name(device) != NULL)
        return __LINE__;
    if (olv_pirk_client_set_active_layout(client, "grid") != OLV_PIRK_ERROR_INVALID_HANDLE ||
        olv_pirk_client_set_variable(client, "name", "value") != OLV_PIRK_ERROR_INVALID_HANDLE ||
        olv_pirk_client_send_message(client, OLV_PIRK_BYTES, "data") != OLV_PIRK_ERROR_INVALID_HANDLE)
        return __LINE__;
    if (olv_pirk_client_check_active_layout(client, "grid") != OLV_PIRK_ERROR_INVALID_HANDLE ||
        olv_pirk_client_check_variable(client, "name", "value") != OLV_PIRK_ERROR_INVALID_HANDLE ||
        olv_pirk_client_check_message(client, OLV_PIRK_STRING, "data") != OLV_PIRK_ERROR_INVALID_HANDLE)
        return __LINE__;

    /* The setters ignore a null handle, with or without a function. */
    olv_pirk_client_set_on_state_changed(client, state);
    olv_pirk_client_set_on_devices_changed(client, added);
    olv_pirk_client_set_on_message_received(client, message);
    olv_pirk_client_set_on_state_changed(client, NULL);

    /* The options of init_ex are checked before anything starts; without a
     * session there is nothing to pump and no connection. */
    {
        olv_pirk_options options = {0};
        olv_pirk_connection_fn connection = ignore_connection;
        options.on_connection_changed = connection;
        options.dispatch = OLV_PIRK_DISPATCH_QUEUED;
        if (olv_pirk_init_ex(NULL) != OLV_PIRK_ERROR_REQUEST_INVALID)
            return __LINE__;
        if (olv_pirk_init_ex(&options) != OLV_PIRK_ERROR_REQUEST_INVALID) /* size 0 */
            return __LINE__;
        if (olv_pirk_dispatch() != 0 || olv_pirk_is_connected())
            return __LINE__;
    }
    return 0;
}
