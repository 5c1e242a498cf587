#ifndef OLV_PIRK_PIRK_SIMULATOR_COMMUNICATION_H
#define OLV_PIRK_PIRK_SIMULATOR_COMMUNICATION_H

#include <chrono>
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
//
// Handshake first: while the connected callback runs, only that callback's
// own sends reach the new connection; other threads get not_ready until the
// callback calls handshake_done() or returns. So whatever the callback sends
// first is the first thing the host hears on every connection.
class PirkCommunication {
public:
    static constexpr const char *host_address = "127.0.0.1";
    static constexpr unsigned short host_port = 5516;

    // send() result: no connection is up, or its handshake is not done yet
    // and the caller is not the connected callback. Nothing was sent.
    static constexpr int not_ready = -2;

    // No send() takes longer than this, its wait for its turn to write
    // included (the socket's part is measured with a coarse clock, so up to
    // 16 ms more). The host is on the same machine: a healthy one takes a
    // frame at once, and a send that waits at all waits for a socket buffer
    // of megabytes to drain. A host that has not read for this long has
    // stopped; the link then drops the connection (a frame cut in the middle
    // would corrupt the stream) and connects again.
    static constexpr std::chrono::milliseconds send_deadline{5000};

    // Connects to the host service at host_address, host_port.
    PirkCommunication();
    // Connects elsewhere, with another send deadline; only tests use it, so
    // that they never meet a real host service, can run side by side on free
    // ports, and can watch a deadline pass quickly.
    PirkCommunication(const char *address, unsigned short port,
                      std::chrono::milliseconds deadline = send_deadline);
    // The link must not be running: call disconnect() first.
    ~PirkCommunication();

    PirkCommunication(const PirkCommunication &) = delete;
    PirkCommunication &operator=(const PirkCommunication &) = delete;

    // Starts both threads and returns 0 at once; -1 when the system refuses
    // a thread, and then nothing runs, no callback has been called and the
    // link is stopped. Calling it while the link runs stops the process with
    // the assertion line for "!handle->running".
    int connect();
    // Stops the link and returns once both threads have ended; no callback
    // runs afterwards. Does nothing when the link is not running. Returns
    // promptly in every state: a connect in progress, a blocked send and a
    // blocked receive are all woken.
    void disconnect();
    // True while a connection is up and its handshake is done; inside the
    // connected callback, true for the callback's own thread.
    bool is_connected() const;
    // Called from inside the connected callback once the handshake has been
    // sent: other threads' sends are let through from then on, before the
    // callback returns. Has no effect on any other thread.
    void handshake_done();
    // Writes one frame and returns once the socket has taken all of it or
    // the write has failed. Concurrent calls are serialised, so frames never
    // interleave, and each thread's frames go out in the order it sent
    // them; frames that come while another is written go out together in
    // one gathered write, by whichever thread writes next. Returns `size`
    // when the whole frame was handed to the socket; not_ready (see above);
    // or -1 when `size` is above 16384 or the write failed, which includes
    // the send deadline passing, whether in the write or in the wait for
    // it. After a failed write the link drops that connection (every frame
    // still waiting then fails too) and connects again, as after any loss.
    int send(const void *data, unsigned int size);

    void on_connected(std::function<void()> callback);
    void on_disconnected(std::function<void()> callback);
    void on_received(std::function<void(const void *data, unsigned int size)> callback);

private:
    std::unique_ptr<CommunicationHandle> handle;
};

}  // namespace pirk

#endif
