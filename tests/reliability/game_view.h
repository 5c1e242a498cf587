#ifndef OLV_PIRK_TESTS_RELIABILITY_GAME_VIEW_H
#define OLV_PIRK_TESTS_RELIABILITY_GAME_VIEW_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "pirk_client.h"
#include "pirk_error.h"
#include "pirk_session.h"
#include "run_scale.h"
#include "test_host.h"

namespace pirk_test {

// What a game sees of a session: the handles it was given and every callback
// it received. Faults found inside a callback are recorded, not asserted,
// because the callbacks run on the library's threads; the test checks them.
//
// The view's own mutex is never held while the library is called, so it
// cannot join the library's locks in a cycle.
class GameView {
public:
    explicit GameView(pirk::PirkSession &session) : session(session)
    {
        session.on_client_added([this](std::shared_ptr<pirk::PirkClient> client) { added(client); });
        session.on_client_removed([this](std::shared_ptr<pirk::PirkClient> client) { removed(client); });
        session.on_error([this](pirk::Error error) {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(error);
            ++callbacks;
            changed.notify_all();
        });
    }

    GameView(const GameView &) = delete;
    GameView &operator=(const GameView &) = delete;

    // The ids of the clients the game holds now.
    std::set<std::string> ids()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::set<std::string> result;
        for (const auto &entry : live)
            result.insert(entry.second);
        return result;
    }

    // Waits until the game holds exactly these ids.
    bool wait_for_ids(const std::set<std::string> &expected,
                      std::chrono::milliseconds timeout = wait_limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            if (live.size() != expected.size())
                return false;
            for (const auto &entry : live)
                if (expected.count(entry.second) == 0)
                    return false;
            return true;
        });
    }

    bool wait_for_errors(std::size_t count, std::chrono::milliseconds timeout = wait_limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return errors.size() >= count; });
    }

    std::vector<pirk::Error> error_list()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }

    // Every callback of every kind received so far.
    std::uint64_t callback_count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return callbacks;
    }

    std::uint64_t message_count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

    // client_added and client_removed calls per id, over the whole run.
    std::map<std::string, int> added_per_id()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return adds;
    }
    std::map<std::string, int> removed_per_id()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return removes;
    }

    std::vector<std::string> fault_list()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return faults;
    }

    // Every handle the game holds is the record the registry holds under its
    // id, and the registry holds no more than that. Returns the faults found.
    std::vector<std::string> check_registry()
    {
        std::unordered_map<pirk::PirkClient *, std::string> held;
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = live;
        }
        std::vector<std::string> found;
        if (session.get_client_count() != held.size())
            found.push_back("registry holds " + std::to_string(session.get_client_count()) +
                            " clients, the game " + std::to_string(held.size()));
        for (const auto &entry : held)
            if (session.get_client(entry.second.c_str()).get() != entry.first)
                found.push_back("the game's handle for '" + entry.second + "' is not the registered one");
        return found;
    }

private:
    void fault(const std::string &text)
    {
        faults.push_back(text);
    }

    void added(const std::shared_ptr<pirk::PirkClient> &client)
    {
        pirk::PirkClient *handle = client.get();
        // Allowed here: client_added runs under callbacks_mutex, get_client
        // takes clients_mutex.
        bool registered = session.get_client(client->get_id().c_str()).get() == handle;
        std::lock_guard<std::mutex> lock(mutex);
        ++callbacks;
        ++adds[client->get_id()];
        if (!registered)
            fault("client_added with a record the registry does not hold: '" + client->get_id() + "'");
        if (live.count(handle) != 0)
            fault("client_added twice for one handle: '" + client->get_id() + "'");
        for (const auto &entry : live)
            if (entry.second == client->get_id())
                fault("two live handles for the id '" + client->get_id() + "'");
        live[handle] = client->get_id();

        client->on_state_changed([this, handle](pirk::PirkClient::State) { per_client(handle, "state-changed"); });
        client->on_devices_changed([this, handle] { per_client(handle, "devices-changed"); });
        client->on_message_received([this, handle](pirk::PirkClient::MessageType, const char *data) {
            per_client(handle, data ? "message" : "message without payload");
            std::lock_guard<std::mutex> lock(mutex);
            ++messages;
            changed.notify_all();
        });
        changed.notify_all();
    }

    void removed(const std::shared_ptr<pirk::PirkClient> &client)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++callbacks;
        ++removes[client->get_id()];
        auto it = live.find(client.get());
        if (it == live.end())
            fault("client_removed for a handle not added or already removed: '" + client->get_id() + "'");
        else
            live.erase(it);
        changed.notify_all();
    }

    void per_client(pirk::PirkClient *handle, const char *what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++callbacks;
        if (live.count(handle) == 0)
            fault(std::string(what) + " for a handle the game does not hold");
        changed.notify_all();
    }

    pirk::PirkSession &session;
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<pirk::PirkClient *, std::string> live;  // guarded by mutex
    std::map<std::string, int> adds;                            // guarded by mutex
    std::map<std::string, int> removes;                         // guarded by mutex
    std::vector<pirk::Error> errors;                            // guarded by mutex
    std::vector<std::string> faults;                            // guarded by mutex
    std::uint64_t callbacks = 0;                                // guarded by mutex
    std::uint64_t messages = 0;                                 // guarded by mutex
};

// A session on a test host and the game's view of it, torn down in the right
// order: the session reports its remaining clients to the view as it goes.
struct SessionRig {
    TestHost host;
    std::unique_ptr<pirk::PirkSession> session;
    std::unique_ptr<GameView> view;

    explicit SessionRig(const char *web_root)
        : session(new pirk::PirkSession("127.0.0.1", host.port())), view(new GameView(*session))
    {
        session->set_gameplay_root(web_root);
    }
    ~SessionRig() { shut_down(); }

    void shut_down()
    {
        if (!session)
            return;
        session->stop();
        session.reset();
    }
};

}  // namespace pirk_test

#endif
