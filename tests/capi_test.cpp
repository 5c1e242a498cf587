// The library as a game sees it: only the public header and the built shared
// library, against a scripted host service on the fixed port. The game's
// callbacks are plain C functions, so they record into one global recorder
// that each test resets while no session exists.

#include "olv_pirk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "death_test.h"
#include "event_log.h"
#include "test_host.h"

extern "C" int capi_c_smoke(void);

namespace {

using pirk_test::EventLog;
using pirk_test::TestHost;

constexpr unsigned short host_port = 5516;

// What the game's callbacks saw, and how they behave. Callbacks run on the
// library's threads; the test thread reads through the log and the locked
// handle table.
struct Recorder {
    EventLog log;
    std::mutex mutex;
    std::map<std::string, olv_pirk_client *> handles;  // guarded by mutex
    // Set by a test before init; callbacks only read them.
    std::atomic<bool> request_in_removed{false};
    // Set once olv_pirk_release has returned: any callback after it is a fault.
    std::atomic<bool> released{false};

    void reset()
    {
        log.clear();
        std::lock_guard<std::mutex> lock(mutex);
        handles.clear();
        request_in_removed = false;
        released = false;
    }

    olv_pirk_client *handle(const std::string &id)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = handles.find(id);
        return found == handles.end() ? nullptr : found->second;
    }
};

Recorder recorder;

std::string text(const char *value)
{
    return value ? value : "(null)";
}

bool starts_with(const std::string &value, const char *prefix)
{
    return value.rfind(prefix, 0) == 0;
}

std::string describe_devices(olv_pirk_client *client)
{
    std::string out = "[";
    uint32_t count = olv_pirk_client_get_device_count(client);
    for (uint32_t i = 0; i < count; ++i) {
        olv_pirk_device *device = olv_pirk_client_get_device(client, i);
        if (i)
            out += ",";
        out += std::to_string(olv_pirk_client_device_get_type(device)) + "/" +
               std::to_string(olv_pirk_client_device_get_index(device)) + "/" +
               text(olv_pirk_client_device_get_name(device));
    }
    out += "]";
    // The position one past the last is refused.
    if (olv_pirk_client_get_device(client, count) != nullptr)
        out += " past-end-not-null";
    return out;
}

std::string describe(olv_pirk_client *client)
{
    return text(olv_pirk_client_get_id(client)) + " type=" + std::to_string(olv_pirk_client_get_type(client)) +
           " name=" + text(olv_pirk_client_get_name(client)) +
           " connected=" + std::to_string(olv_pirk_client_is_connected(client)) +
           " interactive=" + std::to_string(olv_pirk_client_is_interactive(client)) +
           " visibility=" + std::to_string(olv_pirk_client_get_visibility(client)) +
           " devices=" + describe_devices(client);
}

// "same" when the handle is the one client-added gave for this id.
std::string identity(olv_pirk_client *client)
{
    return recorder.handle(text(olv_pirk_client_get_id(client))) == client ? "same" : "other";
}

void add(std::string event)
{
    if (recorder.released)
        event = "late " + event;
    recorder.log.add(std::move(event));
}

void on_state(olv_pirk_client *client, int state)
{
    int value = state == OLV_PIRK_CONNECTED_CHANGED     ? olv_pirk_client_is_connected(client)
                : state == OLV_PIRK_INTERACTIVE_CHANGED ? olv_pirk_client_is_interactive(client)
                                                        : olv_pirk_client_get_visibility(client);
    add("state " + text(olv_pirk_client_get_id(client)) + " " + std::to_string(state) + " value=" +
        std::to_string(value) + " " + identity(client));
}

void on_devices(olv_pirk_client *client)
{
    add("devices " + text(olv_pirk_client_get_id(client)) + " " + describe_devices(client) + " " +
        identity(client));
}

// A message starting with "ping" is answered from inside the callback.
void on_message(olv_pirk_client *client, int type, const char *data)
{
    std::string event = "message " + text(olv_pirk_client_get_id(client)) + " " + std::to_string(type) + " " +
                        text(data) + " " + identity(client);
    if (starts_with(text(data), "ping"))
        event += " reply=" + std::to_string(olv_pirk_client_send_message(client, OLV_PIRK_STRING,
                                                                         ("pong:" + text(data)).c_str()));
    add(event);
}

void on_other_state(olv_pirk_client *client, int)
{
    add("replaced state callback " + text(olv_pirk_client_get_id(client)));
}

void on_other_devices(olv_pirk_client *client)
{
    add("replaced devices callback " + text(olv_pirk_client_get_id(client)));
}

void on_other_message(olv_pirk_client *client, int, const char *)
{
    add("replaced message callback " + text(olv_pirk_client_get_id(client)));
}

// Every client gets the recording callbacks, except that a "quiet" client's
// callbacks are replaced and then removed again, and a "layout" client is
// sent its layout from inside this callback.
void on_added(olv_pirk_client *client)
{
    std::string id = text(olv_pirk_client_get_id(client));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        recorder.handles[id] = client;
    }
    std::string event = "added " + describe(client);
    if (starts_with(id, "quiet")) {
        olv_pirk_client_set_on_state_changed(client, on_other_state);
        olv_pirk_client_set_on_devices_changed(client, on_other_devices);
        olv_pirk_client_set_on_message_received(client, on_other_message);
        olv_pirk_client_set_on_state_changed(client, nullptr);
        olv_pirk_client_set_on_devices_changed(client, nullptr);
        olv_pirk_client_set_on_message_received(client, nullptr);
    } else {
        olv_pirk_client_set_on_state_changed(client, on_other_state);
        olv_pirk_client_set_on_state_changed(client, on_state);
        olv_pirk_client_set_on_devices_changed(client, on_devices);
        olv_pirk_client_set_on_message_received(client, on_message);
    }
    if (starts_with(id, "layout"))
        event += " layout=" + std::to_string(olv_pirk_client_set_active_layout(client, "pad"));
    add(event);
}

void on_removed(olv_pirk_client *client)
{
    std::string event = "removed " + text(olv_pirk_client_get_id(client)) + " " + identity(client);
    if (recorder.request_in_removed) {
        event += " variable=" + std::to_string(olv_pirk_client_set_variable(client, "bye", "now"));
        event += " message=" + std::to_string(olv_pirk_client_send_message(client, OLV_PIRK_STRING, "bye"));
        event += " layout=" + std::to_string(olv_pirk_set_active_layout("bye"));
    }
    add(event);
}

// The host's refusal is answered with a layout from inside the callback.
void on_error(int error)
{
    std::string event = "error " + std::to_string(error);
    if (error == OLV_PIRK_ERROR_REQUEST_INVALID)
        event += " layout=" + std::to_string(olv_pirk_set_active_layout("after-error"));
    add(event);
}

// The connection is announced with the game's layout sent at once.
void on_connection(int connected)
{
    std::string event = "connection " + std::to_string(connected);
    if (connected)
        event += " is_connected=" + std::to_string(olv_pirk_is_connected()) +
                 " layout=" + std::to_string(olv_pirk_set_active_layout("resent"));
    add(event);
}

olv_pirk_options options_for(int dispatch, const char *web_root = "games/demo")
{
    olv_pirk_options options = {};
    options.size = sizeof(options);
    options.web_root = web_root;
    options.on_client_added = on_added;
    options.on_client_removed = on_removed;
    options.on_error = on_error;
    options.on_connection_changed = on_connection;
    options.dispatch = dispatch;
    return options;
}

std::string connect_frame(const std::string &web_root)
{
    return R"({"data":{"webRoot":")" + web_root + R"("},"type":"connect"})";
}

// The texts of the events recorded so far, and a wait for a count of them.
std::vector<std::string> wait_events(std::size_t count)
{
    EXPECT_TRUE(recorder.log.wait_for_count(count)) << "only " << recorder.log.texts().size() << " events";
    return recorder.log.texts();
}

const char *const two_clients = R"({"type":"clientList","data":{"client":[
    {"clientId":"c1","type":"MOBILE","friendlyName":"Phone",
     "state":{"connected":true,"interactive":true,"visibility":"OUT_OF_FOCUS"},
     "controller":[{"controllerType":"KEYBOARD","friendlyName":"Keys","deviceIndex":0},
                   {"controllerType":"GAMEPAD","friendlyName":"Pad","deviceIndex":3}]},
    {"clientId":"c2","type":"TV","friendlyName":"Living room"}]}})";

class CapiTest : public testing::Test {
protected:
    void SetUp() override
    {
        recorder.reset();
        host = std::make_unique<TestHost>(host_port);
        ASSERT_TRUE(host->listening()) << "port " << host_port << " is taken";
    }

    void TearDown() override
    {
        olv_pirk_release();
        host.reset();
    }

    // Init with the recording callbacks and wait for the "connect" frame, so
    // the link is up when this returns.
    void init_connected(const char *web_root = "games/demo")
    {
        olv_pirk_init(web_root, on_added, on_removed, on_error);
        ASSERT_TRUE(host->accept());
        std::string frame;
        ASSERT_TRUE(host->next_frame(frame));
        ASSERT_EQ(frame, connect_frame(web_root ? web_root : ""));
    }

    std::string next_frame()
    {
        std::string frame;
        EXPECT_TRUE(host->next_frame(frame)) << "no frame arrived";
        return frame;
    }

    void release()
    {
        olv_pirk_release();
        recorder.released = true;
    }

    // Shows that nothing was sent since the last frame taken: a layout set
    // now must be the next frame (see TestHost::next_is_barrier).
    ::testing::AssertionResult layout_barrier()
    {
        return host->next_is_barrier(R"({"data":{"name":"controllerLayout","value":"barrier"},"type":"variable"})",
                                     [] { EXPECT_EQ(olv_pirk_set_active_layout("barrier"), OLV_PIRK_ERROR_NONE); });
    }

    std::unique_ptr<TestHost> host;
};

TEST_F(CapiTest, NullCallbacksConnectAndDropEveryNotification)
{
    olv_pirk_init("games/quiet", nullptr, nullptr, nullptr);
    ASSERT_TRUE(host->accept());
    EXPECT_EQ(next_frame(), connect_frame("games/quiet"));

    // Every kind of notification, none of which has a callback.
    ASSERT_TRUE(host->send_frame(two_clients));
    ASSERT_TRUE(host->send_frame(R"({"type":"message","data":{"clientId":"c1","type":"string","data":"hi"}})"));
    ASSERT_TRUE(host->send_frame(R"({"type":"messageAck","data":{"delivered":false,"errorCode":"TIMEOUT"}})"));
    ASSERT_TRUE(host->send_frame(R"({"type":"failed","data":{"errorCode":"REQUEST_INVALID"}})"));
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[]}})"));
    // The reader handles every frame before it sees the connection end, so a
    // second "connect" shows that all of them were handled.
    host->drop();
    ASSERT_TRUE(host->accept());
    EXPECT_EQ(next_frame(), connect_frame("games/quiet"));

    EXPECT_EQ(olv_pirk_set_active_layout("grid"), OLV_PIRK_ERROR_NONE);
    EXPECT_EQ(next_frame(), R"({"data":{"name":"controllerLayout","value":"grid"},"type":"variable"})");
    EXPECT_TRUE(recorder.log.texts().empty());
}

TEST_F(CapiTest, ClientAddedGivesAHandleWhoseQueriesAreCompleteInside)
{
    init_connected();
    ASSERT_TRUE(host->send_frame(two_clients));

    std::vector<EventLog::Event> events;
    ASSERT_TRUE(recorder.log.wait_for_count(2));
    events = recorder.log.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text,
              "added c1 type=1 name=Phone connected=1 interactive=1 visibility=1 devices=[1/0/Keys,3/3/Pad]");
    EXPECT_EQ(events[1].text, "added c2 type=2 name=Living room connected=0 interactive=0 visibility=0 devices=[]");
    for (const EventLog::Event &event : events)
        EXPECT_NE(event.thread, std::this_thread::get_id());
    EXPECT_NE(recorder.handle("c1"), recorder.handle("c2"));
}

TEST_F(CapiTest, PerClientCallbacksGetTheirEventsWithTheSameHandle)
{
    init_connected();
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[
        {"clientId":"quiet","state":{"connected":true}},
        {"clientId":"c1","type":"WEB","friendlyName":"Browser","state":{"connected":true},
         "controller":[{"controllerType":"MOUSE","friendlyName":"Mouse","deviceIndex":1}]}]}})"));
    wait_events(2);
    recorder.log.clear();

    // The quiet client changes first in list order, so anything its removed
    // callbacks produced would already be recorded when c1's events come.
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[
        {"clientId":"quiet","state":{"connected":false,"visibility":"NOT_VISIBLE"},
         "controller":[{"controllerType":"GAMEPAD"}]},
        {"clientId":"c1","state":{"connected":false,"interactive":true,"visibility":"NOT_VISIBLE"},
         "controller":[{"controllerType":"MOUSE","friendlyName":"Mouse","deviceIndex":1},
                       {"controllerType":"KEYBOARD","friendlyName":"Keys","deviceIndex":2}]}]}})"));
    ASSERT_TRUE(host->send_frame(R"({"type":"message","data":{"clientId":"quiet","type":"string","data":"x"}})"));
    ASSERT_TRUE(host->send_frame(R"({"type":"message","data":{"clientId":"c1","type":"bytes","data":"AQID"}})"));

    std::vector<std::string> expected = {
        "state c1 0 value=0 same",
        "state c1 1 value=1 same",
        "state c1 2 value=2 same",
        "devices c1 [2/1/Mouse,1/2/Keys] same",
        "message c1 1 AQID same",
    };
    EXPECT_EQ(wait_events(expected.size()), expected);
}

TEST_F(CapiTest, RequestsFromInsideCallbacksReachTheHost)
{
    init_connected();
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[{"clientId":"layout1"}]}})"));
    EXPECT_EQ(next_frame(), R"({"data":{"clientId":"layout1","name":"controllerLayout","value":"pad"},"type":"variable"})");

    ASSERT_TRUE(host->send_frame(R"({"type":"message","data":{"clientId":"layout1","type":"string","data":"ping 1"}})"));
    std::string reply = next_frame();
    EXPECT_EQ(reply.rfind(R"({"data":{"clientId":"layout1","data":"pong:ping 1","messageId":)", 0), 0u) << reply;
    EXPECT_NE(reply.find(R"(,"type":"string"},"type":"message"})"), std::string::npos) << reply;

    ASSERT_TRUE(host->send_frame(R"({"type":"failed","data":{"errorCode":"REQUEST_INVALID"}})"));
    EXPECT_EQ(next_frame(), R"({"data":{"name":"controllerLayout","value":"after-error"},"type":"variable"})");
    ASSERT_TRUE(host->send_frame(R"({"type":"messageAck","data":{"delivered":false,"errorCode":"TIMEOUT"}})"));

    std::vector<std::string> expected = {
        "added layout1 type=0 name= connected=0 interactive=0 visibility=0 devices=[] layout=0",
        "message layout1 0 ping 1 same reply=0",
        "error 3 layout=0",
        "error 12",
    };
    EXPECT_EQ(wait_events(expected.size()), expected);
}

TEST_F(CapiTest, SessionLayoutNeedsASessionAndAConnection)
{
    host.reset();
    EXPECT_EQ(olv_pirk_set_active_layout("grid"), OLV_PIRK_ERROR_INVALID_HANDLE);

    // Nobody listens yet, so the link cannot be connected.
    olv_pirk_init("games/layout", on_added, on_removed, on_error);
    EXPECT_EQ(olv_pirk_set_active_layout("early"), OLV_PIRK_ERROR_NOT_CONNECTED);

    host = std::make_unique<TestHost>(host_port);
    ASSERT_TRUE(host->listening());
    ASSERT_TRUE(host->accept());
    EXPECT_EQ(next_frame(), connect_frame("games/layout"));
    EXPECT_TRUE(layout_barrier()) << "a refused request was sent later";

    EXPECT_EQ(olv_pirk_set_active_layout("grid"), OLV_PIRK_ERROR_NONE);
    EXPECT_EQ(next_frame(), R"({"data":{"name":"controllerLayout","value":"grid"},"type":"variable"})");

    release();
    EXPECT_EQ(olv_pirk_set_active_layout("grid"), OLV_PIRK_ERROR_INVALID_HANDLE);
}

// Each case calls one function with a null handle and gives what it returned.
struct NullCase {
    const char *call;
    long long (*run)();
    long long expected;
};

long long pointer_result(const void *pointer)
{
    return pointer ? 1 : 0;
}

const NullCase null_cases[] = {
    {"get_type", [] { return (long long)olv_pirk_client_get_type(nullptr); }, -1},
    {"get_id", [] { return pointer_result(olv_pirk_client_get_id(nullptr)); }, 0},
    {"get_name", [] { return pointer_result(olv_pirk_client_get_name(nullptr)); }, 0},
    {"get_device_count", [] { return (long long)olv_pirk_client_get_device_count(nullptr); }, 0},
    {"get_device", [] { return pointer_result(olv_pirk_client_get_device(nullptr, 0)); }, 0},
    {"is_connected", [] { return (long long)olv_pirk_client_is_connected(nullptr); }, 0},
    {"is_interactive", [] { return (long long)olv_pirk_client_is_interactive(nullptr); }, 0},
    {"get_visibility", [] { return (long long)olv_pirk_client_get_visibility(nullptr); }, OLV_PIRK_NOT_VISIBLE},
    {"device_get_type", [] { return (long long)olv_pirk_client_device_get_type(nullptr); },
     OLV_PIRK_UNKNOWN_CONTROLLER_TYPE},
    {"device_get_index", [] { return (long long)olv_pirk_client_device_get_index(nullptr); }, 0},
    {"device_get_name", [] { return pointer_result(olv_pirk_client_device_get_name(nullptr)); }, 0},
    {"set_active_layout", [] { return (long long)olv_pirk_client_set_active_layout(nullptr, "grid"); },
     OLV_PIRK_ERROR_INVALID_HANDLE},
    {"set_variable", [] { return (long long)olv_pirk_client_set_variable(nullptr, "name", "value"); },
     OLV_PIRK_ERROR_INVALID_HANDLE},
    {"send_message", [] { return (long long)olv_pirk_client_send_message(nullptr, OLV_PIRK_STRING, "data"); },
     OLV_PIRK_ERROR_INVALID_HANDLE},
    {"check_active_layout", [] { return (long long)olv_pirk_client_check_active_layout(nullptr, "grid"); },
     OLV_PIRK_ERROR_INVALID_HANDLE},
    {"check_variable", [] { return (long long)olv_pirk_client_check_variable(nullptr, "name", nullptr); },
     OLV_PIRK_ERROR_INVALID_HANDLE},
    {"check_message", [] { return (long long)olv_pirk_client_check_message(nullptr, 7, "data"); },
     OLV_PIRK_ERROR_INVALID_HANDLE},
    {"set_on_state_changed", [] { return olv_pirk_client_set_on_state_changed(nullptr, on_state), 0LL; }, 0},
    {"set_on_devices_changed", [] { return olv_pirk_client_set_on_devices_changed(nullptr, on_devices), 0LL; }, 0},
    {"set_on_message_received", [] { return olv_pirk_client_set_on_message_received(nullptr, on_message), 0LL; }, 0},
};

TEST_F(CapiTest, NullHandlesGiveTheirFixedResultsAndSendNothing)
{
    for (const NullCase &test : null_cases)
        EXPECT_EQ(test.run(), test.expected) << test.call << " without a session";

    init_connected();
    for (const NullCase &test : null_cases)
        EXPECT_EQ(test.run(), test.expected) << test.call << " with a session";
    EXPECT_TRUE(layout_barrier());
}

// Needs no session and no host.
TEST(CapiCTest, TheHeaderWorksFromC)
{
    EXPECT_EQ(capi_c_smoke(), 0) << "line of capi_c_test.c that failed";
}

TEST_F(CapiTest, ReleaseReportsEveryClientOnTheReleasingThread)
{
    init_connected();
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[
        {"clientId":"a"},{"clientId":"b"},{"clientId":"c"}]}})"));
    wait_events(3);
    recorder.log.clear();
    recorder.request_in_removed = true;

    release();

    std::vector<EventLog::Event> events = recorder.log.events();
    std::vector<std::string> texts;
    for (const EventLog::Event &event : events) {
        texts.push_back(event.text);
        EXPECT_EQ(event.thread, std::this_thread::get_id()) << event.text;
    }
    std::sort(texts.begin(), texts.end());
    // The link has stopped, so every request inside them finds no connection.
    std::vector<std::string> expected = {
        "removed a same variable=5 message=5 layout=5",
        "removed b same variable=5 message=5 layout=5",
        "removed c same variable=5 message=5 layout=5",
    };
    EXPECT_EQ(texts, expected);
    EXPECT_TRUE(host->wait_closed());
    EXPECT_EQ(recorder.log.texts().size(), expected.size());
}

TEST_F(CapiTest, ReleaseRacingARemovalReportsEachClientOnce)
{
    init_connected();
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[{"clientId":"a"},{"clientId":"b"}]}})"));
    wait_events(2);
    recorder.log.clear();

    // The reader may or may not handle this list before release stops it.
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[{"clientId":"b"}]}})"));
    release();

    std::vector<std::string> texts = recorder.log.texts();
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"removed a same", "removed b same"}));
}

TEST_F(CapiTest, ReleaseWithoutSessionAndInitAgain)
{
    olv_pirk_release();
    olv_pirk_release();

    init_connected("first");
    olv_pirk_release();
    olv_pirk_release();
    EXPECT_TRUE(host->wait_closed());

    // A null root goes out as the empty string.
    init_connected(nullptr);
    EXPECT_EQ(olv_pirk_set_active_layout("again"), OLV_PIRK_ERROR_NONE);
    EXPECT_EQ(next_frame(), R"({"data":{"name":"controllerLayout","value":"again"},"type":"variable"})");
}

// Pumps on this thread until `count` events are recorded; the pause between
// tries only spares the processor.
std::vector<std::string> pump_events(std::size_t count)
{
    const auto end = std::chrono::steady_clock::now() + pirk_test::wait_limit;
    while (recorder.log.texts().size() < count && std::chrono::steady_clock::now() < end) {
        if (olv_pirk_dispatch() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GE(recorder.log.texts().size(), count);
    return recorder.log.texts();
}

// Which options init_ex takes: a game built against an older header, whose
// struct ends before connect_retry_ms, gets the default retry whatever lies
// behind its struct; a retry above a second is refused like other bad
// options.
TEST_F(CapiTest, InitExTakesTheRetryOptionUpToASecondAndOlderStructs)
{
    const uint32_t older_size = static_cast<uint32_t>(offsetof(olv_pirk_options, connect_retry_ms));
    const uint32_t full_size = static_cast<uint32_t>(sizeof(olv_pirk_options));
    const struct {
        const char *name;
        uint32_t size;
        int dispatch;
        uint32_t retry_ms;
        int result;
    } cases[] = {
        {"default retry", full_size, OLV_PIRK_DISPATCH_QUEUED, 0, OLV_PIRK_ERROR_NONE},
        {"retry of 1 ms", full_size, OLV_PIRK_DISPATCH_THREADS, 1, OLV_PIRK_ERROR_NONE},
        {"retry of a second", full_size, OLV_PIRK_DISPATCH_QUEUED, 1000, OLV_PIRK_ERROR_NONE},
        {"retry above a second", full_size, OLV_PIRK_DISPATCH_QUEUED, 1001, OLV_PIRK_ERROR_REQUEST_INVALID},
        {"largest retry", full_size, OLV_PIRK_DISPATCH_THREADS, 0xffffffffu, OLV_PIRK_ERROR_REQUEST_INVALID},
        // What lies past the older struct is not read: this value would be
        // refused.
        {"older struct", older_size, OLV_PIRK_DISPATCH_QUEUED, 5000, OLV_PIRK_ERROR_NONE},
        {"too small to hold the dispatch", older_size - 1, OLV_PIRK_DISPATCH_THREADS, 0,
         OLV_PIRK_ERROR_REQUEST_INVALID},
        {"unknown dispatch", full_size, 2, 0, OLV_PIRK_ERROR_REQUEST_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        olv_pirk_options options = options_for(c.dispatch);
        options.size = c.size;
        options.connect_retry_ms = c.retry_ms;
        ASSERT_EQ(olv_pirk_init_ex(&options), c.result);
        if (c.result != OLV_PIRK_ERROR_NONE) {
            EXPECT_EQ(olv_pirk_set_active_layout("x"), OLV_PIRK_ERROR_INVALID_HANDLE);
            continue;
        }
        ASSERT_TRUE(host->accept());
        EXPECT_EQ(next_frame(), connect_frame("games/demo"));
        olv_pirk_release();
    }
}

TEST_F(CapiTest, InitExRefusesBadOptionsAndASecondSessionWithoutStopping)
{
    olv_pirk_options options = options_for(OLV_PIRK_DISPATCH_QUEUED);
    EXPECT_EQ(olv_pirk_init_ex(nullptr), OLV_PIRK_ERROR_REQUEST_INVALID);
    olv_pirk_options unknown = options;
    unknown.dispatch = 2;
    EXPECT_EQ(olv_pirk_init_ex(&unknown), OLV_PIRK_ERROR_REQUEST_INVALID);
    EXPECT_EQ(olv_pirk_set_active_layout("x"), OLV_PIRK_ERROR_INVALID_HANDLE);
    EXPECT_EQ(olv_pirk_dispatch(), 0);
    EXPECT_FALSE(olv_pirk_is_connected());

    ASSERT_EQ(olv_pirk_init_ex(&options), OLV_PIRK_ERROR_NONE);
    // The session runs; a second one is refused and the first goes on.
    EXPECT_EQ(olv_pirk_init_ex(&options), OLV_PIRK_ERROR_START_FAILED);
    ASSERT_TRUE(host->accept());
    EXPECT_EQ(next_frame(), connect_frame("games/demo"));
    ASSERT_EQ(pump_events(1).at(0), "connection 1 is_connected=1 layout=0");
    EXPECT_EQ(next_frame(), R"({"data":{"name":"controllerLayout","value":"resent"},"type":"variable"})");
    EXPECT_TRUE(olv_pirk_is_connected());
}

TEST_F(CapiTest, QueuedModeCallsEverythingBackInsideDispatchOnTheGameThread)
{
    olv_pirk_options options = options_for(OLV_PIRK_DISPATCH_QUEUED);
    ASSERT_EQ(olv_pirk_init_ex(&options), OLV_PIRK_ERROR_NONE);
    ASSERT_TRUE(host->accept());
    EXPECT_EQ(next_frame(), connect_frame("games/demo"));
    ASSERT_TRUE(host->send_frame(two_clients));
    ASSERT_TRUE(host->send_frame(R"({"type":"message","data":{"clientId":"c1","type":"string","data":"ping 1"}})"));
    ASSERT_TRUE(host->send_frame(R"({"type":"failed","data":{"errorCode":"REQUEST_INVALID"}})"));
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[{"clientId":"c2"}]}})"));
    host->drop();
    ASSERT_TRUE(host->accept());
    EXPECT_EQ(next_frame(), connect_frame("games/demo"));

    const std::vector<std::string> expected = {
        "connection 1 is_connected=1 layout=0",
        "added c1 type=1 name=Phone connected=1 interactive=1 visibility=1 devices=[1/0/Keys,3/3/Pad]",
        "added c2 type=2 name=Living room connected=0 interactive=0 visibility=0 devices=[]",
        "message c1 0 ping 1 same reply=0",
        "error 3 layout=0",
        "removed c1 same",
        "connection 0",
        "connection 1 is_connected=1 layout=0",
    };
    pump_events(expected.size());
    const std::vector<EventLog::Event> events = recorder.log.events();
    ASSERT_EQ(recorder.log.texts(), expected);
    for (const EventLog::Event &event : events)
        EXPECT_EQ(event.thread, std::this_thread::get_id()) << event.text;
}

TEST_F(CapiTest, ConnectionCallbackOfThreadModeRunsOnTheLibrarysThreadAndMaySend)
{
    olv_pirk_options options = options_for(OLV_PIRK_DISPATCH_THREADS);
    ASSERT_EQ(olv_pirk_init_ex(&options), OLV_PIRK_ERROR_NONE);
    for (int connection = 0; connection < 2; ++connection) {
        ASSERT_TRUE(host->accept());
        EXPECT_EQ(next_frame(), connect_frame("games/demo"));
        EXPECT_EQ(next_frame(), R"({"data":{"name":"controllerLayout","value":"resent"},"type":"variable"})");
        if (connection == 0)
            host->drop();
    }
    EXPECT_EQ(olv_pirk_dispatch(), 0);
    const std::vector<std::string> texts = wait_events(3);
    EXPECT_EQ(texts, (std::vector<std::string>{"connection 1 is_connected=1 layout=0", "connection 0",
                                               "connection 1 is_connected=1 layout=0"}));
    for (const EventLog::Event &event : recorder.log.events())
        EXPECT_NE(event.thread, std::this_thread::get_id());
    release();
    EXPECT_EQ(recorder.log.texts().size(), 3u) << "release reports no lost connection";
}

// The records of a released session stay readable until the next init:
// queries give their last values and requests give 1.
std::string times(std::size_t count, const std::string &unit)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// A check gives what the request gives, sending nothing, and the request
// then sends exactly what the check let through. The limit is that of the
// escaped envelope, not of the text.
TEST_F(CapiTest, ChecksAnswerAsTheRequestsWouldAndSendNothing)
{
    struct Case {
        const char *name;
        int type;  // a message type, or -2 for a variable and -3 for a layout
        std::string text;
        int expected;
    };
    const std::vector<Case> cases = {
        {"16284 plain bytes", OLV_PIRK_STRING, std::string(16284, 'a'), OLV_PIRK_ERROR_NONE},
        {"16324 plain bytes", OLV_PIRK_STRING, std::string(16324, 'a'), OLV_PIRK_ERROR_SEND_FAILED},
        {"8000 quotes", OLV_PIRK_STRING, std::string(8000, '"'), OLV_PIRK_ERROR_NONE},
        {"8200 quotes", OLV_PIRK_STRING, std::string(8200, '"'), OLV_PIRK_ERROR_SEND_FAILED},
        {"2700 control bytes as bytes", OLV_PIRK_BYTES, std::string(2700, '\x01'), OLV_PIRK_ERROR_NONE},
        {"3000 control bytes as bytes", OLV_PIRK_BYTES, std::string(3000, '\x01'), OLV_PIRK_ERROR_SEND_FAILED},
        {"5400 euro signs in a variable", -2, times(5400, "\xE2\x82\xAC"), OLV_PIRK_ERROR_NONE},
        {"5500 euro signs in a layout", -3, times(5500, "\xE2\x82\xAC"), OLV_PIRK_ERROR_SEND_FAILED},
        {"byte FF", OLV_PIRK_STRING, "ok\xFF", OLV_PIRK_ERROR_REQUEST_INVALID},
        {"cut sequence in a layout", -3, "pad\xC3", OLV_PIRK_ERROR_REQUEST_INVALID},
        {"message type 2", 2, "x", OLV_PIRK_ERROR_REQUEST_INVALID},
        {"message type -1", -1, "x", OLV_PIRK_ERROR_REQUEST_INVALID},
    };
    init_connected();
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[{"clientId":"c1"}]}})"));
    wait_events(1);
    olv_pirk_client *client = recorder.handle("c1");
    ASSERT_NE(client, nullptr);

    auto run = [client](const Case &c, bool check) {
        const char *text = c.text.c_str();
        if (c.type == -2)
            return check ? olv_pirk_client_check_variable(client, "score", text)
                         : olv_pirk_client_set_variable(client, "score", text);
        if (c.type == -3)
            return check ? olv_pirk_client_check_active_layout(client, text)
                         : olv_pirk_client_set_active_layout(client, text);
        return check ? olv_pirk_client_check_message(client, c.type, text)
                     : olv_pirk_client_send_message(client, c.type, text);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c, true), c.expected);
        EXPECT_TRUE(layout_barrier()) << "the check sent something";
        EXPECT_EQ(run(c, false), c.expected);
        if (c.expected == OLV_PIRK_ERROR_NONE)
            EXPECT_NE(next_frame().find(R"({"data":{"clientId":"c1",)"), std::string::npos);
        else
            EXPECT_TRUE(layout_barrier()) << "a refused request was sent";
    }
    // Null texts, as the requests.
    EXPECT_EQ(olv_pirk_client_check_message(client, OLV_PIRK_BYTES, nullptr), OLV_PIRK_ERROR_REQUEST_INVALID);
    EXPECT_EQ(olv_pirk_client_check_variable(client, nullptr, "v"), OLV_PIRK_ERROR_REQUEST_INVALID);
    EXPECT_EQ(olv_pirk_client_check_variable(client, "n", nullptr), OLV_PIRK_ERROR_REQUEST_INVALID);
    EXPECT_EQ(olv_pirk_client_check_active_layout(client, nullptr), OLV_PIRK_ERROR_REQUEST_INVALID);

    // Without a connection the checks still answer, where the requests give 5.
    // The host goes away whole, so that the library cannot connect again.
    host.reset();
    const auto limit = std::chrono::steady_clock::now() + pirk_test::wait_limit;
    while (olv_pirk_is_connected() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    ASSERT_FALSE(olv_pirk_is_connected());
    EXPECT_EQ(olv_pirk_client_check_message(client, OLV_PIRK_STRING, "hello"), OLV_PIRK_ERROR_NONE);
    EXPECT_EQ(olv_pirk_client_check_message(client, OLV_PIRK_STRING, std::string(16384, 'a').c_str()),
              OLV_PIRK_ERROR_SEND_FAILED);
    EXPECT_EQ(olv_pirk_client_send_message(client, OLV_PIRK_STRING, "hello"), OLV_PIRK_ERROR_NOT_CONNECTED);

    // A client kept from a released session: 1, as its requests.
    release();
    EXPECT_EQ(olv_pirk_client_check_message(client, OLV_PIRK_STRING, "hello"), OLV_PIRK_ERROR_INVALID_HANDLE);
    EXPECT_EQ(olv_pirk_client_check_variable(client, "n", "v"), OLV_PIRK_ERROR_INVALID_HANDLE);
    EXPECT_EQ(olv_pirk_client_check_active_layout(client, "pad"), OLV_PIRK_ERROR_INVALID_HANDLE);
}

TEST_F(CapiTest, HandlesAfterReleaseKeepTheirLastValuesAndRefuseRequests)
{
    init_connected();
    ASSERT_TRUE(host->send_frame(two_clients));
    wait_events(2);
    olv_pirk_client *c1 = recorder.handle("c1");
    ASSERT_NE(c1, nullptr);
    olv_pirk_device *pad = olv_pirk_client_get_device(c1, 1);
    const std::string before = describe(c1);

    release();
    EXPECT_EQ(describe(c1), before);
    EXPECT_STREQ(olv_pirk_client_device_get_name(pad), "Pad");
    EXPECT_EQ(olv_pirk_client_set_active_layout(c1, "x"), OLV_PIRK_ERROR_INVALID_HANDLE);
    EXPECT_EQ(olv_pirk_client_set_variable(c1, "a", "b"), OLV_PIRK_ERROR_INVALID_HANDLE);
    EXPECT_EQ(olv_pirk_client_send_message(c1, OLV_PIRK_STRING, "x"), OLV_PIRK_ERROR_INVALID_HANDLE);
    olv_pirk_client_set_on_message_received(c1, on_message);
    olv_pirk_client_set_on_message_received(c1, nullptr);
    EXPECT_TRUE(host->closes_with_no_frame());
}

// The game breaks the rule that nothing overlaps release: its threads go on
// sending through a client handle and the session while it releases. Every
// call gives a code, none touches freed memory, and once release has
// returned every one gives 1.
TEST_F(CapiTest, RequestsRacingReleaseGiveInvalidHandleOnceItIsDone)
{
    init_connected();
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[{"clientId":"m"}]}})"));
    wait_events(1);
    olv_pirk_client *client = recorder.handle("m");
    ASSERT_NE(client, nullptr);

    std::atomic<bool> released{false};
    std::atomic<int> odd{-1}, after{-1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (;;) {
                const bool done = released;
                const int result = t == 0   ? olv_pirk_set_active_layout("grid")
                                   : t == 1 ? olv_pirk_client_send_message(client, OLV_PIRK_STRING, "x")
                                            : olv_pirk_client_set_variable(client, "n", "v");
                (void)olv_pirk_is_connected();
                if (result != OLV_PIRK_ERROR_NONE && result != OLV_PIRK_ERROR_INVALID_HANDLE &&
                    result != OLV_PIRK_ERROR_NOT_CONNECTED && result != OLV_PIRK_ERROR_SEND_FAILED)
                    odd = result;
                if (done) {
                    if (result != OLV_PIRK_ERROR_INVALID_HANDLE)
                        after = result;
                    return;
                }
            }
        });
    olv_pirk_release();
    released = true;
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(odd.load(), -1);
    EXPECT_EQ(after.load(), -1);
}

unsigned long long message_id(const std::string &frame)
{
    const std::string key = R"("messageId":)";
    std::size_t at = frame.find(key);
    EXPECT_NE(at, std::string::npos) << frame;
    return at == std::string::npos ? 0 : std::strtoull(frame.c_str() + at + key.size(), nullptr, 10);
}

TEST_F(CapiTest, MessageIdsGoOnAcrossReleaseAndInit)
{
    const char *list = R"({"type":"clientList","data":{"client":[{"clientId":"m"}]}})";
    unsigned long long ids[3] = {};
    for (int round = 0; round < 2; ++round) {
        recorder.reset();
        init_connected();
        ASSERT_TRUE(host->send_frame(list));
        wait_events(1);
        olv_pirk_client *client = recorder.handle("m");
        ASSERT_NE(client, nullptr);
        // Requests may come from any thread while the client is registered.
        for (int i = 0; i < (round == 0 ? 2 : 1); ++i) {
            ASSERT_EQ(olv_pirk_client_send_message(client, OLV_PIRK_BYTES, "x"), OLV_PIRK_ERROR_NONE);
            ids[round * 2 + i] = message_id(next_frame());
        }
        olv_pirk_release();
    }
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[1] + 1);
}

#if GTEST_USES_POSIX_RE
const char *const assertion_line = "\\[Error\\] [^\n]*main\\.cpp:[0-9]+: !pirk_session\n";
#else
// Text-mode output ends the line with "\r\n" there, so the end is not matched.
const char *const assertion_line = "\\[Error\\] .*main\\.cpp:\\d+: !pirk_session";
#endif

void init_twice()
{
    pirk_test::capture_stdout_only();
    olv_pirk_init("games/once", nullptr, nullptr, nullptr);
    olv_pirk_init("games/twice", nullptr, nullptr, nullptr);
}

// No fixture: the child process must not compete for the port.
TEST(CapiDeathTest, SecondInitWithoutReleaseStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(init_twice(), assertion_line);
}

}  // namespace
