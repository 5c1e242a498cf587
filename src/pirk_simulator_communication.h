#ifndef OLV_PIRK_PIRK_SIMULATOR_COMMUNICATION_H
#define OLV_PIRK_PIRK_SIMULATOR_COMMUNICATION_H

#include <functional>
#include <memory>

namespace pirk {

struct CommunicationHandle;

// The host link: keeps one TCP connection to the host service alive while it
// is started. A connect thread connects, waits while the connection is up and
// reconnects at once after it is lost (1 ms between failed attempts); a reader
// thread reads frames and hands each to the received callback.
//
// The three callbacks run under one callback mutex of the link, so they never
// overlap. A callback must not call disconnect(), connect() or a setter of
// the same link.
class PirkCommunication {
public:
    static constexpr const char *host_address = "127.0.0.1";
    static constexpr unsigned short host_port = 5516;

    // Connects to the host service at host_address, host_port.
    PirkCommunication();
    // Connects elsewhere; only tests use it, so that they never meet a real
    // host service and can run side by side on free ports.
    PirkCommunication(const char *address, unsigned short port);
    // The link must not be running: call disconnect() first.
    ~PirkCommunication();

    PirkCommunication(const PirkCommunication &) = delete;
    PirkCommunication &operator=(const PirkCommunication &) = delete;

    // Starts both threads and returns 0 at once. Calling it while the link
    // runs stops the process with the assertion line for "!handle->running".
    int connect();
    // Stops the link and returns once both threads have ended; no callback
    // runs afterwards. Does nothing when the link is not running.
    void disconnect();
    bool is_connected() const;
    // Writes one frame on the caller's thread; concurrent calls are
    // serialised, so frames never interleave. Returns the payload byte count,
    // or -1 (no socket, size above 16384, socket error).
    int send(const void *data, unsigned int size);

    void on_connected(std::function<void()> callback);
    void on_disconnected(std::function<void()> callback);
    void on_received(std::function<void(const void *data, unsigned int size)> callback);

private:
    std::unique_ptr<CommunicationHandle> handle;
};

}  // namespace pirk

#endif
