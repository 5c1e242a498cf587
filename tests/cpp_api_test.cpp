// The C++ layer (olv_pirk.hpp) as a C++ game uses it, over the built shared
// library, against a scripted host service on the fixed port.

#include "olv_pirk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "event_log.h"
#include "test_host.h"

namespace {

using olv_pirk::Client;
using olv_pirk::Error;
using olv_pirk::Options;
using olv_pirk::Session;
using pirk_test::EventLog;
using pirk_test::TestHost;

constexpr unsigned short host_port = 5516;

std::string connect_frame(const std::string &root)
{
    return R"({"data":{"webRoot":")" + root + R"("},"type":"connect"})";
}

const char *const one_phone = R"({"type":"clientList","data":{"client":[
    {"clientId":"p1","type":"MOBILE","friendlyName":"Phone",
     "state":{"connected":true,"interactive":true,"visibility":"VISIBLE"},
     "controller":[{"controllerType":"GAMEPAD","friendlyName":"Pad","deviceIndex":7}]}]}})";
const char *const no_clients = R"({"type":"clientList","data":{"client":[]}})";

class CppApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = std::make_unique<TestHost>(host_port);
        ASSERT_TRUE(host->listening()) << "port " << host_port << " is taken";
    }

    void TearDown() override
    {
        session.release();
        host.reset();
    }

    // Starts `session` with `options` and takes the "connect" frame.
    void start(Options options)
    {
        const std::string root = options.web_root;
        session = Session(std::move(options));
        ASSERT_EQ(session.error(), Error::none);
        ASSERT_TRUE(session.running());
        ASSERT_TRUE(host->accept());
        ASSERT_EQ(next_frame(), connect_frame(root));
    }

    std::string next_frame()
    {
        std::string frame;
        EXPECT_TRUE(host->next_frame(frame)) << "no frame arrived";
        return frame;
    }

    // Pumps the queued session until `done` holds, within the usual bound.
    template <typename Done>
    bool pump_until(Done done)
    {
        const auto limit = std::chrono::steady_clock::now() + pirk_test::wait_limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            if (session.dispatch() == 0)
                std::this_thread::yield();
        }
        return true;
    }

    // Nothing was sent since the last frame taken.
    ::testing::AssertionResult barrier()
    {
        return host->next_is_barrier(R"({"data":{"name":"controllerLayout","value":"barrier"},"type":"variable"})",
                                     [this] { EXPECT_EQ(session.set_active_layout("barrier"), Error::none); });
    }

    std::unique_ptr<TestHost> host;
    Session session;
};

TEST(CppApi, ErrorsNameTheirCConstants)
{
    const std::vector<std::pair<int, const char *>> names = {
        {OLV_PIRK_ERROR_NONE, "NONE"},
        {OLV_PIRK_ERROR_INVALID_HANDLE, "INVALID_HANDLE"},
        {OLV_PIRK_ERROR_REQUEST_FAILED, "REQUEST_FAILED"},
        {OLV_PIRK_ERROR_REQUEST_INVALID, "REQUEST_INVALID"},
        {OLV_PIRK_ERROR_SEND_FAILED, "SEND_FAILED"},
        {OLV_PIRK_ERROR_NOT_CONNECTED, "NOT_CONNECTED"},
        {OLV_PIRK_ERROR_START_FAILED, "START_FAILED"},
        {OLV_PIRK_ERROR_NOT_DELIVERED, "NOT_DELIVERED"},
        {OLV_PIRK_ERROR_UNKNOWN_CLIENT_ID, "UNKNOWN_CLIENT_ID"},
        {OLV_PIRK_ERROR_CLIENT_NOT_CONNECTED, "CLIENT_NOT_CONNECTED"},
        {OLV_PIRK_ERROR_CLIENT_SEND_ERROR, "CLIENT_SEND_ERROR"},
        {OLV_PIRK_ERROR_TIMEOUT, "TIMEOUT"},
        {7, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (const auto &name : names)
        EXPECT_STREQ(olv_pirk::to_string(static_cast<Error>(name.first)), name.second) << name.first;
    EXPECT_EQ(olv_pirk::library_version(), olv_pirk::header_version);
}

// Without a session, and with an empty Client, every call answers as the C
// interface does for a null handle, and nothing starts.
TEST(CppApi, EmptyValuesAnswerAsNullHandles)
{
    Session none;
    EXPECT_FALSE(none.running());
    EXPECT_EQ(none.release(), Error::invalid_handle);
    EXPECT_EQ(none.dispatch(), 0);
    EXPECT_FALSE(none.is_connected());
    EXPECT_EQ(none.set_active_layout("grid"), Error::invalid_handle);
    EXPECT_TRUE(none.clients().empty());

    const Client empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.id(), "");
    EXPECT_EQ(empty.type(), olv_pirk::ClientType::unknown);
    EXPECT_FALSE(empty.connected());
    EXPECT_EQ(empty.visibility(), olv_pirk::Visibility::not_visible);
    EXPECT_TRUE(empty.devices().empty());
    EXPECT_EQ(empty.send_message("x"), Error::invalid_handle);
    EXPECT_EQ(empty.set_variable("n", "v"), Error::invalid_handle);
    EXPECT_EQ(empty.set_active_layout("pad"), Error::invalid_handle);
    EXPECT_EQ(empty.check_message("x"), Error::invalid_handle);
    empty.on_message([](const Client &, olv_pirk::MessageType, std::string_view) {});
    EXPECT_EQ(empty, Client());
}

TEST_F(CppApiTest, SessionIsTheOneOwnerAndEndsInItsDestructor)
{
    ASSERT_NO_FATAL_FAILURE(start(Options{"games/cpp"}));
    // A second one changes nothing, and its destruction releases nothing.
    {
        Session second(Options{"games/other"});
        EXPECT_EQ(second.error(), Error::start_failed);
        EXPECT_FALSE(second.running());
    }
    EXPECT_TRUE(barrier()) << "the refused session sent something";

    // Moved, the session has one owner; the moved-from one releases nothing.
    Session moved(std::move(session));
    EXPECT_FALSE(session.running());
    EXPECT_TRUE(moved.running());
    session.release();
    EXPECT_EQ(moved.set_active_layout("still"), Error::none);
    EXPECT_EQ(next_frame(), R"({"data":{"name":"controllerLayout","value":"still"},"type":"variable"})");

    // A web root with a NUL byte cannot be sent whole.
    {
        Session broken(Options{std::string("games\0x", 7)});
        EXPECT_EQ(broken.error(), Error::start_failed) << "one session runs already";
    }
    moved = Session();  // the assignment releases
    EXPECT_TRUE(host->closes_with_no_frame());
    Session broken(Options{std::string("games\0x", 7)});
    EXPECT_EQ(broken.error(), Error::request_invalid);
    Options bad_mode{"games/x"};
    bad_mode.dispatch = static_cast<olv_pirk::Dispatch>(5);
    Session bad(std::move(bad_mode));
    EXPECT_EQ(bad.error(), Error::request_invalid);

    // A new one starts after the last was released.
    ASSERT_NO_FATAL_FAILURE(start(Options{"games/again"}));
}

// The main road in the recommended mode: every callback inside dispatch()
// on this thread, with std::function callbacks, values that keep their
// identity, texts in and out.
TEST_F(CppApiTest, QueuedSessionCallsBackInsideDispatchWithClientValues)
{
    EventLog log;
    Client kept;
    Options options{"games/cpp"};
    const std::thread::id game = std::this_thread::get_id();
    options.on_client_added = [&](const Client &client) {
        kept = client;
        log.add("added " + client.id() + " " + client.name() + " type=" +
                std::to_string(static_cast<int>(client.type())) + " on game thread=" +
                std::to_string(std::this_thread::get_id() == game));
        for (const olv_pirk::Device &device : client.devices())
            log.add("device " + std::to_string(static_cast<int>(device.type)) + " #" +
                    std::to_string(device.index) + " " + device.name);
        client.on_message([&](const Client &from, olv_pirk::MessageType type, std::string_view text) {
            log.add("message " + from.id() + " " + std::to_string(static_cast<int>(type)) + " " +
                    std::string(text) + " same=" + std::to_string(from == kept));
            // Answered from inside, with a view that is not NUL-terminated.
            const std::string reply = "echo: " + std::string(text) + "-and-more";
            EXPECT_EQ(from.send_message(std::string_view(reply).substr(0, reply.size() - 9)), Error::none);
        });
        client.on_state_changed([&](const Client &c, olv_pirk::StateChange change) {
            log.add("state " + c.id() + " " + std::to_string(static_cast<int>(change)) +
                    " connected=" + std::to_string(c.connected()));
        });
        client.on_devices_changed(
            [&](const Client &c) { log.add("devices " + c.id() + " " + std::to_string(c.devices().size())); });
        EXPECT_EQ(client.set_active_layout(std::string("pad")), Error::none);
    };
    options.on_client_removed = [&](const Client &client) {
        log.add("removed " + client.id() + " valid=" + std::to_string(client.valid()) + " connected=" +
                std::to_string(client.connected()));
    };
    options.on_error = [&](Error error) { log.add(std::string("error ") + olv_pirk::to_string(error)); };
    options.on_connection_changed = [&](bool up) { log.add("connection " + std::to_string(up)); };
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));

    ASSERT_TRUE(host->send_frame(one_phone));
    ASSERT_TRUE(host->send_frame(R"({"type":"message","data":{"clientId":"p1","type":"bytes","data":"AAEC"}})"));
    ASSERT_TRUE(host->send_frame(R"({"type":"clientList","data":{"client":[
        {"clientId":"p1","state":{"connected":false,"interactive":true,"visibility":"VISIBLE"}}]}})"));
    ASSERT_TRUE(host->send_frame(R"({"type":"messageAck","data":{"delivered":false,"errorCode":"TIMEOUT"}})"));
    ASSERT_TRUE(host->send_frame(no_clients));
    // Nothing runs until the game pumps.
    EXPECT_TRUE(log.texts().empty());
    const std::vector<std::string> expected = {
        "connection 1",
        "added p1 Phone type=1 on game thread=1",
        "device 3 #7 Pad",
        "message p1 1 AAEC same=1",
        "state p1 0 connected=0",
        "devices p1 0",
        "error TIMEOUT",
        "removed p1 valid=1 connected=0",
    };
    ASSERT_TRUE(pump_until([&] { return log.texts().size() >= expected.size(); }));
    EXPECT_EQ(log.texts(), expected);

    EXPECT_EQ(next_frame(), R"({"data":{"clientId":"p1","name":"controllerLayout","value":"pad"},"type":"variable"})");
    const std::string reply = next_frame();
    EXPECT_NE(reply.find(R"("data":"echo: AAEC",)"), std::string::npos) << reply;

    // The kept value outlives the client: no handle is touched any more.
    EXPECT_FALSE(kept.valid());
    EXPECT_EQ(kept.id(), "p1");
    EXPECT_EQ(kept.name(), "Phone");
    EXPECT_EQ(kept.send_message("late"), Error::invalid_handle);
    EXPECT_EQ(kept.set_variable("n", "v"), Error::invalid_handle);
    EXPECT_EQ(kept.check_variable("n", "v"), Error::invalid_handle);
    EXPECT_FALSE(kept.interactive());
    EXPECT_TRUE(kept.devices().empty());
    EXPECT_TRUE(session.clients().empty());
    EXPECT_TRUE(barrier());
}

// Texts a C string cannot carry are refused; views are sent as exactly the
// bytes they show, short or long.
TEST_F(CppApiTest, TextsAreSentAsTheirViewsAndANulByteIsRefused)
{
    Client phone;
    Options options{"games/cpp"};
    options.on_client_added = [&](const Client &client) { phone = client; };
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
    ASSERT_TRUE(host->send_frame(one_phone));
    ASSERT_TRUE(pump_until([&] { return phone.valid(); }));

    const std::string with_nul("a\0b", 3);
    EXPECT_EQ(phone.send_message(with_nul), Error::request_invalid);
    EXPECT_EQ(phone.set_variable(with_nul, "v"), Error::request_invalid);
    EXPECT_EQ(phone.set_variable("n", std::string_view(with_nul)), Error::request_invalid);
    EXPECT_EQ(phone.check_message(with_nul), Error::request_invalid);
    EXPECT_EQ(session.set_active_layout(with_nul), Error::request_invalid);
    EXPECT_EQ(phone.send_message(static_cast<const char *>(nullptr)), Error::request_invalid);
    EXPECT_EQ(phone.send_message("x", static_cast<olv_pirk::MessageType>(2)), Error::request_invalid);
    EXPECT_TRUE(barrier()) << "a refused text was sent";

    // A view into the middle of a longer text, below and above the size
    // that is copied on the stack.
    const std::string big = "<" + std::string(300, 'y') + ">";
    for (std::size_t length : {std::size_t{3}, std::size_t{255}, std::size_t{256}, std::size_t{300}}) {
        const std::string_view view = std::string_view(big).substr(1, length);
        EXPECT_EQ(phone.check_variable("v", view), Error::none);
        ASSERT_EQ(phone.set_variable("v", view), Error::none);
        EXPECT_EQ(next_frame(), R"({"data":{"clientId":"p1","name":"v","value":")" + std::string(view) +
                                    R"("},"type":"variable"})");
    }
    // The check is the C one: the frame limit.
    EXPECT_EQ(phone.check_message(std::string(16384, 'z')), Error::send_failed);
    EXPECT_EQ(phone.send_message(std::string(16384, 'z'), olv_pirk::MessageType::bytes), Error::send_failed);
    EXPECT_TRUE(barrier());
}

// Release from inside a callback would wait for its own thread: refused.
// Release itself reports the clients left and invalidates every value.
TEST_F(CppApiTest, ReleaseReportsTheClientsLeftAndIsRefusedInsideACallback)
{
    EventLog log;
    Client phone;
    Options options{"games/cpp"};
    options.on_client_added = [&](const Client &client) {
        phone = client;
        log.add(std::string("release inside: ") + olv_pirk::to_string(session.release()));
    };
    options.on_client_removed = [&](const Client &client) {
        log.add("removed " + client.id() + " send=" + olv_pirk::to_string(client.send_message("bye")));
    };
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
    ASSERT_TRUE(host->send_frame(one_phone));
    ASSERT_TRUE(pump_until([&] { return phone.valid(); }));
    EXPECT_TRUE(session.running());
    EXPECT_EQ(session.clients().size(), 1u);
    EXPECT_EQ(session.clients().front(), phone);

    EXPECT_EQ(session.release(), Error::none);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"release inside: REQUEST_INVALID",
                                                     "removed p1 send=NOT_CONNECTED"}));
    EXPECT_FALSE(phone.valid());
    EXPECT_EQ(phone.send_message("after"), Error::invalid_handle);
    EXPECT_TRUE(host->closes_with_no_frame());
}

// Thread mode: game threads go on using a client value while the host
// removes it and brings it back. Each call either reaches the live client or
// answers invalid_handle; none touches a freed handle (the sanitizers watch).
TEST_F(CppApiTest, ValuesUsedOnOtherThreadsNeverOutliveTheirHandle)
{
    std::mutex mutex;
    std::vector<Client> seen;  // guarded by mutex
    std::atomic<int> removed{0};
    Options options{"games/cpp"};
    options.dispatch = olv_pirk::Dispatch::threads;
    options.on_client_added = [&](const Client &client) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(client);
    };
    options.on_client_removed = [&](const Client &) { removed.fetch_add(1); };
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));

    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            while (!stop.load()) {
                std::vector<Client> clients;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    clients = seen;
                }
                for (const Client &client : clients) {
                    const Error sent = client.set_variable("n", client.id());
                    EXPECT_TRUE(sent == Error::none || sent == Error::invalid_handle) << olv_pirk::to_string(sent);
                    // Devices are read where callbacks run; the states anywhere.
                    (void)client.visibility();
                    (void)client.connected();
                    answered.fetch_add(1);
                }
                std::this_thread::yield();
            }
        });
    }
    // At least 200 arrivals and removals, and on until the users have made
    // a good number of calls meanwhile, however the threads are scheduled.
    constexpr int least_rounds = 200;
    constexpr long least_calls = 2000;
    int rounds = 0;
    const auto limit = std::chrono::steady_clock::now() + pirk_test::wait_limit;
    while ((rounds < least_rounds || answered.load() < least_calls) && std::chrono::steady_clock::now() < limit) {
        ASSERT_TRUE(host->send_frame(one_phone));
        ASSERT_TRUE(host->send_frame(no_clients));
        ++rounds;
    }
    while (removed.load() < rounds && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    stop = true;
    for (std::thread &user : users)
        user.join();
    EXPECT_EQ(removed.load(), rounds);
    EXPECT_GE(answered.load(), least_calls);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(rounds));
    for (const Client &client : seen) {
        EXPECT_FALSE(client.valid());
        EXPECT_EQ(client.set_variable("n", "v"), Error::invalid_handle);
    }
}

}  // namespace
