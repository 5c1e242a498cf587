// The game's connections: accepting them, and each one's reader and writer.

#include "connection.h"

#include <algorithm>
#include <vector>

#include "protocol.h"

namespace pirk_host {

void Host::finish_locked(Connection &connection)
{
    connection.finishing = true;
    connection.outbox_changed.notify_all();
}

void Host::discard_queue_locked(Connection &connection)
{
    const std::size_t count = connection.outbox.size();
    connection.outbox.clear();
    connection.outbox_bytes = 0;
    changed.notify_all();  // room for whoever waits for it
    if (count == 0)
        return;
    connection.lost += count;
    print(plural(count, "frame") + " queued for connection " + std::to_string(connection.number) +
          " never reached the game");
}

void Host::end_connection(Connection &connection)
{
    // The writer ends the connection itself, once what it had to write is
    // written and the game's last frames are read.
    if (connection.writer.joinable())
        connection.writer.join();
    connection.socket.close();
    if (connection.reader.joinable())
        connection.reader.join();
}

void Host::write_loop(const std::shared_ptr<Connection> &connection)
{
    using clock = std::chrono::steady_clock;
    pirk::MutexLock lock(mutex);
    for (;;) {
        connection->outbox_changed.wait(
            lock, [&] { return connection->finishing || !connection->outbox.empty(); });
        if (connection->outbox.empty())
            break;
        std::string text = std::move(connection->outbox.front());
        connection->outbox.pop_front();
        connection->outbox_bytes -= text.size();
        changed.notify_all();  // room for a command that waits for it
        auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(write_deadline);
        if (connection->has_flush_deadline)
            deadline = std::min(deadline, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              connection->flush_deadline - clock::now()));
        lock.unlock();
        const int size = static_cast<int>(text.size());
        const bool written = deadline.count() > 0 &&
                             connection->socket.write(text.data(), size, deadline) == size;
        lock.lock();
        if (!written) {
            const std::size_t count = 1 + connection->outbox.size();
            connection->lost += count;
            connection->outbox.clear();
            connection->outbox_bytes = 0;
            changed.notify_all();
            // A drop or a takeover closed the socket under the write: said
            // by whoever closed it.
            if (!connection->closed_by_host || connection->has_flush_deadline)
                print("the connection broke while sending to the game (connection " +
                      std::to_string(connection->number) + "): " + plural(count, "frame") +
                      " never reached it");
            // The game goes on without it; what it already sent is still read.
            if (current == connection) {
                current.reset();
                retired.push_back(connection);
                notify_locked();
            }
            break;
        }
    }
    // The graceful end: the game learns that nothing more comes, and what it
    // sent before it knew is read and handled before the socket closes, so
    // the log shows everything it sent. `drop` closes the socket first and
    // skips this.
    lock.unlock();
    connection->socket.shutdown_send();
    lock.lock();
    changed.wait_for(lock, drain_deadline, [&] { return connection->reader_done; });
    lock.unlock();
    connection->socket.close();
}

void Host::join_retired()
{
    std::vector<std::shared_ptr<Connection>> ended;
    {
        pirk::MutexLock lock(mutex);
        ended.swap(retired);
    }
    for (auto &connection : ended)
        end_connection(*connection);
}

void Host::accept_loop()
{
    for (;;) {
        {
            // A connection that would take over from one accepted moments ago
            // waits in the listener's backlog until takeover_interval has
            // passed, so that games that fight over the host trade it a few
            // times a second at most. A game that has left is replaced at once.
            pirk::MutexLock lock(mutex);
            changed.wait_until(lock, last_accept + takeover_interval,
                               [this]() PIRK_REQUIRES(mutex) { return stopping || !current; });
            if (stopping)
                return;
        }
        long long handle = listener->accept();
        if (handle == -1) {
            // The listener was closed by stop(), or accepting failed for a
            // moment (too many open files): try again shortly unless stopping.
            pirk::MutexLock lock(mutex);
            if (changed.wait_for(lock, std::chrono::milliseconds(100),
                                 [this]() PIRK_REQUIRES(mutex) { return stopping; }))
                return;
            continue;
        }
        join_retired();
        std::shared_ptr<Connection> previous;
        {
            pirk::MutexLock lock(mutex);
            if (stopping) {
                pirk::Socket refused(handle);
                return;
            }
            previous = std::move(current);
            if (previous) {
                previous->closed_by_host = true;
                discard_queue_locked(*previous);
                finish_locked(*previous);
                const auto now = std::chrono::steady_clock::now();
                if (last_takeover_line == std::chrono::steady_clock::time_point() ||
                    now - last_takeover_line >= takeover_log_interval) {
                    std::string line = "connection " + std::to_string(connections + 1) +
                                       " replaces connection " + std::to_string(previous->number) +
                                       ": pirk-host serves one game at a time, the newest";
                    if (takeovers_unsaid > 0)
                        line += " (" + plural(takeovers_unsaid, "more takeover") +
                                " since the last line like this: is a second game running?)";
                    print(line);
                    last_takeover_line = now;
                    takeovers_unsaid = 0;
                } else {
                    ++takeovers_unsaid;
                }
            }
        }
        if (previous) {
            previous->socket.close();
            end_connection(*previous);
        }
        pirk::MutexLock lock(mutex);
        // stop() may have run while the previous reader was being joined.
        if (stopping) {
            pirk::Socket refused(handle);
            return;
        }
        auto connection = std::make_shared<Connection>(handle, ++connections);
        connection->reader = std::thread([this, connection] { read_loop(connection); });
        connection->writer = std::thread([this, connection] { write_loop(connection); });
        current = connection;
        last_accept = std::chrono::steady_clock::now();
        print("game connected (connection " + std::to_string(connection->number) + ")");
        send_client_list_locked(nullptr);
        notify_locked();
    }
}

void Host::read_loop(const std::shared_ptr<Connection> &connection)
{
    std::vector<char> buffer(pirk::max_frame_payload);
    for (;;) {
        int n = connection->socket.read(buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) {
            pirk::MutexLock lock(mutex);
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
            discard_queue_locked(*connection);
            finish_locked(*connection);
            connection->reader_done = true;
            // Nothing more can be read, and the game has left or broke the
            // stream: a write blocked on it fails at once.
            connection->socket.close();
            notify_locked();
            return;
        }
        GameMessage message = read_game_message(buffer.data(), static_cast<std::size_t>(n));
        pirk::MutexLock lock(mutex);
        print("<- " + message.description);
        // What a connection sends after a newer one replaced it, or after
        // the host closed it, belongs to no check; one that broke under a
        // write is still the game's last word and is.
        if (current == connection || (!current && !connection->closed_by_host))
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
