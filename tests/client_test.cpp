#include "pirk_client.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pirk_error.h"

namespace {

using pirk::PirkClient;

// Each recorded report carries the property and the three values the record
// answered inside the callback, so a setter that notifies before storing shows.
std::string describe(PirkClient::State property, const PirkClient &client)
{
    static const char *names[] = {"connected", "interactive", "visibility"};
    return std::string(names[property]) + " c=" + std::to_string(client.is_connected()) +
           " i=" + std::to_string(client.is_interactive()) + " v=" + std::to_string(client.get_visibility());
}

class ClientStateTest : public ::testing::Test {
protected:
    void SetUp() override { record(); }

    void record()
    {
        client.on_state_changed(
            [this](PirkClient::State property) { reports.push_back(describe(property, client)); });
    }

    PirkClient client{PirkClient::MOBILE, "id", "name"};
    std::vector<std::string> reports;
};

TEST(Client, DefaultAndConstructedRecords)
{
    const PirkClient blank;
    EXPECT_EQ(blank.get_type(), PirkClient::UNKNOWN_CLIENT_TYPE);
    EXPECT_EQ(blank.get_id(), "");
    EXPECT_EQ(blank.get_name(), "");

    // The record keeps copies: the caller's buffers may change or go.
    std::string id = "client-1";
    std::string name = "Caf\xC3\xA9 phone";
    const PirkClient client(PirkClient::TV, id.c_str(), name.c_str());
    id.assign(id.size(), 'x');
    name.clear();
    EXPECT_EQ(client.get_type(), PirkClient::TV);
    EXPECT_EQ(client.get_id(), "client-1");
    EXPECT_EQ(client.get_name(), "Caf\xC3\xA9 phone");

    for (const PirkClient *record : {&blank, &client}) {
        EXPECT_FALSE(record->is_connected());
        EXPECT_FALSE(record->is_interactive());
        EXPECT_EQ(record->get_visibility(), PirkClient::VISIBLE);
        EXPECT_EQ(record->get_device_count(), 0u);
        EXPECT_EQ(record->get_device(0), nullptr);
        EXPECT_EQ(record->get_device(UINT32_MAX), nullptr);
    }
}

struct SetterCase {
    const char *name;
    std::function<void(PirkClient &)> change;  // from the defaults to another value
    std::string expected;
};

TEST(Client, EachSetterReportsOnlyAChangeOfItsOwnPropertyOnce)
{
    const std::vector<SetterCase> cases = {
        {"connected", [](PirkClient &c) { c.set_connected(true); }, "connected c=1 i=0 v=0"},
        {"interactive", [](PirkClient &c) { c.set_interactive(true); }, "interactive c=0 i=1 v=0"},
        {"visibility", [](PirkClient &c) { c.set_visibility(PirkClient::NOT_VISIBLE); },
         "visibility c=0 i=0 v=2"},
    };
    for (const SetterCase &c : cases) {
        SCOPED_TRACE(c.name);
        PirkClient fresh(PirkClient::WEB, "a", "b");
        std::vector<std::string> seen;
        fresh.on_state_changed(
            [&](PirkClient::State property) { seen.push_back(describe(property, fresh)); });
        // The second and third calls give the value the record already holds.
        c.change(fresh);
        c.change(fresh);
        c.change(fresh);
        EXPECT_EQ(seen, std::vector<std::string>{c.expected});
    }
}

TEST_F(ClientStateTest, DefaultValuesGivenAgainReportNothing)
{
    client.set_connected(false);
    client.set_interactive(false);
    client.set_visibility(PirkClient::VISIBLE);
    EXPECT_TRUE(reports.empty());
}

TEST_F(ClientStateTest, UpdateOfSeveralPropertiesReportsEachInCallOrder)
{
    // The session calls the setters as connected, interactive, visibility.
    client.set_connected(true);
    client.set_interactive(true);
    client.set_visibility(PirkClient::OUT_OF_FOCUS);
    client.set_connected(true);
    client.set_interactive(false);
    client.set_visibility(PirkClient::VISIBLE);
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "connected c=1 i=0 v=0",
                           "interactive c=1 i=1 v=0",
                           "visibility c=1 i=1 v=1",
                           "interactive c=1 i=0 v=1",
                           "visibility c=1 i=0 v=0",
                       }));
}

TEST_F(ClientStateTest, ChangeWithoutCallbackIsStoredSilently)
{
    client.on_state_changed(nullptr);
    client.set_connected(true);
    client.set_visibility(PirkClient::NOT_VISIBLE);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(client.is_connected());
    EXPECT_EQ(client.get_visibility(), PirkClient::NOT_VISIBLE);

    // The stored values are what later changes compare with.
    record();
    client.set_connected(true);
    client.set_visibility(PirkClient::NOT_VISIBLE);
    EXPECT_TRUE(reports.empty());
    client.set_connected(false);
    EXPECT_EQ(reports, std::vector<std::string>{"connected c=0 i=0 v=2"});
}

TEST_F(ClientStateTest, ReplacedCallbackIsTheOnlyOneCalled)
{
    int old_calls = 0;
    int new_calls = 0;
    client.on_state_changed([&](PirkClient::State) { ++old_calls; });
    client.on_state_changed([&](PirkClient::State) { ++new_calls; });
    client.set_connected(true);
    EXPECT_EQ(old_calls, 0);
    EXPECT_EQ(new_calls, 1);
}

TEST_F(ClientStateTest, CallbackMayReplaceItselfWhileRunning)
{
    // The captured state must outlive the replacement: the game registers a
    // client's callbacks from within that client's callbacks.
    auto owned = std::make_shared<std::string>("still here");
    std::string seen;
    client.on_state_changed([this, owned, &seen](PirkClient::State) {
        client.on_state_changed(nullptr);
        seen = *owned;
    });
    owned.reset();
    client.set_connected(true);
    client.set_interactive(true);
    EXPECT_EQ(seen, "still here");
}

TEST(Client, DispatchMessageHandsKindAndTextToTheCallback)
{
    PirkClient client(PirkClient::MOBILE, "id", "name");
    client.dispatch_message(PirkClient::STRING, "dropped, no callback yet");

    std::vector<std::string> seen;
    client.on_message_received([&](PirkClient::MessageType kind, const char *data) {
        seen.push_back(std::to_string(kind) + ":" + data);
    });
    const std::string text = "payload \"q\" \xC3\xA9";
    client.dispatch_message(PirkClient::BYTES, text.c_str());
    client.dispatch_message(PirkClient::STRING, "");
    client.dispatch_message(PirkClient::STRING, "second");
    EXPECT_EQ(seen, (std::vector<std::string>{"1:" + text, "0:", "0:second"}));

    client.on_message_received(nullptr);
    client.dispatch_message(PirkClient::STRING, "dropped again");
    EXPECT_EQ(seen.size(), 3u);
}

TEST(Client, RequestsOfADetachedRecordGiveInvalidHandle)
{
    PirkClient client(PirkClient::MOBILE, "id", "name");
    client.set_session(nullptr);
    EXPECT_EQ(client.set_active_layout("layout"), pirk::ERROR_INVALID_HANDLE);
    EXPECT_EQ(client.set_variable("name", "value"), pirk::ERROR_INVALID_HANDLE);
    EXPECT_EQ(client.send_message(PirkClient::STRING, "hello"), pirk::ERROR_INVALID_HANDLE);
    // The type is not looked at, nor the texts.
    EXPECT_EQ(client.send_message(static_cast<PirkClient::MessageType>(7), "x"), pirk::ERROR_INVALID_HANDLE);
    EXPECT_EQ(client.set_variable(nullptr, nullptr), pirk::ERROR_INVALID_HANDLE);
    EXPECT_EQ(client.set_active_layout(nullptr), pirk::ERROR_INVALID_HANDLE);
}

// The game sets and clears callbacks on its own thread while the thread that
// handles frames changes the state and delivers messages. Under
// ThreadSanitizer any unguarded access shows; in every build each delivery
// must reach either no callback or a whole one, and the state must read as
// one of the values written.
TEST(Client, CallbacksSetOnAnotherThreadWhileEventsArrive)
{
    PirkClient client(PirkClient::WEB, "busy", "Busy");
    std::atomic<bool> done{false};
    std::atomic<int> messages{0}, states{0}, devices{0};
    // Each callback holds a payload of its own, so that a callback destroyed
    // while it runs, or copied half-replaced, is seen by the sanitizers.
    auto payload = std::make_shared<std::string>("held by the callback");

    std::thread events([&] {
        for (int i = 0; i < 20000; ++i) {
            client.dispatch_message(PirkClient::STRING, "text");
            client.set_connected(i % 2 == 0);
            client.set_visibility(i % 3 == 0 ? PirkClient::OUT_OF_FOCUS : PirkClient::VISIBLE);
            client.notify_devices_changed();
        }
        done = true;
    });

    int sets = 0;
    while (!done) {
        // Queries may come from this thread too.
        const PirkClient::Visibility visibility = client.get_visibility();
        EXPECT_TRUE(visibility == PirkClient::VISIBLE || visibility == PirkClient::OUT_OF_FOCUS);
        (void)client.is_connected();
        if (++sets % 2) {
            client.on_message_received([&messages, payload](PirkClient::MessageType, const char *data) {
                EXPECT_STREQ(data, "text");
                EXPECT_FALSE(payload->empty());
                ++messages;
            });
            client.on_state_changed([&states, payload](PirkClient::State) {
                EXPECT_FALSE(payload->empty());
                ++states;
            });
            client.on_devices_changed([&devices, payload] {
                EXPECT_FALSE(payload->empty());
                ++devices;
            });
        } else {
            client.on_message_received(nullptr);
            client.on_state_changed(nullptr);
            client.on_devices_changed(nullptr);
        }
    }
    events.join();
    EXPECT_GT(sets, 0);
    // The last setting holds once the setter is done.
    client.on_message_received([&messages](PirkClient::MessageType, const char *) { messages = -1; });
    client.dispatch_message(PirkClient::BYTES, "last");
    EXPECT_EQ(messages.load(), -1);
}

}  // namespace
