// The game's connections: accepting them, and each one's reader and writer.

#include "connection.h"

#include <vector>

#include "protocol.h"

namespace pirk_host {

void Host::finish_locked(Connection &connection)
{
    connection.finishing = true;
    connection.outbox_changed.notify_all();
}

void Host::end_connection(Connection &connection)
{
    if (connection.writer.joinable())
        connection.writer.join();
    connection.socket.close();
    if (connection.reader.joinable())
        connection.reader.join();
}

void Host::write_loop(const std::shared_ptr<Connection> &connection)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        connection->outbox_changed.wait(
            lock, [&] { return connection->finishing || !connection->outbox.empty(); });
        if (connection->outbox.empty())
            return;
        std::string text = std::move(connection->outbox.front());
        connection->outbox.pop_front();
        lock.unlock();
        const int size = static_cast<int>(text.size());
        const bool written = connection->socket.write(text.data(), size, write_deadline) == size;
        lock.lock();
        if (!written) {
            if (!connection->closed_by_host)
                print("the connection broke while sending to the game (connection " +
                      std::to_string(connection->number) + ")");
            connection->outbox.clear();
            // The reader finds the connection gone and ends it.
            lock.unlock();
            connection->socket.close();
            return;
        }
    }
}

void Host::join_retired()
{
    std::vector<std::shared_ptr<Connection>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended.swap(retired);
    }
    for (auto &connection : ended)
        end_connection(*connection);
}

void Host::accept_loop()
{
    for (;;) {
        long long handle = listener->accept();
        if (handle == -1) {
            // The listener was closed by stop(), or accepting failed for a
            // moment (too many open files): try again shortly unless stopping.
            std::unique_lock<std::mutex> lock(mutex);
            if (changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping; }))
                return;
            continue;
        }
        join_retired();
        std::shared_ptr<Connection> previous;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) {
                pirk::Socket refused(handle);
                return;
            }
            previous = std::move(current);
            if (previous) {
                previous->closed_by_host = true;
                previous->outbox.clear();
                finish_locked(*previous);
            }
        }
        if (previous) {
            print("a new connection replaces connection " + std::to_string(previous->number));
            previous->socket.close();
            end_connection(*previous);
        }
        std::lock_guard<std::mutex> lock(mutex);
        // stop() may have run while the previous reader was being joined.
        if (stopping) {
            pirk::Socket refused(handle);
            return;
        }
        auto connection = std::make_shared<Connection>(handle, ++connections);
        connection->reader = std::thread([this, connection] { read_loop(connection); });
        connection->writer = std::thread([this, connection] { write_loop(connection); });
        current = connection;
        print("game connected (connection " + std::to_string(connection->number) + ")");
        send_client_list_locked();
        notify_locked();
    }
}

void Host::read_loop(const std::shared_ptr<Connection> &connection)
{
    std::vector<char> buffer(pirk::max_frame_payload);
    for (;;) {
        int n = connection->socket.read(buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!connection->closed_by_host) {
                print(n == 0 ? "game disconnected (connection " +
                                   std::to_string(connection->number) + ")"
                             : "connection " + std::to_string(connection->number) +
                                   " broke or sent a frame of an invalid length; closed");
            }
            if (current == connection) {
                current.reset();
                retired.push_back(connection);
                if (observer)
                    observer->game_left();
            }
            connection->outbox.clear();
            finish_locked(*connection);
            connection->socket.close();
            notify_locked();
            return;
        }
        GameMessage message = read_game_message(buffer.data(), static_cast<std::size_t>(n));
        std::lock_guard<std::mutex> lock(mutex);
        print("<- " + message.description);
        // What a connection sends after it was replaced or dropped belongs
        // to no check: the waits and expects look at the current one.
        if (current == connection)
            take_frame_locked(*connection, message);
        log_frame_locked(true, message.names_client ? message.client_id : std::string(),
                         message.description,
                         std::string(buffer.data(), static_cast<std::size_t>(n)));
        remember_locked(message);
        if (message.is_application_message && current == connection)
            answer_locked(message);
        notify_locked();
    }
}

}  // namespace pirk_host
