#include "pirk_session.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pirk_client.h"
#include "pirk_error.h"

// Frames are handed to a session that is never started, exactly as its link
// would hand them over: everything runs on the test's thread.

namespace {

using nlohmann::json;
using pirk::PirkClient;
using pirk::PirkSession;

std::string describe_devices(const PirkClient &client)
{
    std::string text = "[";
    for (std::uint32_t i = 0; i < client.get_device_count(); ++i) {
        const PirkClient::Device *device = client.get_device(i);
        if (i > 0)
            text += ",";
        text += std::to_string(device->type) + ":" + std::to_string(device->index) + ":" + device->name;
    }
    return text + "]";
}

std::string describe_state(const PirkClient &client)
{
    return "c=" + std::to_string(client.is_connected()) + " i=" + std::to_string(client.is_interactive()) +
           " v=" + std::to_string(client.get_visibility());
}

std::string describe(const PirkClient &client)
{
    return client.get_id() + " t=" + std::to_string(client.get_type()) + " '" + client.get_name() + "' " +
           describe_state(client) + " " + describe_devices(client);
}

const char *property_name(PirkClient::State property)
{
    switch (property) {
        case PirkClient::CONNECTED_CHANGED: return "connected";
        case PirkClient::INTERACTIVE_CHANGED: return "interactive";
        case PirkClient::VISIBILITY_CHANGED: return "visibility";
    }
    return "?";
}

// Hands a frame over in a buffer of exactly its size, with nothing after it,
// so that reading past the frame shows under AddressSanitizer.
void deliver(PirkSession &session, const std::string &text)
{
    std::unique_ptr<char[]> bytes(new char[text.size() + (text.empty() ? 1 : 0)]);
    std::memcpy(bytes.get(), text.data(), text.size());
    session.on_data_received(bytes.get(), static_cast<unsigned int>(text.size()));
}

// Takes a list rather than a json value: a braced list of one json value
// would copy that value instead of making an array of it.
json client_list(std::initializer_list<json> clients)
{
    json array = json::array();
    for (const json &client : clients)
        array.push_back(client);
    return {{"type", "clientList"}, {"data", {{"client", array}}}};
}

json state(bool connected, bool interactive, const char *visibility)
{
    return {{"connected", connected}, {"interactive", interactive}, {"visibility", visibility}};
}

json device(const char *type, const char *name, unsigned int index)
{
    return {{"controllerType", type}, {"friendlyName", name}, {"deviceIndex", index}};
}

json entry(const char *id, const json &state_value = nullptr, const json &controllers = nullptr,
           const char *type = "MOBILE", const char *name = "phone")
{
    json value = {{"clientId", id}, {"type", type}, {"friendlyName", name}};
    if (!state_value.is_null())
        value["state"] = state_value;
    if (!controllers.is_null())
        value["controller"] = controllers;
    return value;
}

// A session whose callbacks, and the callbacks of every client it announces,
// append to one log. Each entry shows what the record answered inside the
// callback.
struct Recorded {
    Recorded()
    {
        session.on_client_added([this](std::shared_ptr<PirkClient> client) {
            log.push_back("added " + describe(*client));
            announced.push_back(client.get());
            PirkClient *record = client.get();  // the callbacks live in the record itself
            client->on_state_changed([this, record](PirkClient::State property) {
                log.push_back("state " + record->get_id() + " " + property_name(property) + " " +
                              describe_state(*record));
            });
            client->on_devices_changed([this, record] {
                log.push_back("devices " + record->get_id() + " " + describe_devices(*record));
            });
            client->on_message_received([this, record](PirkClient::MessageType kind, const char *data) {
                log.push_back("message " + record->get_id() + " " + std::to_string(kind) + " " + data);
            });
        });
        session.on_client_removed(
            [this](std::shared_ptr<PirkClient> client) { log.push_back("removed " + client->get_id()); });
        session.on_error([this](pirk::Error error) { log.push_back("error " + std::to_string(error)); });
    }

    void feed(const std::string &text) { deliver(session, text); }
    void feed(const json &message) { deliver(session, message.dump()); }

    std::vector<std::string> take()
    {
        std::vector<std::string> taken;
        taken.swap(log);
        return taken;
    }

    std::string devices_of(const char *id)
    {
        std::shared_ptr<PirkClient> client = session.get_client(id);
        return client ? describe_devices(*client) : "not registered";
    }

    // Declared before the session: its destructor still reports removals here.
    std::vector<std::string> log;
    std::vector<const PirkClient *> announced;
    PirkSession session{"127.0.0.1", 1};
};

using Log = std::vector<std::string>;

TEST(SessionClientList, FirstListAnnouncesClientsInListOrderWithStateAndDevicesComplete)
{
    Recorded s;
    EXPECT_EQ(s.session.get_client_count(), 0u);
    const json list =
        client_list({entry("A", state(true, true, "OUT_OF_FOCUS"),
                           {device("KEYBOARD", "Keys", 0), device("GAMEPAD", "Pad", 2)}, "TV", "Living room"),
                     entry("B", nullptr, nullptr, "WEB", "Caf\xC3\xA9")});
    s.feed(list);
    EXPECT_EQ(s.take(), (Log{"added A t=2 'Living room' c=1 i=1 v=1 [1:0:Keys,3:2:Pad]",
                             "added B t=3 'Caf\xC3\xA9' c=0 i=0 v=0 []"}));
    EXPECT_EQ(s.session.get_client_count(), 2u);

    std::shared_ptr<PirkClient> a = s.session.get_client("A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), s.announced[0]);
    EXPECT_NE(a->get_device(1), nullptr);
    EXPECT_EQ(a->get_device(2), nullptr);

    s.feed(list);
    EXPECT_EQ(s.take(), Log{});
    EXPECT_EQ(s.session.get_client_count(), 2u);
}

struct StateCase {
    const char *name;
    json before;
    json after;  // null: the entry has no "state"
    Log expected;
};

TEST(SessionClientList, StateChangesAreReportedInTheOrderConnectedInteractiveVisibility)
{
    const std::vector<StateCase> cases = {
        {"unchanged", state(true, false, "VISIBLE"), state(true, false, "VISIBLE"), {}},
        {"disconnected",
         state(true, true, "VISIBLE"),
         state(false, true, "VISIBLE"),
         {"state A connected c=0 i=1 v=0"}},
        {"interactive and hidden",
         state(true, false, "VISIBLE"),
         state(true, true, "NOT_VISIBLE"),
         {"state A interactive c=1 i=1 v=0", "state A visibility c=1 i=1 v=2"}},
        {"all three",
         state(false, false, "VISIBLE"),
         state(true, true, "OUT_OF_FOCUS"),
         {"state A connected c=1 i=0 v=0", "state A interactive c=1 i=1 v=0",
          "state A visibility c=1 i=1 v=1"}},
        {"state dropped",
         state(true, true, "NOT_VISIBLE"),
         nullptr,
         {"state A connected c=0 i=1 v=2", "state A interactive c=0 i=0 v=2",
          "state A visibility c=0 i=0 v=0"}},
        {"unknown visibility",
         state(false, false, "NOT_VISIBLE"),
         state(false, false, "HIDDEN"),
         {"state A visibility c=0 i=0 v=0"}},
        {"visibility in lower case",
         state(false, false, "OUT_OF_FOCUS"),
         state(false, false, "out_of_focus"),
         {"state A visibility c=0 i=0 v=0"}},
        {"mistyped flags",
         state(true, true, "VISIBLE"),
         json::parse(R"({"connected":"true","interactive":1,"visibility":"VISIBLE"})"),
         {"state A connected c=0 i=1 v=0", "state A interactive c=0 i=0 v=0"}},
    };
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        Recorded s;
        s.feed(client_list({entry("A", c.before)}));
        s.take();
        s.feed(client_list({entry("A", c.after)}));
        EXPECT_EQ(s.take(), c.expected);
        EXPECT_EQ(s.session.get_client_count(), 1u);
    }
}

struct DevicesCase {
    const char *name;
    json controllers;  // null: the entry has no "controller"
    const char *expected;
    bool reported;
};

TEST(SessionClientList, DeviceRewriteIsReportedOnceWhenSomethingChanged)
{
    const json keys = device("KEYBOARD", "Keys", 0);
    const json mouse = device("MOUSE", "Mouse", 1);
    const std::vector<DevicesCase> cases = {
        {"identical", {keys, mouse}, "[1:0:Keys,2:1:Mouse]", false},
        {"identical, as an object in key order", {{"b", mouse}, {"a", keys}}, "[1:0:Keys,2:1:Mouse]", false},
        {"renamed", {keys, device("MOUSE", "Rat", 1)}, "[1:0:Keys,2:1:Rat]", true},
        {"first renamed", {device("KEYBOARD", "Board", 0), mouse}, "[1:0:Board,2:1:Mouse]", true},
        {"new index", {keys, device("MOUSE", "Mouse", 4)}, "[1:0:Keys,2:4:Mouse]", true},
        {"new type", {keys, device("GAMEPAD", "Mouse", 1)}, "[1:0:Keys,3:1:Mouse]", true},
        {"swapped", {mouse, keys}, "[2:1:Mouse,1:0:Keys]", true},
        {"one fewer", json::array({keys}), "[1:0:Keys]", true},
        {"one fewer, the other kept", json::array({mouse}), "[2:1:Mouse]", true},
        {"one more", {keys, mouse, device("GAMEPAD", "Pad", 2)}, "[1:0:Keys,2:1:Mouse,3:2:Pad]", true},
        {"empty array", json::array(), "[]", true},
        {"no controller member", nullptr, "[]", true},
    };
    for (const DevicesCase &c : cases) {
        SCOPED_TRACE(c.name);
        Recorded s;
        s.feed(client_list({entry("A", nullptr, {keys, mouse})}));
        s.take();
        s.feed(client_list({entry("A", nullptr, c.controllers)}));
        const Log expected = c.reported ? Log{std::string("devices A ") + c.expected} : Log{};
        EXPECT_EQ(s.take(), expected);
        EXPECT_EQ(s.devices_of("A"), c.expected);
    }
}

TEST(SessionClientList, UnchangedDeviceListKeepsItsEntriesInPlace)
{
    Recorded s;
    const json list = client_list(
        {entry("A", nullptr, json::array({device("KEYBOARD", "A keyboard with a long name", 0)}))});
    s.feed(list);
    std::shared_ptr<PirkClient> a = s.session.get_client("A");
    ASSERT_TRUE(a);
    const PirkClient::Device *before = a->get_device(0);
    const char *name_before = before->name.c_str();
    s.feed(list);
    EXPECT_EQ(a->get_device(0), before);
    EXPECT_EQ(a->get_device(0)->name.c_str(), name_before);
}

TEST(SessionClientList, KnownClientsReportStateThenDevicesInListOrder)
{
    Recorded s;
    s.feed(client_list({entry("A", state(false, false, "VISIBLE"), json::array({device("MOUSE", "M", 0)})),
                        entry("B", state(true, false, "VISIBLE"))}));
    s.take();
    s.feed(client_list({entry("B", state(false, false, "VISIBLE"), json::array({device("KEYBOARD", "K", 5)})),
                        entry("A", state(true, false, "NOT_VISIBLE"), json::array())}));
    EXPECT_EQ(s.take(),
              (Log{"state B connected c=0 i=0 v=0", "devices B [1:5:K]", "state A connected c=1 i=0 v=0",
                   "state A visibility c=1 i=0 v=2", "devices A []"}));
}

TEST(SessionClientList, TypeAndNameAreFixedWhenTheClientIsCreated)
{
    Recorded s;
    s.feed(client_list({entry("A", nullptr, nullptr, "TV", "first")}));
    s.take();
    s.feed(client_list({entry("A", nullptr, nullptr, "WEB", "second")}));
    EXPECT_EQ(s.take(), Log{});
    std::shared_ptr<PirkClient> a = s.session.get_client("A");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->get_type(), PirkClient::TV);
    EXPECT_EQ(a->get_name(), "first");
}

TEST(SessionClientList, ClientThatAListNoLongerNamesIsRemoved)
{
    Recorded s;
    s.feed(client_list({entry("A", state(true, true, "VISIBLE")), entry("B")}));
    s.take();
    std::shared_ptr<PirkClient> a = s.session.get_client("A");
    s.feed(client_list({entry("B")}));
    EXPECT_EQ(s.take(), Log{"removed A"});
    EXPECT_EQ(s.session.get_client_count(), 1u);
    EXPECT_FALSE(s.session.get_client("A"));
    EXPECT_TRUE(s.session.get_client("B"));

    // A record that someone still holds lives on, unchanged and not detached:
    // its requests still reach the session, which has no connection.
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->is_connected());
    EXPECT_EQ(a->set_variable("n", "v"), pirk::ERROR_NOT_CONNECTED);

    // A client that comes back is a new record, announced again.
    s.feed(client_list({entry("B"), entry("A")}));
    EXPECT_EQ(s.take(), Log{"added A t=1 'phone' c=0 i=0 v=0 []"});
    EXPECT_NE(s.session.get_client("A"), a);
}

// The host sends the whole list again and again; one that repeats the last
// list byte for byte is known before it is parsed. Only the last list counts:
// a list seen earlier, or the same list written differently, is handled in
// full.
TEST(SessionClientList, ListRepeatedByteForByteChangesNothingAndAnyOtherIsHandledInFull)
{
    Recorded s;
    const json first = client_list({entry("A", state(true, false, "VISIBLE"), json::array({device("MOUSE", "M", 0)}))});
    const json second = client_list({entry("A", state(true, true, "VISIBLE"), json::array({device("MOUSE", "M", 0)}))});
    s.feed(first);
    s.take();
    s.feed(first);
    EXPECT_EQ(s.take(), Log{});
    s.feed(json{{"type", "message"}, {"data", {{"clientId", "A"}, {"type", "string"}, {"data", "between"}}}});
    s.feed(first);
    EXPECT_EQ(s.take(), Log{"message A 0 between"});

    s.feed(second);
    EXPECT_EQ(s.take(), Log{"state A interactive c=1 i=1 v=0"});
    // The first list again: it is not the last one any more.
    s.feed(first);
    EXPECT_EQ(s.take(), Log{"state A interactive c=1 i=0 v=0"});
    // The same list with other whitespace is parsed, and changes nothing.
    s.feed(first.dump(2));
    EXPECT_EQ(s.take(), Log{});
    s.feed(client_list({}));
    EXPECT_EQ(s.take(), Log{"removed A"});
    // And the first list after that brings the client back.
    s.feed(first);
    EXPECT_EQ(s.take(), (Log{"added A t=1 'phone' c=1 i=0 v=0 [2:0:M]"}));
}

TEST(SessionClientList, ListThatNamesNobodyRemovesEveryClient)
{
    const char *frames[] = {
        R"({"type":"clientList","data":{}})",
        R"({"type":"clientList","data":{"client":null}})",
        R"({"type":"clientList","data":{"client":[]}})",
        R"({"type":"clientList","data":{"client":{}}})",
        R"({"type":"clientList","data":null})",
        R"({"type":"clientList"})",
        // A single value that is not an entry is skipped like any such entry.
        R"({"type":"clientList","data":{"client":"A"}})",
        R"({"type":"clientList","data":{"client":5}})",
        R"({"type":"clientList","data":{"client":true}})",
    };
    for (const char *frame : frames) {
        SCOPED_TRACE(frame);
        Recorded s;
        s.feed(client_list({entry("A"), entry("B"), entry("C")}));
        s.take();
        s.feed(std::string(frame));
        Log removed = s.take();
        std::sort(removed.begin(), removed.end());
        EXPECT_EQ(removed, (Log{"removed A", "removed B", "removed C"}));
        EXPECT_EQ(s.session.get_client_count(), 0u);
        EXPECT_FALSE(s.session.get_client("A"));
    }
}

TEST(SessionClientList, ClientsGivenAsAnObjectAreTakenInKeyOrder)
{
    Recorded s;
    s.feed(json{
        {"type", "clientList"},
        {"data",
         {{"client",
           {{"z", entry("X")},
            {"a", entry("Y", nullptr, {{"2", device("MOUSE", "M", 1)}, {"1", device("KEYBOARD", "K", 0)}})},
            {"m", entry("Z")}}}}}});
    EXPECT_EQ(s.take(), (Log{"added Y t=1 'phone' c=0 i=0 v=0 [1:0:K,2:1:M]",
                             "added Z t=1 'phone' c=0 i=0 v=0 []", "added X t=1 'phone' c=0 i=0 v=0 []"}));
}

struct EntryCase {
    const char *entry;  // JSON text of the one entry of a list
    const char *expected;
};

TEST(SessionClientList, MissingAndMistypedFieldsTakeTheirDefaults)
{
    const std::vector<EntryCase> cases = {
        {R"({"clientId":"D"})", "added D t=0 '' c=0 i=0 v=0 []"},
        {R"({"clientId":"D","type":"mobile","friendlyName":5,"state":"CONNECTED"})",
         "added D t=0 '' c=0 i=0 v=0 []"},
        {R"({"clientId":"D","type":"PHONE","state":{"visibility":"HIDDEN"}})",
         "added D t=0 '' c=0 i=0 v=0 []"},
        {R"({"clientId":"D","state":{"connected":1,"interactive":"true","visibility":2}})",
         "added D t=0 '' c=0 i=0 v=0 []"},
        {R"({"friendlyName":"anonymous"})", "added  t=0 'anonymous' c=0 i=0 v=0 []"},
        {R"({"clientId":7,"type":"TV"})", "added  t=2 '' c=0 i=0 v=0 []"},
        {"null", "added  t=0 '' c=0 i=0 v=0 []"},
        {R"({"clientId":"D","controller":[{"controllerType":"GAMEPAD","friendlyName":"Pad"},)"
         R"({"controllerType":"MOUSE","deviceIndex":3.0},{"controllerType":"JOYSTICK","deviceIndex":"7"},)"
         R"(null,"text",{"deviceIndex":-1},{"deviceIndex":7.9},{"friendlyName":["x"],"deviceIndex":true}]})",
         "added D t=0 '' c=0 i=0 v=0 [3:0:Pad,2:3:,0:0:,0:0:,0:0:,0:4294967295:,0:7:,0:0:]"},
        // A single controller value that is not a list is one entry of its own.
        {R"({"clientId":"D","controller":"GAMEPAD"})", "added D t=0 '' c=0 i=0 v=0 [0:0:]"},
        {R"({"clientId":"D","controller":{"controllerType":"KEYBOARD"}})",
         "added D t=0 '' c=0 i=0 v=0 [0:0:]"},
    };
    for (const EntryCase &c : cases) {
        SCOPED_TRACE(c.entry);
        Recorded s;
        s.feed(std::string(R"({"type":"clientList","data":{"client":[)") + c.entry + "]}}");
        EXPECT_EQ(s.take(), Log{c.expected});
        EXPECT_EQ(s.session.get_client_count(), 1u);
    }
}

TEST(SessionClientList, RepeatedIdInOneListIsSkipped)
{
    Recorded s;
    const json list = client_list({entry("A", state(true, false, "VISIBLE"), nullptr, "TV", "first"),
                                   entry("A", state(false, true, "NOT_VISIBLE"),
                                         json::array({device("MOUSE", "M", 0)}), "WEB", "second")});
    s.feed(list);
    EXPECT_EQ(s.take(), Log{"added A t=2 'first' c=1 i=0 v=0 []"});
    EXPECT_EQ(s.session.get_client_count(), 1u);
    ASSERT_EQ(s.announced.size(), 1u);
    EXPECT_EQ(s.session.get_client("A").get(), s.announced[0]);

    // The repeat changes nothing the second time either.
    s.feed(list);
    EXPECT_EQ(s.take(), Log{});

    s.feed(client_list({}));
    EXPECT_EQ(s.take(), Log{"removed A"});
    EXPECT_EQ(s.session.get_client_count(), 0u);
}

TEST(SessionClientList, RepeatedIdDoesNotStandInForAClientTheListDropped)
{
    // As many entries as registered clients, but one id twice: the other
    // client is gone all the same.
    Recorded s;
    s.feed(client_list({entry("A"), entry("B")}));
    s.take();
    s.feed(client_list({entry("A"), entry("A")}));
    EXPECT_EQ(s.take(), Log{"removed B"});
    EXPECT_EQ(s.session.get_client_count(), 1u);
    EXPECT_TRUE(s.session.get_client("A"));
}

TEST(SessionClientList, EntryThatIsNotAnObjectIsSkippedAndTheOthersKeepEffect)
{
    Recorded s;
    s.feed(client_list({"A", entry("A"), 5, true, json::array({entry("B")}), 2.5, entry("B")}));
    EXPECT_EQ(s.take(), (Log{"added A t=1 'phone' c=0 i=0 v=0 []", "added B t=1 'phone' c=0 i=0 v=0 []"}));
    EXPECT_EQ(s.session.get_client_count(), 2u);

    // A skipped entry names nobody, even when its text is an id.
    s.feed(client_list({"B", entry("A", state(true, false, "VISIBLE")), json::array({"B"})}));
    EXPECT_EQ(s.take(), (Log{"state A connected c=1 i=0 v=0", "removed B"}));
    EXPECT_EQ(s.session.get_client_count(), 1u);
}

TEST(SessionClientList, CallbackReplacedByAnEmptyOneIsDropped)
{
    Recorded s;
    s.feed(client_list({entry("A", state(false, false, "VISIBLE"), json::array({device("MOUSE", "M", 0)}))}));
    s.take();
    std::shared_ptr<PirkClient> a = s.session.get_client("A");
    ASSERT_TRUE(a);
    a->on_devices_changed(nullptr);
    a->on_state_changed(nullptr);
    s.feed(client_list({entry("A", state(true, false, "VISIBLE"), json::array())}));
    EXPECT_EQ(s.take(), Log{});
    EXPECT_TRUE(a->is_connected());
    EXPECT_EQ(a->get_device_count(), 0u);

    s.session.on_client_added(nullptr);
    s.session.on_client_removed(nullptr);
    s.feed(client_list({entry("B")}));
    EXPECT_EQ(s.take(), Log{});
    EXPECT_EQ(s.session.get_client_count(), 1u);
    EXPECT_TRUE(s.session.get_client("B"));
}

// The game may register a client's callbacks from inside that client's
// callbacks, the running one included. The function object being replaced
// must stay alive until it returns: its captures are still in use.
TEST(SessionClientList, ClientCallbackMayReplaceItselfWhileRunning)
{
    Recorded s;
    s.feed(client_list({entry("A", state(false, false, "VISIBLE"), json::array({device("MOUSE", "M", 0)}))}));
    s.take();
    std::shared_ptr<PirkClient> a = s.session.get_client("A");
    ASSERT_TRUE(a);
    PirkClient *record = a.get();
    Log seen;
    auto text = std::make_shared<std::string>("captured");
    a->on_state_changed([record, text, &seen](PirkClient::State) {
        record->on_state_changed(nullptr);
        seen.push_back("state " + *text);
    });
    a->on_devices_changed([record, text, &seen] {
        record->on_devices_changed(nullptr);
        seen.push_back("devices " + *text);
    });
    a->on_message_received([record, text, &seen](PirkClient::MessageType, const char *) {
        record->on_message_received(nullptr);
        seen.push_back("message " + *text);
    });
    text.reset();
    a.reset();

    s.feed(client_list({entry("A", state(true, false, "VISIBLE"), json::array())}));
    s.feed(std::string(R"({"type":"message","data":{"clientId":"A","data":"x"}})"));
    s.feed(client_list({entry("A", state(false, false, "VISIBLE"), json::array({device("MOUSE", "M", 0)}))}));
    s.feed(std::string(R"({"type":"message","data":{"clientId":"A","data":"x"}})"));
    EXPECT_EQ(seen, (Log{"state captured", "devices captured", "message captured"}));
}

TEST(SessionFrames, FrameThatCannotBeHandledIsDroppedWhole)
{
    // Each of these would remove A if it were read as a client list.
    const std::vector<std::string> frames = {
        "",
        "not json",
        "{",
        R"({"type":"clientList","data":{})",
        R"({"type":"clientList","data":{}} trailing)",
        R"({"type":"clientList","data":{}}{"type":"clientList","data":{}})",
        R"(/* comment */ {"type":"clientList","data":{}})",
        "{\"type\":\"clientList\",\"data\":{\"client\":[{\"clientId\":\"\xFF\"}]}}",
        "null",
        "42",
        R"("clientList")",
        "[]",
        R"([{"type":"clientList","data":{}}])",
        "{}",
        R"({"data":{}})",
        R"({"type":null,"data":{}})",
        R"({"type":5,"data":{}})",
        R"({"type":["clientList"],"data":{}})",
        R"({"type":{"name":"clientList"},"data":{}})",
        R"({"type":"clientList","data":"client"})",
        R"({"type":"clientList","data":5})",
        R"({"type":"clientList","data":true})",
        R"({"type":"clientList","data":[]})",
    };
    Recorded s;
    s.feed(client_list({entry("A")}));
    s.take();
    for (const std::string &frame : frames) {
        SCOPED_TRACE(frame);
        s.feed(frame);
        EXPECT_EQ(s.take(), Log{});
        EXPECT_EQ(s.session.get_client_count(), 1u);
    }
    // The frame after them is handled as usual.
    s.feed(client_list({entry("B")}));
    EXPECT_EQ(s.take(), (Log{"added B t=1 'phone' c=0 i=0 v=0 []", "removed A"}));
}

TEST(SessionFrames, OtherTypesAreIgnored)
{
    // A "data" that would have an effect for each of the four handled types.
    const json data = {{"client", json::array()},
                       {"errorCode", "REQUEST_INVALID"},
                       {"delivered", false},
                       {"clientId", "A"},
                       {"data", "payload"}};
    Recorded s;
    s.feed(client_list({entry("A")}));
    s.take();
    for (const char *type : {"connect", "variable", "ClientList", "clientlist", "clientList ", "Message",
                             "MESSAGE", "messageack", "Failed", "failed ", ""}) {
        SCOPED_TRACE(type);
        s.feed(json{{"type", type}, {"data", data}});
        EXPECT_EQ(s.take(), Log{});
    }
    EXPECT_EQ(s.session.get_client_count(), 1u);
}

struct MessageCase {
    const char *data;  // JSON text of the message's "data"
    Log expected;
};

TEST(SessionMessages, MessageReachesItsClientWithItsKindAndText)
{
    const std::vector<MessageCase> cases = {
        {R"({"clientId":"A","type":"bytes","data":"AQID"})", {"message A 1 AQID"}},
        {R"({"clientId":"A","type":"string","data":"hello"})", {"message A 0 hello"}},
        {R"({"clientId":"A","data":"no kind"})", {"message A 0 no kind"}},
        {R"({"clientId":"A","type":"BYTES","data":"x"})", {"message A 0 x"}},
        {R"({"clientId":"A","type":"binary","data":"x"})", {"message A 0 x"}},
        {R"({"clientId":"A","type":1,"data":"x"})", {"message A 0 x"}},
        {R"({"clientId":"A","type":"string","data":"q\"b\\s\nCaf\u00e9"})",
         {"message A 0 q\"b\\s\nCaf\xC3\xA9"}},
        {R"({"clientId":"A","type":"string","data":""})", {"message A 0 "}},
        // Payload missing or not a string: dropped.
        {R"({"clientId":"A","type":"string"})", {}},
        {R"({"clientId":"A","type":"string","data":null})", {}},
        {R"({"clientId":"A","type":"string","data":5})", {}},
        {R"({"clientId":"A","type":"string","data":{"text":"x"}})", {}},
        {R"({"clientId":"A","type":"string","data":["x"]})", {}},
        // No registered client by that id: dropped.
        {R"({"clientId":"B","type":"string","data":"x"})", {}},
        {R"({"clientId":"a","type":"string","data":"x"})", {}},
        {R"({"type":"string","data":"x"})", {}},
        {R"("A")", {}},
        {"null", {}},
    };
    Recorded s;
    s.feed(client_list({entry("A")}));
    s.take();
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.data);
        s.feed(std::string(R"({"type":"message","data":)") + c.data + "}");
        EXPECT_EQ(s.take(), c.expected);
    }
    s.feed(std::string(R"({"type":"message"})"));
    EXPECT_EQ(s.take(), Log{});
    EXPECT_EQ(s.session.get_client_count(), 1u);
}

TEST(SessionMessages, ClientWithTheEmptyIdGetsMessagesWithoutId)
{
    Recorded s;
    s.feed(client_list({json::object({{"friendlyName", "nameless"}})}));
    s.take();
    s.feed(std::string(R"({"type":"message","data":{"type":"bytes","data":"x"}})"));
    EXPECT_EQ(s.take(), Log{"message  1 x"});
}

struct ErrorCase {
    const char *frame;
    Log expected;
};

TEST(SessionErrors, HostErrorCodesReachTheErrorCallback)
{
    const std::vector<ErrorCase> cases = {
        {R"({"type":"failed","data":{"errorCode":"REQUEST_INVALID"}})", {"error 3"}},
        {R"({"type":"failed","data":{"errorCode":"NO_ERROR"}})", {}},
        {R"({"type":"failed","data":{"errorCode":"request_invalid"}})", {}},
        {R"({"type":"failed","data":{"errorCode":"TIMEOUT"}})", {}},
        {R"({"type":"failed","data":{"errorCode":1}})", {}},
        {R"({"type":"failed","data":{}})", {}},
        {R"({"type":"failed","data":"REQUEST_INVALID"})", {}},
        {R"({"type":"failed"})", {}},
        {R"({"type":"messageAck","data":{"delivered":false,"errorCode":"UNKNOWN_CLIENT_ID"}})", {"error 9"}},
        {R"({"type":"messageAck","data":{"delivered":false,"errorCode":"NOT_CONNECTED"}})", {"error 10"}},
        {R"({"type":"messageAck","data":{"delivered":false,"errorCode":"SEND_ERROR"}})", {"error 11"}},
        {R"({"type":"messageAck","data":{"delivered":false,"errorCode":"TIMEOUT"}})", {"error 12"}},
        {R"({"type":"messageAck","data":{"errorCode":"TIMEOUT"}})", {"error 12"}},
        {R"({"type":"messageAck","data":{"delivered":"true","errorCode":"SEND_ERROR"}})", {"error 11"}},
        {R"({"type":"messageAck","data":{"delivered":true,"errorCode":"TIMEOUT"}})", {}},
        {R"({"type":"messageAck","data":{"delivered":false,"errorCode":"NO_ERROR"}})", {}},
        {R"({"type":"messageAck","data":{"delivered":false,"errorCode":"REQUEST_INVALID"}})", {}},
        {R"({"type":"messageAck","data":{"delivered":false,"errorCode":"Timeout"}})", {}},
        {R"({"type":"messageAck","data":{"delivered":false}})", {}},
        {R"({"type":"messageAck","data":{"delivered":true}})", {}},
        {R"({"type":"messageAck"})", {}},
    };
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.frame);
        Recorded s;
        s.feed(std::string(c.frame));
        EXPECT_EQ(s.take(), c.expected);
    }
}

TEST(SessionErrors, WithoutErrorCallbackNothingIsReported)
{
    PirkSession session("127.0.0.1", 1);
    deliver(session, R"({"type":"failed","data":{"errorCode":"REQUEST_INVALID"}})");
    deliver(session, R"({"type":"messageAck","data":{"delivered":false,"errorCode":"TIMEOUT"}})");

    int calls = 0;
    session.on_error([&](pirk::Error) { ++calls; });
    session.on_error(nullptr);
    const char *names[] = {"NO_ERROR", "UNKNOWN_CLIENT_ID", "NOT_CONNECTED", "SEND_ERROR", "TIMEOUT"};
    session.dispatch_error_code(pirk::ERROR_NOT_DELIVERED, names, 5, json{{"errorCode", "TIMEOUT"}});
    EXPECT_EQ(calls, 0);
}

TEST(SessionErrors, DispatchErrorCodeAddsThePositionAmongTheFirstCountNames)
{
    std::vector<int> codes;
    PirkSession session("127.0.0.1", 1);
    session.on_error([&](pirk::Error error) { codes.push_back(error); });
    const char *names[] = {"NO_ERROR", "UNKNOWN_CLIENT_ID", "NOT_CONNECTED", "SEND_ERROR", "TIMEOUT"};
    session.dispatch_error_code(pirk::ERROR_NOT_DELIVERED, names, 5, json{{"errorCode", "NOT_CONNECTED"}});
    session.dispatch_error_code(pirk::ERROR_REQUEST_FAILED, names, 5,
                                json{{"errorCode", "UNKNOWN_CLIENT_ID"}});
    session.dispatch_error_code(pirk::ERROR_NOT_DELIVERED, names, 2, json{{"errorCode", "TIMEOUT"}});
    session.dispatch_error_code(pirk::ERROR_NOT_DELIVERED, names, 0, json{{"errorCode", "TIMEOUT"}});
    session.dispatch_error_code(pirk::ERROR_NOT_DELIVERED, names, 5, json::array({"TIMEOUT"}));
    EXPECT_EQ(codes, (std::vector<int>{10, 3}));
}

TEST(SessionRegistry, GetClientMatchesTheWholeIdExactly)
{
    Recorded s;
    s.feed(client_list({entry("Abc"), entry("Caf\xC3\xA9")}));
    s.take();
    for (const char *id : {"abc", "Ab", "Abc ", " Abc", "", "Cafe", "Caf\xC3\xA9\xC3\xA9"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(s.session.get_client(id));
    }
    EXPECT_FALSE(s.session.get_client(nullptr));
    EXPECT_TRUE(s.session.get_client("Abc"));
    EXPECT_TRUE(s.session.get_client("Caf\xC3\xA9"));
    // A failed lookup adds nothing to the registry, not even an empty entry.
    EXPECT_EQ(s.session.get_client_count(), 2u);
    s.feed(client_list({entry("Abc")}));
    EXPECT_EQ(s.take(), Log{"removed Caf\xC3\xA9"});
    EXPECT_EQ(s.session.get_client_count(), 1u);
}

// Each callback calls what the lock it runs under allows; a wrong lock shows
// as a deadlock of the test (or a report under ThreadSanitizer).
TEST(SessionRegistry, CallbacksMayUseTheOperationsTheirLockAllows)
{
    Log log;  // outlives the session, whose destructor reports removals
    PirkSession session("127.0.0.1", 1);
    session.on_client_added([&](std::shared_ptr<PirkClient> client) {
        // client_added runs under callbacks_mutex: the registry is free.
        std::shared_ptr<PirkClient> found = session.get_client(client->get_id().c_str());
        log.push_back("added " + client->get_id() + " found=" + std::to_string(found == client) +
                      " count=" + std::to_string(session.get_client_count()));
        PirkClient *record = client.get();
        client->on_state_changed([&, record](PirkClient::State) {
            log.push_back("state found=" +
                          std::to_string(bool(session.get_client(record->get_id().c_str()))));
        });
        client->on_devices_changed([&, record] {
            log.push_back("devices found=" +
                          std::to_string(bool(session.get_client(record->get_id().c_str()))));
        });
        client->on_message_received([&, record](PirkClient::MessageType, const char *) {
            // The message callback runs under clients_mutex: the count and
            // the requests take no lock.
            log.push_back("message count=" + std::to_string(session.get_client_count()) +
                          " reply=" + std::to_string(record->send_message(PirkClient::STRING, "reply")));
        });
    });
    session.on_client_removed([&](std::shared_ptr<PirkClient> client) {
        const std::uint64_t count = session.get_client_count();
        log.push_back("removed " + client->get_id() + " count_ok=" + std::to_string(count <= 1));
    });

    deliver(session, client_list({entry("A"), entry("B")}).dump());
    deliver(session,
            client_list({entry("A", state(true, false, "VISIBLE"), json::array({device("MOUSE", "M", 0)})),
                         entry("B")})
                .dump());
    deliver(session, R"({"type":"message","data":{"clientId":"A","data":"hi"}})");
    deliver(session, client_list({entry("A")}).dump());
    EXPECT_EQ(log,
              (Log{"added A found=1 count=1", "added B found=1 count=2", "state found=1", "devices found=1",
                   "message count=2 reply=5", "state found=1", "devices found=1", "removed B count_ok=1"}));
}

TEST(SessionLifetime, DestructionReportsEveryClientOnTheDestroyingThreadAndDetachesIt)
{
    std::vector<std::pair<std::string, std::thread::id>> removed;
    std::vector<std::shared_ptr<PirkClient>> kept;
    auto session = std::make_unique<PirkSession>("127.0.0.1", 1);
    session->on_client_removed([&](std::shared_ptr<PirkClient> client) {
        removed.emplace_back(client->get_id(), std::this_thread::get_id());
    });
    deliver(*session, client_list({entry("A"), entry("B"), entry("C")}).dump());
    for (const char *id : {"A", "B", "C"})
        kept.push_back(session->get_client(id));

    std::thread::id destroyer;
    std::thread([&] {
        destroyer = std::this_thread::get_id();
        session->stop();
        session.reset();
    }).join();

    std::sort(removed.begin(), removed.end());
    ASSERT_EQ(removed.size(), 3u);
    const char *ids[] = {"A", "B", "C"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(removed[i].first, ids[i]);
        EXPECT_EQ(removed[i].second, destroyer);
    }
    for (const std::shared_ptr<PirkClient> &client : kept) {
        ASSERT_TRUE(client);
        EXPECT_EQ(client->set_active_layout("L"), pirk::ERROR_INVALID_HANDLE);
        EXPECT_EQ(client->set_variable("n", "v"), pirk::ERROR_INVALID_HANDLE);
        EXPECT_EQ(client->send_message(PirkClient::BYTES, "x"), pirk::ERROR_INVALID_HANDLE);
        EXPECT_EQ(client->get_id().size(), 1u);
    }
}

TEST(SessionLifetime, DestructionWithoutRemovedCallbackStillDetaches)
{
    std::shared_ptr<PirkClient> kept;
    {
        PirkSession session("127.0.0.1", 1);
        deliver(session, client_list({entry("A")}).dump());
        kept = session.get_client("A");
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->set_variable("n", "v"), pirk::ERROR_NOT_CONNECTED);
    }
    EXPECT_EQ(kept->set_variable("n", "v"), pirk::ERROR_INVALID_HANDLE);
}

}  // namespace
