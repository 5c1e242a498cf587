#ifndef OLV_PIRK_PIRK_SIMULATOR_COMMUNICATION_H
#define OLV_PIRK_PIRK_SIMULATOR_COMMUNICATION_H

#include <chrono>
#include <functional>
#include <memory>

namespace pirk {

struct CommunicationHandle;

// The host link: keeps one TCP connection to the host service alive while it
// is started. A connect thread connects, waits while the connection is up and
// reconnects after it is lost; a reader thread reads frames and hands each to
// the received callback.
//
// Reconnecting: after a connection that brought at least one frame the next
// attempt follows at once. After one that ended before bringing any (a host
// that accepts and closes again) the next attempt waits: 1 ms, doubling with
// each such connection, at most 100 ms. Between failed attempts it waits the
// retry delay (1 ms unless the owner chose another). Every pause ends at
// once when the link stops.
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

    // send() result: no connection is up (none yet, or the one there was is
    // known to be gone), the link is stopping, or the connection's handshake
    // is not done yet and the caller is not the connected callback. Nothing
    // was sent.
    static constexpr int not_ready = -2;

    // No send() takes longer than this, its wait for its turn to write
    // included (the socket's part is measured with a coarse clock, so up to
    // 16 ms more). The host is on the same machine: a healthy one takes a
    // frame at once, and a send that waits at all waits for a socket buffer
    // of megabytes to drain. A host that has not read for this long has
    // stopped; the link then drops the connection (a frame cut in the middle
    // would corrupt the stream) and connects again.
    static constexpr std::chrono::milliseconds send_deadline{5000};

    // The pause between failed connection attempts unless the owner chooses
    // another.
    static constexpr std::chrono::milliseconds default_retry_delay{1};

    // How long disconnect() waits for the host to take the frames sent
    // before it and close its end (see disconnect()).
    static constexpr std::chrono::milliseconds release_drain{500};

    // Connects to the host service at host_address, host_port, waiting
    // `retry` between failed attempts.
    PirkCommunication();
    explicit PirkCommunication(std::chrono::milliseconds retry);
    // Connects elsewhere, with another send deadline; only tests and
    // benchmarks use it, so that they never meet a real host service, can
    // run side by side on free ports, and can watch a deadline pass quickly.
    PirkCommunication(const char *address, unsigned short port,
                      std::chrono::milliseconds deadline = send_deadline,
                      std::chrono::milliseconds retry = default_retry_delay);
    // The link must not be running: call disconnect() first.
    ~PirkCommunication();

    PirkCommunication(const PirkCommunication &) = delete;
    PirkCommunication &operator=(const PirkCommunication &) = delete;

    // Starts both threads and returns 0 at once. Calling it while the link
    // runs stops the process with the assertion line for "!handle->running".
    int connect();
    // Stops the link and returns once both threads have ended; no callback
    // runs afterwards. Does nothing when the link is not running.
    //
    // Frames sent before the call reach the host: from the call on no send
    // is let through (not_ready), a frame being written is finished, the
    // sending side of the connection is shut down, and the reader reads and
    // drops what the host still sends (no received callback) until the host
    // closes its end; only then is the socket closed. Closing earlier would
    // reset the connection and could lose what the host had not read yet.
    // That wait ends after release_drain at the latest: a host that neither
    // reads nor closes gets the socket closed then, and may lose the frames
    // it had not read. Without a connection up nothing is waited for: a
    // connect in progress, a pause, a blocked send and a blocked receive are
    // all woken, so it returns promptly in every state.
    void disconnect();
    // True while a connection is up and its handshake is done; inside the
    // connected callback, true for the callback's own thread. False from the
    // moment any path learns that the connection is gone (the reader, or a
    // send that failed) until the next connection is up, and from the start
    // of disconnect().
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
    // it. After a failed write the link counts the connection as gone at
    // once (later sends give not_ready; every frame still waiting fails
    // too), drops it once the reader has handed on what it had received,
    // and connects again as after any loss.
    int send(const void *data, unsigned int size);

    void on_connected(std::function<void()> callback);
    void on_disconnected(std::function<void()> callback);
    void on_received(std::function<void(const void *data, unsigned int size)> callback);

private:
    std::unique_ptr<CommunicationHandle> handle;
};

}  // namespace pirk

#endif
