// Sends from many threads at once, which the link writes together: what each
// sender is told must match what the host gets, whatever the host does.

#include "pirk_simulator_communication.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "event_log.h"
#include "framed_peer.h"
#include "raw_socket.h"
#include "socket_win.h"
#include "stop_link.h"
#include "test_host.h"

namespace {

using pirk::PirkCommunication;
using pirk_test::EventLog;
using pirk_test::pattern;
using pirk_test::stop;
using pirk_test::StopOnExit;
using pirk_test::TestHost;
using pirk_test::wait_limit;
using namespace std::chrono_literals;

constexpr int sender_threads = 8;

// A frame names its sender and number in its first four bytes; its size and
// the rest of its bytes follow from them, so the host can check every byte.
// Every 53rd frame is as large as a frame may be, among small ones.
std::size_t frame_size(int sender, int number)
{
    if (number % 53 == 7)
        return pirk::max_frame_payload;
    return 4 + static_cast<std::size_t>((sender * 7919 + number * 104729) % 300);
}

std::string make_frame(int sender, int number)
{
    std::string frame =
        pattern(frame_size(sender, number), static_cast<unsigned>(sender * 100003 + number));
    frame[0] = static_cast<char>(sender);
    frame[1] = static_cast<char>((number >> 16) & 0xff);
    frame[2] = static_cast<char>((number >> 8) & 0xff);
    frame[3] = static_cast<char>(number & 0xff);
    return frame;
}

// The sender and number of a frame made by make_frame(), or false for any
// other bytes (a frame cut, mixed with another, or damaged).
bool identify(const std::string &frame, int &sender, int &number)
{
    if (frame.size() < 4)
        return false;
    sender = static_cast<unsigned char>(frame[0]);
    number = (static_cast<unsigned char>(frame[1]) << 16) |
             (static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]);
    return sender < sender_threads && frame == make_frame(sender, number);
}

using FrameId = std::pair<int, int>;  // sender, number

// Threads that each send numbered frames, one after another, and keep every
// result. `keep_going(sender, number, result)` tells a thread whether to send
// its next frame; a thread also stops when told to finish.
class NumberedSenders {
public:
    using KeepGoing = std::function<bool(int sender, int number, int result)>;

    NumberedSenders(PirkCommunication &link, KeepGoing keep_going) : results(sender_threads)
    {
        for (int sender = 0; sender < sender_threads; ++sender)
            threads.emplace_back([this, &link, keep_going, sender] {
                for (int number = 0; !finishing.load(); ++number) {
                    const std::string frame = make_frame(sender, number);
                    const int result =
                        link.send(frame.data(), static_cast<unsigned int>(frame.size()));
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        results[static_cast<std::size_t>(sender)].push_back(result);
                    }
                    progress.fetch_add(1);
                    if (!keep_going(sender, number, result))
                        break;
                }
                ended.fetch_add(1);
            });
    }
    ~NumberedSenders() { finish(); }
    NumberedSenders(const NumberedSenders &) = delete;
    NumberedSenders &operator=(const NumberedSenders &) = delete;

    // True once every thread has stopped by itself, within the usual bound.
    bool wait_ended()
    {
        const auto limit = std::chrono::steady_clock::now() + wait_limit;
        while (ended.load() < sender_threads)
            if (std::chrono::steady_clock::now() > limit)
                return false;
            else
                std::this_thread::yield();
        return true;
    }
    void finish()
    {
        finishing.store(true);
        for (std::thread &thread : threads)
            if (thread.joinable())
                thread.join();
    }

    // After finish(): the frames whose send reported them written.
    std::set<FrameId> written() const
    {
        std::set<FrameId> ids;
        for (int sender = 0; sender < sender_threads; ++sender) {
            const std::vector<int> &mine = results[static_cast<std::size_t>(sender)];
            for (int number = 0; number < static_cast<int>(mine.size()); ++number)
                if (mine[static_cast<std::size_t>(number)] ==
                    static_cast<int>(frame_size(sender, number)))
                    ids.insert({sender, number});
        }
        return ids;
    }
    // After finish(): every result that is neither the frame's size, -1 nor
    // not_ready.
    int odd_results() const
    {
        int odd = 0;
        for (int sender = 0; sender < sender_threads; ++sender) {
            const std::vector<int> &mine = results[static_cast<std::size_t>(sender)];
            for (int number = 0; number < static_cast<int>(mine.size()); ++number) {
                const int result = mine[static_cast<std::size_t>(number)];
                if (result != static_cast<int>(frame_size(sender, number)) && result != -1 &&
                    result != PirkCommunication::not_ready)
                    ++odd;
            }
        }
        return odd;
    }

    std::atomic<int> progress{0};

private:
    std::mutex mutex;
    std::vector<std::vector<int>> results;  // guarded by mutex until finish()
    std::atomic<bool> finishing{false};
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
};

// The whole frames in a byte stream, in order; a cut frame at the end, where
// the stream broke off, is left out. False when a frame is not one of
// make_frame()'s.
bool frames_of(const std::string &stream, std::vector<FrameId> &frames)
{
    std::size_t at = 0;
    while (stream.size() - at >= 4) {
        const std::size_t length = (std::size_t{static_cast<unsigned char>(stream[at])} << 24) |
                                   (std::size_t{static_cast<unsigned char>(stream[at + 1])} << 16) |
                                   (std::size_t{static_cast<unsigned char>(stream[at + 2])} << 8) |
                                   std::size_t{static_cast<unsigned char>(stream[at + 3])};
        if (length == 0 || length > static_cast<std::size_t>(pirk::max_frame_payload))
            return false;
        if (stream.size() - at - 4 < length)
            break;
        int sender = 0;
        int number = 0;
        if (!identify(stream.substr(at + 4, length), sender, number))
            return false;
        frames.push_back({sender, number});
        at += 4 + length;
    }
    return true;
}

// Each sender's frames in `frames` come in the order it sent them, each once.
bool in_sender_order(const std::vector<FrameId> &frames)
{
    std::map<int, int> last;
    for (const FrameId &frame : frames) {
        auto found = last.find(frame.first);
        if (found != last.end() && found->second >= frame.second)
            return false;
        last[frame.first] = frame.second;
    }
    return true;
}

// Everything a stalled connection still delivers once it is read at last,
// up to its end (the bound of the peer's receive stops a stream that does
// not end).
std::string read_to_end(pirk_test::RawPeer &peer)
{
    std::string stream;
    for (;;) {
        const std::string chunk = peer.receive(1 << 16);
        stream += chunk;
        if (chunk.size() < (1u << 16))
            return stream;
    }
}

// Eight threads sending frames, a few of them as large as a frame may be,
// while the host drops the connection in the middle: on each connection
// every frame arrives whole and each sender's frames in its order; every
// frame that arrives was reported written; and on the connection that stays
// up, every frame reported written arrives.
TEST(LinkSendTogether, EightThreadsKeepTheirOrderAcrossAReconnect)
{
    constexpr int frames_read = 3000;  // on each connection before the next step
    TestHost host;
    ASSERT_TRUE(host.listening());
    PirkCommunication link("127.0.0.1", host.port());
    EventLog log;
    link.on_connected([&log] { log.add("connected"); });
    ASSERT_EQ(link.connect(), 0);
    StopOnExit stop_on_exit{link};
    ASSERT_TRUE(host.accept());
    ASSERT_TRUE(log.wait_for_count(1));

    NumberedSenders senders(link, [](int, int, int) { return true; });
    // count -1: up to the end of the connection.
    auto read_frames = [&host](std::vector<FrameId> &frames, int count) {
        for (int i = 0; count < 0 || i < count; ++i) {
            std::string frame;
            if (!host.next_frame(frame))
                return count < 0;
            int sender = 0;
            int number = 0;
            if (!identify(frame, sender, number)) {
                ADD_FAILURE() << "frame " << frames.size() << " is damaged";
                return false;
            }
            frames.push_back({sender, number});
        }
        return true;
    };
    std::vector<FrameId> first;
    ASSERT_TRUE(read_frames(first, frames_read));
    host.drop();
    ASSERT_TRUE(host.accept());
    std::vector<FrameId> second;
    ASSERT_TRUE(read_frames(second, frames_read));
    senders.finish();
    // Stopping the link ends the second connection after its last frame.
    stop(link);
    ASSERT_TRUE(read_frames(second, -1));
    const std::set<FrameId> written = senders.written();
    EXPECT_EQ(senders.odd_results(), 0);

    EXPECT_TRUE(in_sender_order(first));
    EXPECT_TRUE(in_sender_order(second));
    int not_reported = 0;
    for (const std::vector<FrameId> *frames : {&first, &second})
        for (const FrameId &frame : *frames)
            if (!written.count(frame))
                ++not_reported;
    EXPECT_EQ(not_reported, 0);
    // Frames written to the first connection may be lost with it; from a
    // sender's first frame on the second connection on, none is.
    std::map<int, int> first_on_second;
    for (const FrameId &frame : second)
        first_on_second.emplace(frame.first, frame.second);
    const std::set<FrameId> arrived_second(second.begin(), second.end());
    int missing = 0;
    for (const FrameId &frame : written) {
        auto found = first_on_second.find(frame.first);
        if (found != first_on_second.end() && frame.second >= found->second &&
            !arrived_second.count(frame))
            ++missing;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"connected", "connected"}));
}

// A host that stops reading while eight threads send. However the wait
// ends, by the send deadline or by releasing the link, every sender returns
// with a result of its own, and the frames reported written are exactly the
// whole frames the host finds when it reads what the connection delivered.
TEST(LinkSendTogether, HostThatStopsReadingGetsExactlyTheFramesReportedWritten)
{
    const struct {
        const char *name;
        std::chrono::milliseconds deadline;
        bool release;
    } cases[] = {
        {"the deadline passes", 300ms, false},
        // A deadline far beyond the tests' bound, so that only the release
        // can end the wait in time.
        {"the link is released", 60000ms, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pirk_test::raw::SocketLibrary library;
        const long long listener = pirk_test::raw::listen("127.0.0.1", 0);
        ASSERT_NE(listener, -1);
        PirkCommunication link("127.0.0.1",
                               static_cast<unsigned short>(pirk_test::raw::local_port(listener)),
                               c.deadline);
        EventLog log;
        link.on_connected([&log] { log.add("connected"); });
        ASSERT_EQ(link.connect(), 0);
        StopOnExit stop_on_exit{link};
        auto accepted = std::async(std::launch::async,
                                   [listener] { return pirk_test::raw::accept(listener); });
        ASSERT_EQ(accepted.wait_for(wait_limit), std::future_status::ready);
        pirk_test::RawPeer stalled(accepted.get());
        // No second connection: every frame reported written went to this
        // one.
        pirk_test::raw::close(listener);
        ASSERT_TRUE(log.wait_for_count(1));

        // Each sender stops at its first frame that was not written.
        NumberedSenders senders(link, [](int sender, int number, int result) {
            return result == static_cast<int>(frame_size(sender, number));
        });
        if (c.release) {
            // Once the buffers are full, every sender waits.
            const auto limit = std::chrono::steady_clock::now() + wait_limit;
            int last = -1;
            while (std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(50ms);
                const int now = senders.progress.load();
                if (now > 0 && now == last)
                    break;
                last = now;
            }
            stop(link);
        }
        ASSERT_TRUE(senders.wait_ended());
        senders.finish();
        EXPECT_EQ(senders.odd_results(), 0);

        // The connection was dropped, so its stream ends.
        std::vector<FrameId> arrived;
        ASSERT_TRUE(frames_of(read_to_end(stalled), arrived));
        EXPECT_TRUE(in_sender_order(arrived));
        const std::set<FrameId> written = senders.written();
        EXPECT_FALSE(written.empty());
        EXPECT_EQ(std::set<FrameId>(arrived.begin(), arrived.end()), written);
        EXPECT_EQ(arrived.size(), written.size());
        stop(link);
    }
}

// A send that fails ends its connection: no later frame of the same sender
// reaches the host on it, even when the host reads again right after the
// failure, so a failure never leaves a hole in the middle of a stream.
TEST(LinkSendTogether, NoFrameFollowsAFailedOneOnItsConnection)
{
    constexpr std::chrono::milliseconds deadline{200};
    constexpr int most_frames = 3000;
    pirk_test::raw::SocketLibrary library;
    const long long listener = pirk_test::raw::listen("127.0.0.1", 0);
    ASSERT_NE(listener, -1);
    PirkCommunication link("127.0.0.1",
                           static_cast<unsigned short>(pirk_test::raw::local_port(listener)), deadline);
    ASSERT_EQ(link.connect(), 0);
    StopOnExit stop_on_exit{link};
    auto accepted =
        std::async(std::launch::async, [listener] { return pirk_test::raw::accept(listener); });
    ASSERT_EQ(accepted.wait_for(wait_limit), std::future_status::ready);
    pirk_test::RawPeer stalled(accepted.get());
    // The next connection is read as soon as the link makes it.
    auto next = std::async(std::launch::async, [listener] {
        const long long handle = pirk_test::raw::accept(listener);
        return std::unique_ptr<pirk_test::FramedPeer>(
            handle == -1 ? nullptr : new pirk_test::FramedPeer(handle));
    });

    std::mutex mutex;
    std::map<int, int> first_failure;  // sender -> number; guarded by mutex
    std::atomic<int> failures{0};
    NumberedSenders senders(link, [&](int sender, int number, int result) {
        if (result == -1) {
            std::lock_guard<std::mutex> lock(mutex);
            if (first_failure.emplace(sender, number).second)
                failures.fetch_add(1);
        }
        return number + 1 < most_frames;
    });
    // The host reads again as soon as the first send has failed.
    const auto limit = std::chrono::steady_clock::now() + wait_limit;
    while (failures.load() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    ASSERT_GT(failures.load(), 0);
    auto reading = std::async(std::launch::async, [&stalled] { return read_to_end(stalled); });
    ASSERT_TRUE(senders.wait_ended());
    senders.finish();
    stop(link);
    ASSERT_EQ(reading.wait_for(wait_limit), std::future_status::ready);

    std::vector<FrameId> arrived;
    ASSERT_TRUE(frames_of(reading.get(), arrived));
    EXPECT_TRUE(in_sender_order(arrived));
    int after_failure = 0;
    for (const FrameId &frame : arrived) {
        auto found = first_failure.find(frame.first);
        if (found != first_failure.end() && frame.second > found->second)
            ++after_failure;
    }
    EXPECT_EQ(after_failure, 0);
    if (next.wait_for(wait_limit) != std::future_status::ready)
        pirk_test::raw::interrupt(listener);
    next.get();
    pirk_test::raw::close(listener);
}

// Frames written together by one gathered write: each arrives whole and in
// order, with the header of its own size, whether they fit the socket at
// once or the system takes them piece by piece (sixty-four frames of the
// largest size are more than a socket buffer holds).
TEST(SocketWriteFrames, WritesEveryFrameWholeAndInOrder)
{
    const struct {
        const char *name;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"one small frame", {5}},
        {"an empty frame among others", {3, 0, 7}},
        {"the largest among small ones", {1, 16384, 2, 16384, 3}},
        {"as many of the largest as one write takes", std::vector<std::size_t>(64, 16384)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pirk_test::raw::SocketLibrary library;
        const long long listener = pirk_test::raw::listen("127.0.0.1", 0);
        ASSERT_NE(listener, -1);
        pirk::Socket socket;
        ASSERT_EQ(socket.connect("127.0.0.1",
                                 static_cast<unsigned short>(pirk_test::raw::local_port(listener))),
                  0);
        pirk_test::RawPeer peer(pirk_test::raw::accept(listener));
        std::vector<std::string> payloads;
        std::vector<pirk::OutgoingFrame> frames;
        std::string expected;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            payloads.push_back(pattern(c.sizes[i], static_cast<unsigned>(i)));
        for (const std::string &payload : payloads) {
            frames.push_back({payload.data(), static_cast<int>(payload.size())});
            unsigned char header[4];
            pirk::encode_frame_length(static_cast<std::uint32_t>(payload.size()), header);
            expected.append(reinterpret_cast<const char *>(header), 4);
            expected += payload;
        }
        auto received = std::async(std::launch::async,
                                   [&peer, &expected] { return peer.receive(expected.size()); });
        EXPECT_EQ(socket.write_frames(frames.data(), static_cast<int>(frames.size()), 5000ms),
                  static_cast<int>(frames.size()));
        const std::string bytes = received.get();
        EXPECT_EQ(bytes.size(), expected.size());
        EXPECT_TRUE(bytes == expected);
        socket.close();
        pirk_test::raw::close(listener);
    }
}

// What write_frames() refuses sends nothing: the next frame is the first
// thing on the wire.
TEST(SocketWriteFrames, RefusesBadArgumentsWithoutSendingAnything)
{
    pirk_test::raw::SocketLibrary library;
    const long long listener = pirk_test::raw::listen("127.0.0.1", 0);
    ASSERT_NE(listener, -1);
    const unsigned short port = static_cast<unsigned short>(pirk_test::raw::local_port(listener));
    const std::string oversized(pirk::max_frame_payload + 1, 'x');
    const pirk::OutgoingFrame good{"ok", 2};
    const pirk::OutgoingFrame too_large{oversized.data(), static_cast<int>(oversized.size())};
    const pirk::OutgoingFrame negative{"ok", -1};
    const std::vector<pirk::OutgoingFrame> too_many(pirk::max_frames_per_write + 1, good);
    const std::vector<pirk::OutgoingFrame> with_too_large = {good, too_large};
    const std::vector<pirk::OutgoingFrame> with_negative = {good, negative};

    {
        pirk::Socket closed;
        EXPECT_EQ(closed.write_frames(&good, 1, 1000ms), -1);
    }
    pirk::Socket socket;
    ASSERT_EQ(socket.connect("127.0.0.1", port), 0);
    pirk_test::RawPeer peer(pirk_test::raw::accept(listener));
    const struct {
        const char *name;
        const pirk::OutgoingFrame *frames;
        int count;
        std::chrono::milliseconds timeout;
    } cases[] = {
        {"no frame", &good, 0, 1000ms},
        {"more frames than one write carries", too_many.data(), static_cast<int>(too_many.size()),
         1000ms},
        {"a payload above the largest", with_too_large.data(), 2, 1000ms},
        {"a negative size", with_negative.data(), 2, 1000ms},
        {"no timeout", &good, 1, 0ms},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(socket.write_frames(c.frames, c.count, c.timeout), -1);
    }
    ASSERT_EQ(socket.write_frames(&good, 1, 1000ms), 1);
    EXPECT_EQ(peer.receive(6), std::string("\0\0\0\2ok", 6));
    socket.close();
    pirk_test::raw::close(listener);
}

}  // namespace
