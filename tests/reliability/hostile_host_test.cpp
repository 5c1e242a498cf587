// A host that misbehaves in every way the wire allows, in a bounded
// randomised run with a fixed seed, while game threads keep sending.
//
// Every frame the host sends is followed by a barrier (a "failed" frame whose
// error callback the test waits for). Frames are handled in order, so once
// the barrier's callback has come, the frame before it has been handled
// completely, and the game's view can be compared with what the frame should
// have done: the clients of the host's last list, the error codes of the
// host's complaints, and no callback at all for a frame that must be dropped.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "game_view.h"
#include "pirk_session.h"
#include "socket_win.h"
#include "test_host.h"

namespace {

using nlohmann::json;
using pirk::PirkSession;
using pirk_test::GameView;
using pirk_test::TestHost;
using pirk_test::wait_limit;

const char *const web_root = "hostile/root";
const std::vector<std::string> id_pool = {"p0", "p1", "p2", "p3", "p4", "p5", "", "\xc3\xa9t\xc3\xa9",
                                          "with \"quote\" and \\"};

std::string frame_header(std::uint32_t length)
{
    unsigned char header[pirk::frame_header_size];
    pirk::encode_frame_length(length, header);
    return std::string(reinterpret_cast<char *>(header), sizeof header);
}

// A host frame the library must handle as a whole, with what it should do.
struct Frame {
    std::string payload;
    bool dropped = false;                   // no callback of any kind
    bool is_list = false;                   // the list's ids become the game's view
    std::set<std::string> list;             // when is_list
    std::vector<pirk::Error> errors;        // error callbacks it should cause
    int messages = 0;                       // message callbacks it should cause
};

// Builds the host's frames from one random generator, so a seed replays the
// whole run.
class Hostile {
public:
    explicit Hostile(std::uint32_t seed) : rng(seed) {}

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool coin() { return below(2) == 0; }

    // Values of every JSON type, the awkward numbers among them.
    json any_value(int depth = 0)
    {
        switch (below(depth > 1 ? 9 : 11)) {
        case 0: return nullptr;
        case 1: return coin();
        case 2: return 1e308;
        case 3: return -1e308;
        case 4: return json::parse("18446744073709551616");  // past uint64: a float
        case 5: return std::numeric_limits<std::int64_t>::min();
        case 6: return std::numeric_limits<std::uint64_t>::max();
        case 7: return -1;
        case 8: return "text";
        case 9: return json::array({any_value(depth + 1), any_value(depth + 1)});
        default: return json::object({{"k", any_value(depth + 1)}});
        }
    }

    // A value of the wrong type for a field that wants `good`.
    json wrong_for(const json &good)
    {
        for (;;) {
            json value = any_value();
            if (value.type() != good.type())
                return value;
        }
    }

    json maybe_wrong(json good) { return below(5) == 0 ? wrong_for(good) : good; }

    json controller_entry()
    {
        static const char *const types[] = {"KEYBOARD", "MOUSE", "GAMEPAD", "UNKNOWN_CONTROLLER_TYPE", "gamepad", ""};
        json entry = json::object();
        if (below(6) != 0)
            entry["controllerType"] = maybe_wrong(types[below(6)]);
        if (below(6) != 0)
            entry["friendlyName"] = maybe_wrong("pad " + std::to_string(below(3)));
        if (below(6) != 0)
            entry["deviceIndex"] = below(3) == 0 ? any_value() : json(below(4));
        return entry;
    }

    // One client entry and the id the library reads from it.
    json client_entry(std::string &id)
    {
        static const char *const types[] = {"MOBILE", "TV", "WEB", "UNKNOWN_CLIENT_TYPE", "mobile"};
        static const char *const visibilities[] = {"VISIBLE", "OUT_OF_FOCUS", "NOT_VISIBLE", "HIDDEN"};
        if (below(15) == 0) {
            id = "";  // a null entry reads with every default
            return nullptr;
        }
        json entry = json::object();
        id = id_pool[static_cast<std::size_t>(below(static_cast<int>(id_pool.size())))];
        int id_kind = below(12);
        if (id_kind == 0) {
            id = "";  // missing
        } else if (id_kind == 1) {
            entry["clientId"] = wrong_for("");
            id = "";
        } else {
            entry["clientId"] = id;
        }
        entry["type"] = maybe_wrong(types[below(5)]);
        entry["friendlyName"] = maybe_wrong("name " + std::to_string(below(3)));
        if (below(8) != 0) {
            json state = json::object({{"connected", maybe_wrong(coin())},
                                       {"interactive", maybe_wrong(coin())},
                                       {"visibility", maybe_wrong(visibilities[below(4)])}});
            entry["state"] = below(10) == 0 ? wrong_for(state) : state;
        }
        int controllers = below(4);
        json list = json::array();
        for (int i = 0; i < controllers; ++i)
            list.push_back(controller_entry());
        switch (below(8)) {
        case 0: break;  // missing
        case 1: entry["controller"] = nullptr; break;
        case 2: entry["controller"] = json::object({{"b", controller_entry()}, {"a", controller_entry()}}); break;
        case 3: entry["controller"] = "GAMEPAD"; break;  // one entry, all defaults
        default: entry["controller"] = list; break;
        }
        if (below(10) == 0)
            entry["ignored"] = deep_array(500 + below(500));
        return entry;
    }

    static json deep_array(int depth)
    {
        json value = json::array();
        for (int i = 0; i < depth; ++i)
            value = json::array({std::move(value)});
        return value;
    }

    // A valid client list: repeated ids, missing ids, wrong types inside
    // entries, "client" as an array, an object or absent.
    Frame client_list()
    {
        Frame frame;
        frame.is_list = true;
        int count = below(7);
        json entries = json::array();
        for (int i = 0; i < count; ++i) {
            std::string id;
            entries.push_back(client_entry(id));
            frame.list.insert(id);
        }
        json data = json::object();
        switch (below(8)) {
        case 0:
            frame.list.clear();  // no "client": every client leaves
            break;
        case 1:
            data["client"] = nullptr;
            frame.list.clear();
            break;
        case 2: {
            // An object's member values are its entries, in key order.
            json object = json::object();
            for (std::size_t i = 0; i < entries.size(); ++i)
                object["k" + std::to_string(i)] = entries[i];
            data["client"] = object;
            break;
        }
        default:
            data["client"] = entries;
            break;
        }
        if (below(6) == 0)
            data["other"] = any_value();
        json message = {{"type", "clientList"}, {"data", data}};
        frame.payload = message.dump();
        if (frame.payload.size() > static_cast<std::size_t>(pirk::max_frame_payload))
            return client_list();
        return frame;
    }

    // A valid list filled with whitespace to exactly the largest payload.
    Frame full_size_list()
    {
        Frame frame = client_list();
        frame.payload.append(static_cast<std::size_t>(pirk::max_frame_payload) - frame.payload.size(), ' ');
        return frame;
    }

    // Frames the handler must drop whole: no callback and no change.
    Frame dropped()
    {
        static const char *const texts[] = {
            "{",
            "null",
            "[]",
            "[{\"type\":\"clientList\",\"data\":{\"client\":[]}}]",
            "\"clientList\"",
            "42",
            "{\"data\":{\"client\":[]}}",
            "{\"type\":null,\"data\":{\"client\":[]}}",
            "{\"type\":[\"clientList\"],\"data\":{\"client\":[]}}",
            "{\"type\":\"clientList\",\"data\":\"client\"}",
            "{\"type\":\"clientList\",\"data\":[{\"clientId\":\"p0\"}]}",
            "{\"type\":\"clientList\",\"data\":7}",
            "{\"type\":\"clientList\",\"data\":true}",
            "{\"type\":\"ClientList\",\"data\":{\"client\":[]}}",
            "{\"type\":\"clientlist\",\"data\":{}}",
            "{\"type\":\"connect\",\"data\":{\"webRoot\":\"x\"}}",
            "{\"type\":\"variable\",\"data\":{\"clientId\":\"p0\"}}",
            "{\"type\":\"clientList\",\"data\":{\"client\":[]}} x",
            "/**/{\"type\":\"clientList\",\"data\":{\"client\":[]}}",
            "{\"type\":\"clientList\",\"data\":{\"client\":[]},}",
            "{\"type\":\"clientList\",\"data\":{\"client\":[1e400]}}",
            "\xff\xfe\xfd",
            "{\"type\":\"clientList\",\"data\":{\"client\":[{\"clientId\":\"\xff\"}]}}",
        };
        Frame frame;
        frame.dropped = true;
        switch (below(5)) {
        case 0: {
            // Deep nesting at the top, within one frame.
            std::string text;
            int depth = 4000 + below(4000);
            text.append(static_cast<std::size_t>(depth), '[');
            text.append(static_cast<std::size_t>(depth), ']');
            frame.payload = text;
            break;
        }
        case 1: {
            // A deep object as the list's data, cut off before it closes.
            std::string text = "{\"type\":\"clientList\",\"data\":";
            for (int i = 0; i < 2000; ++i)
                text += "{\"a\":";
            text += "1";
            frame.payload = text;
            break;
        }
        case 2: {
            std::string text;
            int length = 1 + below(200);
            for (int i = 0; i < length; ++i)
                text.push_back(static_cast<char>(below(256)));
            // Random bytes are almost never JSON; one that is an object with
            // a "type" would not be a dropped frame.
            if (json::accept(text))
                text = "{";
            frame.payload = text;
            break;
        }
        default:
            frame.payload = texts[below(static_cast<int>(sizeof texts / sizeof texts[0]))];
            break;
        }
        return frame;
    }

    // "messageAck" and "failed" with fields of every type.
    Frame complaint()
    {
        static const char *const ack_names[] = {"NO_ERROR", "UNKNOWN_CLIENT_ID", "NOT_CONNECTED", "SEND_ERROR", "TIMEOUT"};
        Frame frame;
        json data = json::object();
        json code;
        bool has_code = below(6) != 0;
        if (coin()) {
            int which = below(7);
            code = which < 5 ? json(ack_names[which]) : which == 5 ? json("BOGUS") : wrong_for("");
            json delivered = below(3) == 0 ? any_value() : json(coin());
            if (below(6) != 0)
                data["delivered"] = delivered;
            if (has_code)
                data["errorCode"] = code;
            frame.payload = json({{"type", "messageAck"}, {"data", data}}).dump();
            bool was_delivered = data.count("delivered") && data["delivered"].is_boolean() &&
                                 data["delivered"].get<bool>();
            if (!was_delivered && has_code && code.is_string())
                for (int i = 1; i < 5; ++i)
                    if (code.get<std::string>() == ack_names[i])
                        frame.errors.push_back(static_cast<pirk::Error>(pirk::ERROR_NOT_DELIVERED + i));
        } else {
            int which = below(4);
            code = which == 0 ? json("NO_ERROR") : which == 1 ? json("REQUEST_INVALID")
                 : which == 2 ? json("request_invalid") : wrong_for("");
            if (has_code)
                data["errorCode"] = code;
            json message = {{"type", "failed"}};
            if (below(8) != 0)
                message["data"] = data;
            frame.payload = message.dump();
            if (message.count("data") && has_code && code == "REQUEST_INVALID")
                frame.errors.push_back(pirk::ERROR_REQUEST_INVALID);
        }
        return frame;
    }

    // An application message from a client, for a live id or not, with a
    // payload of any type.
    Frame client_message(const std::set<std::string> &live)
    {
        Frame frame;
        std::string id = id_pool[static_cast<std::size_t>(below(static_cast<int>(id_pool.size())))];
        json data = json::object({{"clientId", id}});
        if (coin())
            data["type"] = maybe_wrong(coin() ? "string" : "bytes");
        json payload = below(3) == 0 ? any_value() : json("hello \"" + id + "\"");
        if (below(8) != 0)
            data["data"] = payload;
        if (below(10) == 0)
            data["deep"] = deep_array(1000);
        frame.payload = json({{"type", "message"}, {"data", data}}).dump();
        if (live.count(id) && data.count("data") && data["data"].is_string())
            frame.messages = 1;
        return frame;
    }

private:
    std::mt19937 rng;
};

// Game threads that keep sending through the session, whatever the link does.
class Requests {
public:
    Requests(PirkSession &session, int threads, std::uint32_t seed)
    {
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([this, &session, t, seed] { run(session, seed + static_cast<std::uint32_t>(t)); });
    }
    ~Requests() { stop(); }

    void stop()
    {
        running = false;
        for (std::thread &worker : workers)
            if (worker.joinable())
                worker.join();
    }

    std::vector<std::string> faults()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return found;
    }

private:
    void run(PirkSession &session, std::uint32_t seed)
    {
        std::mt19937 rng(seed);
        while (running) {
            const std::string &id = id_pool[rng() % id_pool.size()];
            pirk::Error result;
            switch (rng() % 4) {
            case 0: result = session.send_message(pirk::PirkClient::STRING, "ping", id.c_str()); break;
            case 1: result = session.set_variable("score", "12", id.c_str()); break;
            case 2: result = session.set_active_layout("pad", nullptr); break;
            default: {
                // A record that leaves the registry meanwhile stays usable.
                std::shared_ptr<pirk::PirkClient> client = session.get_client(id.c_str());
                result = client ? static_cast<pirk::Error>(client->send_message(pirk::PirkClient::BYTES, "AAEC"))
                                : pirk::ERROR_NONE;
                break;
            }
            }
            if (result != pirk::ERROR_NONE && result != pirk::ERROR_NOT_CONNECTED &&
                result != pirk::ERROR_SEND_FAILED) {
                std::lock_guard<std::mutex> lock(mutex);
                found.push_back("request gave " + std::to_string(result));
            }
            // Pacing, not synchronisation: keeps the host's queue of frames short.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::atomic<bool> running{true};
    std::mutex mutex;
    std::vector<std::string> found;  // guarded by mutex
    std::vector<std::thread> workers;
};

// Checks the frames the library sent on the current connection: each is an
// envelope the library builds. Returns how many were "connect" with the
// game's web root; `wait` waits for the first of them.
int drain_library_frames(TestHost &host, bool wait, std::vector<std::string> &faults)
{
    int connects = 0;
    std::string frame;
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    for (;;) {
        std::chrono::milliseconds timeout(0);
        if (wait && connects == 0)
            timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (timeout.count() < 0 || !host.next_frame(frame, timeout))
            break;
        json message = json::parse(frame, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message["type"].is_string() ||
            !message["data"].is_object() || message.size() != 2) {
            faults.push_back("library sent a malformed frame: " + frame.substr(0, 100));
            continue;
        }
        std::string type = message["type"];
        if (type == "connect") {
            if (message["data"]["webRoot"] != web_root)
                faults.push_back("connect without the web root: " + frame);
            ++connects;
        } else if (type != "message" && type != "variable") {
            faults.push_back("library sent an unknown type: " + frame);
        }
    }
    return connects;
}

void expect_no_faults(const std::vector<std::string> &faults)
{
    for (const std::string &fault : faults)
        ADD_FAILURE() << fault;
}

// Frame-level faults that end a connection. `library_closes`: the library
// must find the stream broken and close the connection itself.
struct Breakage {
    std::string bytes;
    bool library_closes;
    const char *what;
};

Breakage breakage(Hostile &hostile)
{
    std::string payload = "{\"type\":\"clientList\",\"data\":{\"client\":[{\"clientId\":\"cut\"}]}}";
    switch (hostile.below(8)) {
    case 0: return {"", false, "drop between frames"};
    case 1: return {frame_header(static_cast<std::uint32_t>(payload.size())).substr(0, static_cast<std::size_t>(1 + hostile.below(3))), false, "drop inside a header"};
    case 2: return {frame_header(static_cast<std::uint32_t>(payload.size())) + payload.substr(0, static_cast<std::size_t>(hostile.below(static_cast<int>(payload.size())))), false, "drop inside a payload"};
    case 3: return {frame_header(0) + payload, true, "length 0"};
    case 4: return {frame_header(0x80000000u) + payload, true, "negative length"};
    case 5: return {frame_header(0xffffffffu), true, "length -1"};
    case 6: return {frame_header(pirk::max_frame_payload + 1) + std::string(pirk::max_frame_payload + 1, ' '), true, "length 16385"};
    default: return {frame_header(0x7fffffffu) + payload, true, "huge length"};
    }
}

TEST(HostileHost, GameViewSurvivesEveryFaultOfTheWire)
{
    const std::uint32_t seed = 0x5eed1234u;
    SCOPED_TRACE("seed " + std::to_string(seed));
    Hostile hostile(seed);
    const int rounds = std::max(10, 150 / pirk_test::slow_run_scale);

    pirk_test::SessionRig rig(web_root);
    ASSERT_TRUE(rig.host.listening());
    ASSERT_EQ(rig.session->start(), pirk::ERROR_NONE);
    Requests requests(*rig.session, 2, seed);

    std::set<std::string> expected_ids;  // the host's last list, once handled
    std::map<std::string, int> expected_adds;
    std::map<std::string, int> expected_removes;
    std::vector<pirk::Error> expected_errors;
    std::vector<std::string> faults;

    // Sends one frame (whole, or a byte at a time), then the barrier, and
    // checks the game's view against what the frame should have done.
    auto exchange = [&](const Frame &frame, bool dribble, const std::string &what) {
        SCOPED_TRACE(what + ": " + frame.payload.substr(0, 120));
        std::uint64_t callbacks_before = rig.view->callback_count();
        if (dribble) {
            std::string bytes = frame_header(static_cast<std::uint32_t>(frame.payload.size())) + frame.payload;
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                ASSERT_TRUE(rig.host.send_raw(bytes.substr(i, 1)));
                if (i % 16 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));  // pacing: separate segments
            }
        } else {
            ASSERT_TRUE(rig.host.send_frame(frame.payload));
        }
        ASSERT_TRUE(rig.host.send_frame("{\"type\":\"failed\",\"data\":{\"errorCode\":\"REQUEST_INVALID\"}}"));
        expected_errors.insert(expected_errors.end(), frame.errors.begin(), frame.errors.end());
        expected_errors.push_back(pirk::ERROR_REQUEST_INVALID);
        ASSERT_TRUE(rig.view->wait_for_errors(expected_errors.size())) << "barrier never came";
        EXPECT_EQ(rig.view->error_list(), expected_errors);

        if (frame.dropped) {
            EXPECT_EQ(rig.view->callback_count() - callbacks_before, 1u) << "callbacks for a dropped frame";
        } else if (!frame.is_list) {
            EXPECT_EQ(rig.view->callback_count() - callbacks_before, 1u + frame.errors.size() + frame.messages);
        }
        if (frame.is_list) {
            for (const std::string &id : frame.list)
                if (!expected_ids.count(id))
                    ++expected_adds[id];
            for (const std::string &id : expected_ids)
                if (!frame.list.count(id))
                    ++expected_removes[id];
            expected_ids = frame.list;
        }
        EXPECT_TRUE(rig.view->wait_for_ids(expected_ids, std::chrono::milliseconds(0)));
        EXPECT_EQ(rig.view->added_per_id(), expected_adds);
        EXPECT_EQ(rig.view->removed_per_id(), expected_removes);
        expect_no_faults(rig.view->check_registry());
        EXPECT_EQ(drain_library_frames(rig.host, false, faults), 0) << "a second \"connect\" on one connection";
    };

    for (int round = 0; round < rounds && !testing::Test::HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(rig.host.accept()) << "the library did not reconnect";
        EXPECT_EQ(rig.host.connection_count(), round + 1);
        EXPECT_EQ(drain_library_frames(rig.host, true, faults), 1) << "no \"connect\" on this connection";

        int actions = 2 + hostile.below(6);
        for (int a = 0; a < actions && !testing::Test::HasFailure(); ++a) {
            switch (hostile.below(9)) {
            case 0: case 1: case 2: exchange(hostile.client_list(), false, "client list"); break;
            case 3: exchange(hostile.client_list(), true, "dribbled client list"); break;
            case 4: exchange(hostile.full_size_list(), false, "16384-byte client list"); break;
            case 5: case 6: exchange(hostile.dropped(), false, "dropped frame"); break;
            case 7: exchange(hostile.complaint(), false, "complaint"); break;
            default: exchange(hostile.client_message(expected_ids), false, "client message"); break;
            }
        }

        Breakage broken = breakage(hostile);
        SCOPED_TRACE(broken.what);
        if (!broken.bytes.empty())
            rig.host.send_raw(broken.bytes);
        if (broken.library_closes) {
            EXPECT_TRUE(rig.host.wait_closed()) << "the library kept a broken stream";
        }
        rig.host.drop();
        // The list the library holds outlives the connection: a partial
        // frame changed nothing.
        EXPECT_TRUE(rig.view->wait_for_ids(expected_ids, std::chrono::milliseconds(0)));
    }

    // One last connection, to see the library come back after the last fault.
    ASSERT_TRUE(rig.host.accept());
    EXPECT_EQ(drain_library_frames(rig.host, true, faults), 1);
    exchange(hostile.client_list(), false, "final list");

    requests.stop();
    expect_no_faults(requests.faults());
    expect_no_faults(faults);
    rig.shut_down();

    // Destroying the session removed every client it still held, once each.
    EXPECT_TRUE(rig.view->ids().empty());
    EXPECT_EQ(rig.view->removed_per_id(), rig.view->added_per_id());
    expect_no_faults(rig.view->fault_list());
}

}  // namespace
