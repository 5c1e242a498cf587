#include "socket_win.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef __linux__
#include <csignal>
#include <cstdio>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#endif

#include "raw_socket.h"
#include "test_host.h"

namespace {

using pirk::Socket;
using pirk_test::ClosedPort;
using pirk_test::pattern;
using pirk_test::RawPeer;
using pirk_test::wait_limit;

// The bytes of one frame, built here byte by byte rather than with the
// library's own encoder.
std::string frame_bytes(const std::string &payload)
{
    const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 8), static_cast<char>(n)};
    return bytes + payload;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
        text += ' ';
    }
    return text;
}

// Reads one frame of at most `capacity` bytes; the payload is returned
// through `payload`, the result of read() as the value.
int read_frame(Socket &socket, std::string &payload, int capacity = pirk::max_frame_payload)
{
    std::vector<char> buffer(static_cast<std::size_t>(capacity) + 1, '\x5a');
    int n = socket.read(buffer.data(), capacity);
    payload.assign(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
    // Nothing may be written past the frame's payload.
    if (n > 0) {
        EXPECT_EQ(buffer[static_cast<std::size_t>(n)], '\x5a');
    }
    return n;
}

TEST(FrameLength, EncodesBigEndianAndDecodesAsSignedValue)
{
    struct Case {
        std::uint32_t length;
        unsigned char bytes[4];
    };
    const Case cases[] = {
        {0, {0x00, 0x00, 0x00, 0x00}},          {1, {0x00, 0x00, 0x00, 0x01}},
        {0x100, {0x00, 0x00, 0x01, 0x00}},      {16384, {0x00, 0x00, 0x40, 0x00}},
        {16385, {0x00, 0x00, 0x40, 0x01}},      {0x01020304, {0x01, 0x02, 0x03, 0x04}},
        {0x7fffffff, {0x7f, 0xff, 0xff, 0xff}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        unsigned char out[pirk::frame_header_size] = {0xaa, 0xaa, 0xaa, 0xaa};
        pirk::encode_frame_length(c.length, out);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), 4),
                  std::string(reinterpret_cast<const char *>(c.bytes), 4));
        EXPECT_EQ(pirk::decode_frame_length(c.bytes), static_cast<std::int32_t>(c.length));
    }

    // A set top bit reads as negative, so the receiver refuses it like 0.
    const unsigned char top_bit[4] = {0x80, 0x00, 0x00, 0x00};
    const unsigned char all_bits[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(pirk::decode_frame_length(top_bit), INT32_MIN);
    EXPECT_EQ(pirk::decode_frame_length(all_bits), -1);
}

// A stream in memory, handed out in pieces of the listed sizes (the last
// size repeating), then its end: 0, or -1 when it ends in an error.
class StringSource : public pirk::ByteSource {
public:
    StringSource(std::string bytes, std::vector<std::size_t> pieces, bool ends_in_error = false)
        : bytes(std::move(bytes)), pieces(std::move(pieces)), ends_in_error(ends_in_error)
    {
    }

    int receive(void *buffer, int size) override
    {
        ++receives;
        if (offset == bytes.size())
            return ends_in_error ? -1 : 0;
        std::size_t piece = pieces[std::min(next_piece++, pieces.size() - 1)];
        std::size_t n = std::min({piece, static_cast<std::size_t>(size), bytes.size() - offset});
        std::memcpy(buffer, bytes.data() + offset, n);
        offset += n;
        return static_cast<int>(n);
    }

    int receives = 0;

private:
    std::string bytes;
    std::vector<std::size_t> pieces;
    bool ends_in_error;
    std::size_t offset = 0;
    std::size_t next_piece = 0;
};

// Reads every frame of `source` with `reader`; the last result (0 or -1)
// goes to `end`.
std::vector<std::string> read_all(pirk::FrameReader &reader, pirk::ByteSource &source, int &end,
                                  int capacity = pirk::max_frame_payload)
{
    std::vector<std::string> frames;
    for (;;) {
        const unsigned char *payload = nullptr;
        int n = reader.next(source, capacity, payload);
        if (n <= 0) {
            end = n;
            return frames;
        }
        frames.emplace_back(reinterpret_cast<const char *>(payload), static_cast<std::size_t>(n));
    }
}

TEST(FrameReader, CutsTheSameFramesWhateverPiecesTheStreamArrivesIn)
{
    const std::vector<std::size_t> sizes = {1, 4, 5, 300, 16384, 2, 16384, 16383, 7, 1};
    std::vector<std::string> payloads;
    std::string stream;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        payloads.push_back(pattern(sizes[i], static_cast<unsigned>(i)));
        stream += frame_bytes(payloads.back());
    }
    const std::vector<std::vector<std::size_t>> cuttings = {
        {1}, {2}, {3}, {4}, {5}, {7}, {4095}, {16388}, {65536}, {stream.size()}, {3, 16390, 1, 2},
    };
    for (const auto &pieces : cuttings) {
        SCOPED_TRACE(pieces.front());
        StringSource source(stream, pieces);
        pirk::FrameReader reader;
        int end = 1;
        EXPECT_TRUE(read_all(reader, source, end) == payloads);
        EXPECT_EQ(end, 0);
    }
}

TEST(FrameReader, OneReceiveBringsManyFrames)
{
    std::string stream;
    std::vector<std::string> payloads;
    for (int i = 0; i < 500; ++i) {
        payloads.push_back("frame " + std::to_string(i));
        stream += frame_bytes(payloads.back());
    }
    StringSource source(stream, {stream.size()});
    pirk::FrameReader reader;
    int end = 1;
    EXPECT_EQ(read_all(reader, source, end), payloads);
    // One receive for the frames and one that finds the end.
    EXPECT_EQ(source.receives, 2);
    EXPECT_EQ(end, 0);
}

TEST(FrameReader, HeaderAndPayloadSplitAtEveryPoint)
{
    const std::string stream = frame_bytes("first") + frame_bytes(pattern(300)) + frame_bytes("z");
    for (std::size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        StringSource source(stream, {cut, stream.size()});
        pirk::FrameReader reader;
        int end = 1;
        const std::vector<std::string> frames = read_all(reader, source, end);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0], "first");
        EXPECT_TRUE(frames[1] == pattern(300));
        EXPECT_EQ(frames[2], "z");
        EXPECT_EQ(end, 0);
    }
}

TEST(FrameReader, InvalidLengthEndsTheStreamWithoutReadingOn)
{
    const struct {
        const char *name;
        std::string header;
        int capacity;
    } cases[] = {
        {"empty", std::string("\x00\x00\x00\x00", 4), pirk::max_frame_payload},
        {"one above the capacity", std::string("\x00\x00\x40\x01", 4), pirk::max_frame_payload},
        {"above a small capacity", std::string("\x00\x00\x00\x65", 4), 100},
        {"negative", std::string("\x80\x00\x00\x00", 4), pirk::max_frame_payload},
        {"all bits", std::string("\xff\xff\xff\xff", 4), pirk::max_frame_payload},
        {"largest positive", std::string("\x7f\xff\xff\xff", 4), pirk::max_frame_payload},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Byte by byte, so that every receive is counted.
        StringSource source(frame_bytes("ok") + c.header + pattern(200), {1});
        pirk::FrameReader reader;
        int end = 1;
        EXPECT_EQ(read_all(reader, source, end, c.capacity), std::vector<std::string>{"ok"});
        EXPECT_EQ(end, -1);
        // Nothing past the header was asked for.
        EXPECT_EQ(source.receives, 6 + 4);
    }
}

TEST(FrameReader, EndsInsideAFrameAndErrorsAreReported)
{
    const std::string whole = frame_bytes("abc") + frame_bytes(pattern(16384));
    const struct {
        const char *name;
        std::size_t kept;
        bool error;
        int end;
    } cases[] = {
        {"end between frames", 7, false, 0},
        {"end inside a header", 9, false, 0},
        {"end inside a payload", 7 + 4 + 10000, false, 0},
        {"error inside a header", 8, true, -1},
        {"error inside a payload", 7 + 4 + 1, true, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        StringSource source(whole.substr(0, c.kept), {4096}, c.error);
        pirk::FrameReader reader;
        int end = 1;
        EXPECT_EQ(read_all(reader, source, end), std::vector<std::string>{"abc"});
        EXPECT_EQ(end, c.end);
    }
}

TEST(FrameReader, TakesFramesUpToTheCapacityAskedForAndStartsAfreshAfterReset)
{
    pirk::FrameReader reader;
    {
        // A capacity above the usual one grows the buffer for it.
        const std::string big = pattern(40000, 3);
        StringSource source(frame_bytes(big) + frame_bytes(pattern(100)), {65536});
        const unsigned char *payload = nullptr;
        ASSERT_EQ(reader.next(source, 40000, payload), 40000);
        EXPECT_EQ(std::memcmp(payload, big.data(), big.size()), 0);
        ASSERT_EQ(reader.next(source, 100, payload), 100);
        EXPECT_EQ(reader.next(source, 100, payload), 0);
    }
    // Bytes of a frame that was cut off are forgotten.
    StringSource cut(frame_bytes("partial").substr(0, 6), {64});
    const unsigned char *payload = nullptr;
    EXPECT_EQ(reader.next(cut, pirk::max_frame_payload, payload), 0);
    reader.reset();
    StringSource next_stream(frame_bytes("next"), {64});
    ASSERT_EQ(reader.next(next_stream, pirk::max_frame_payload, payload), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(payload), 4), "next");
}

// A listener on a free port; each test opens the connections it needs to it.
class SocketTest : public ::testing::Test {
protected:
    struct Connection {
        std::unique_ptr<Socket> client;
        long long accepted = -1;  // owned by whoever adopts it
    };

    void SetUp() override
    {
        ASSERT_EQ(listener.listen("127.0.0.1", 0), 0);
        int local = listener.local_port();
        ASSERT_GT(local, 0);
        port = static_cast<unsigned short>(local);
    }

    // A loopback connection: the client end as a Socket, the accepted end as
    // a handle. The listener's backlog completes the connection before
    // accept() is called, so one thread can do both.
    Connection open_connection()
    {
        Connection connection;
        connection.client.reset(new Socket());
        EXPECT_EQ(connection.client->connect("127.0.0.1", port), 0);
        connection.accepted = listener.accept();
        EXPECT_NE(connection.accepted, -1);
        return connection;
    }

    Socket listener;
    unsigned short port = 0;
};

TEST_F(SocketTest, FrameOfMaximumSizePutsHeaderAndWholePayloadOnTheWire)
{
    Connection connection = open_connection();
    RawPeer peer(connection.accepted);
    const std::string payload = pattern(pirk::max_frame_payload);

    EXPECT_EQ(connection.client->write(payload.data(), pirk::max_frame_payload),
              pirk::max_frame_payload);

    EXPECT_EQ(hex(peer.receive(4)), "00 00 40 00 ");
    EXPECT_TRUE(peer.receive(payload.size()) == payload);
}

TEST_F(SocketTest, RefusedWriteSendsNothing)
{
    Connection connection = open_connection();
    RawPeer peer(connection.accepted);
    const std::string big = pattern(65536);

    for (int size : {pirk::max_frame_payload + 1, 65536, -1, INT_MIN}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(connection.client->write(big.data(), size), -1);
        // The frame written next is the first thing on the wire, so neither
        // a header nor part of the refused payload went out.
        const std::string marker = "next " + std::to_string(size);
        ASSERT_EQ(connection.client->write(marker.data(), static_cast<int>(marker.size())),
                  static_cast<int>(marker.size()));
        EXPECT_EQ(hex(peer.receive(4 + marker.size())), hex(frame_bytes(marker)));
    }
}

TEST_F(SocketTest, WriteOfNoBytesSendsEmptyHeaderThatTheReaderRefuses)
{
    {
        Connection connection = open_connection();
        RawPeer peer(connection.accepted);
        const char unused = 'x';
        EXPECT_EQ(connection.client->write(&unused, 0), 0);
        ASSERT_EQ(connection.client->write("after", 5), 5);
        EXPECT_EQ(hex(peer.receive(4 + 4 + 5)), hex(std::string(4, '\0') + frame_bytes("after")));
    }
    {
        Connection connection = open_connection();
        Socket receiver(connection.accepted);
        EXPECT_EQ(connection.client->write("", 0), 0);
        std::string payload;
        EXPECT_EQ(read_frame(receiver, payload), -1);
    }
}

TEST_F(SocketTest, FramesOfEverySizeArriveWholeAndInOrderBothWays)
{
    const std::vector<int> sizes = {1, 2, 3, 4, 5, 255, 256, 4096, 16383, 16384, 1, 16384, 7};
    Connection connection = open_connection();
    Socket server(connection.accepted);

    struct Direction {
        const char *name;
        Socket *from;
        Socket *to;
    };
    const Direction directions[] = {
        {"to the accepted end", connection.client.get(), &server},
        {"to the connecting end", &server, connection.client.get()},
    };
    // The payload of frame i of a run.
    auto payload_of = [&](std::size_t i) {
        return pattern(static_cast<std::size_t>(sizes[i]), static_cast<unsigned>(i));
    };
    for (const Direction &direction : directions) {
        SCOPED_TRACE(direction.name);
        // The writer runs ahead of the reader, so frames follow one another
        // directly in the stream and a reader that takes too much shows.
        std::vector<int> results(sizes.size(), 0);
        std::thread writer([&] {
            for (std::size_t i = 0; i < sizes.size(); ++i) {
                const std::string payload = payload_of(i);
                results[i] = direction.from->write(payload.data(), sizes[i]);
            }
        });
        bool in_step = true;
        for (std::size_t i = 0; i < sizes.size() && in_step; ++i) {
            SCOPED_TRACE(i);
            std::string payload;
            int n = read_frame(*direction.to, payload);
            EXPECT_EQ(n, sizes[i]);
            EXPECT_TRUE(payload == payload_of(i));
            in_step = n == sizes[i];
        }
        if (!in_step) {
            // The stream is lost; closing it releases a writer that waits
            // for room.
            direction.from->close();
            direction.to->close();
        }
        writer.join();
        if (!in_step)
            return;
        EXPECT_EQ(results, sizes);
    }
}

TEST_F(SocketTest, ReadTakesFrameUpToItsCapacity)
{
    Connection connection = open_connection();
    Socket server(connection.accepted);
    const std::string exact = pattern(100);
    const std::string over = pattern(101, 1);
    ASSERT_EQ(connection.client->write(exact.data(), 100), 100);
    ASSERT_EQ(connection.client->write(over.data(), 101), 101);

    std::string payload;
    EXPECT_EQ(read_frame(server, payload, 100), 100);
    EXPECT_TRUE(payload == exact);
    EXPECT_EQ(read_frame(server, payload, 100), -1);
}

TEST_F(SocketTest, FrameDribbledOneByteAtATimeIsReadWhole)
{
    Connection connection = open_connection();
    Socket server(connection.accepted);
    const std::string payload = pattern(pirk::max_frame_payload, 3);
    const std::string stream = frame_bytes(payload) + frame_bytes("tail");

    std::thread dribbler([&] {
        for (char byte : stream)
            if (server.write_raw(&byte, 1) != 1)
                return;
    });
    std::string received;
    EXPECT_EQ(read_frame(*connection.client, received), pirk::max_frame_payload);
    EXPECT_TRUE(received == payload);
    // The first read took its frame and not a byte more.
    EXPECT_EQ(read_frame(*connection.client, received), 4);
    EXPECT_EQ(received, "tail");
    dribbler.join();
}

TEST_F(SocketTest, InvalidLengthIsRefused)
{
    const std::string headers[] = {
        std::string("\x00\x00\x40\x01", 4),  // one above the capacity
        std::string("\x00\x00\x00\x00", 4),  // empty
        std::string("\x80\x00\x00\x00", 4),  // negative as a signed value
        std::string("\xff\xff\xff\xff", 4),
        std::string("\x7f\xff\xff\xff", 4),
    };
    for (const std::string &header : headers) {
        SCOPED_TRACE(hex(header));
        Connection connection = open_connection();
        Socket server(connection.accepted);
        ASSERT_EQ(server.write_raw((header + pattern(64)).data(), 4 + 64), 4 + 64);
        std::string payload;
        EXPECT_EQ(read_frame(*connection.client, payload), -1);
    }
}

TEST_F(SocketTest, PeerClosingBeforeOrInsideFrameEndsRead)
{
    struct Case {
        const char *name;
        std::string sent;
    };
    const Case cases[] = {
        {"before the header", ""},
        {"after one header byte", std::string(1, '\0')},
        {"after three header bytes", std::string(3, '\0')},
        {"before the payload", std::string("\x00\x00\x00\x0a", 4)},
        {"inside the payload", std::string("\x00\x00\x00\x0a", 4) + "abcde"},
        {"inside a maximum payload", frame_bytes(pattern(16384)).substr(0, 4 + 10000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection = open_connection();
        {
            Socket server(connection.accepted);
            ASSERT_EQ(server.write_raw(c.sent.data(), static_cast<int>(c.sent.size())),
                      static_cast<int>(c.sent.size()));
        }
        std::string payload;
        EXPECT_EQ(read_frame(*connection.client, payload), 0);
    }
}

TEST(SocketWithoutConnection, EveryOperationFailsAndCloseIsHarmless)
{
    Socket socket;
    socket.close();
    socket.close();
    char buffer[16] = {};
    EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(socket.write("abc", 3), -1);
    EXPECT_EQ(socket.write_raw("abc", 3), -1);
    EXPECT_EQ(socket.accept(), -1);
    EXPECT_EQ(socket.local_port(), -1);
}

TEST_F(SocketTest, ClosedSocketRefusesReadAndWriteAndPeerSeesTheEnd)
{
    Connection connection = open_connection();
    Socket server(connection.accepted);
    connection.client->close();
    connection.client->close();

    char buffer[16];
    EXPECT_EQ(connection.client->read(buffer, sizeof buffer), -1);
    EXPECT_EQ(connection.client->write("abc", 3), -1);
    std::string payload;
    EXPECT_EQ(read_frame(server, payload), 0);
}

TEST_F(SocketTest, ConnectWhileConnectedIsRefusedAndTheConnectionKeepsWorking)
{
    Connection connection = open_connection();
    Socket server(connection.accepted);

    EXPECT_EQ(connection.client->connect("127.0.0.1", port), -1);

    std::string payload;
    ASSERT_EQ(connection.client->write("still here", 10), 10);
    EXPECT_EQ(read_frame(server, payload), 10);
    EXPECT_EQ(payload, "still here");
    ASSERT_EQ(server.write("reply", 5), 5);
    EXPECT_EQ(read_frame(*connection.client, payload), 5);
    EXPECT_EQ(payload, "reply");
}

TEST_F(SocketTest, FailedConnectLeavesNoSocketAndCanBeRetriedAtOnce)
{
    const ClosedPort closed;
    const unsigned short closed_port = closed.port();
    ASSERT_NE(closed_port, 0);
    Socket socket;
    EXPECT_EQ(socket.connect("127.0.0.1", closed_port), -1);
    char buffer[16];
    EXPECT_EQ(socket.read(buffer, sizeof buffer), -1);
    EXPECT_EQ(socket.connect("127.0.0.1", closed_port), -1);

    // Had a failed attempt left a socket open, this would be refused too.
    ASSERT_EQ(socket.connect("127.0.0.1", port), 0);
    Socket server(listener.accept());
    ASSERT_EQ(socket.write("up", 2), 2);
    std::string payload;
    EXPECT_EQ(read_frame(server, payload), 2);
}

TEST_F(SocketTest, FailedListenLeavesNoSocket)
{
    EXPECT_EQ(listener.listen("127.0.0.1", 0), -1);  // already open
    EXPECT_EQ(listener.local_port(), port);

    Socket second;
    EXPECT_EQ(second.listen("127.0.0.1", port), -1);  // the port is taken
    EXPECT_EQ(second.local_port(), -1);
    EXPECT_EQ(second.listen("127.0.0.1", 0), 0);
    EXPECT_GT(second.local_port(), 0);
}

TEST_F(SocketTest, DestroyingSocketClosesItsConnection)
{
    Connection connection = open_connection();
    Socket server(connection.accepted);
    connection.client.reset();
    std::string payload;
    EXPECT_EQ(read_frame(server, payload), 0);
}

TEST_F(SocketTest, CloseFromAnotherThreadReleasesBlockedRead)
{
    Connection connection = open_connection();
    Socket server(connection.accepted);
    Socket &client = *connection.client;

    std::promise<void> first_frame;
    auto reader = std::async(std::launch::async, [&] {
        char buffer[16];
        int first = client.read(buffer, sizeof buffer);
        first_frame.set_value();
        if (first != 1)
            return 100 + first;
        return client.read(buffer, sizeof buffer);  // blocks: nothing more is sent
    });
    ASSERT_EQ(server.write("a", 1), 1);
    ASSERT_EQ(first_frame.get_future().wait_for(wait_limit), std::future_status::ready);
    client.close();

    if (reader.wait_for(wait_limit) != std::future_status::ready) {
        ADD_FAILURE() << "a read blocked on the socket was not released by close()";
        server.close();  // releases the reader so that the test can end
    }
    EXPECT_LE(reader.get(), 0);
    // The close ended the connection for the peer as well.
    std::string payload;
    EXPECT_EQ(read_frame(server, payload), 0);
}

#ifdef __linux__
// Holds the thread it interrupts inside whatever call it was in, until
// released: a call that a close() cannot end at once.
std::atomic<bool> hold_in_signal{false};
std::atomic<bool> held_in_signal{false};

void hold_while_asked(int)
{
    held_in_signal.store(true);
    while (hold_in_signal.load()) {
        timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// The state letter of a thread of this process ('S': asleep in a call).
char thread_state(long tid)
{
    std::FILE *file = std::fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
    if (!file)
        return '?';
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char *end = got ? std::strrchr(line, ')') : nullptr;
    return end && end[1] == ' ' ? end[2] : '?';
}

// Two threads close the socket while a third is inside a receive on it that
// does not end at once (a signal handler holds it there). Neither close()
// returns before that receive has left: the second one, which finds the
// socket already taken by the first, waits for it as well.
TEST_F(SocketTest, ConcurrentClosesBothWaitForTheCallStillInside)
{
    Connection connection = open_connection();
    Socket server(connection.accepted);
    Socket &client = *connection.client;

    struct sigaction action {};
    action.sa_handler = hold_while_asked;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);
    hold_in_signal.store(true);
    held_in_signal.store(false);

    std::atomic<long> reader_tid{0};
    std::promise<void> first_frame;
    auto reader = std::async(std::launch::async, [&] {
        reader_tid.store(static_cast<long>(syscall(SYS_gettid)));
        char buffer[16];
        int first = client.read(buffer, sizeof buffer);
        first_frame.set_value();
        if (first != 1)
            return 100 + first;
        return client.read(buffer, sizeof buffer);  // blocks: nothing more is sent
    });
    ASSERT_EQ(server.write("a", 1), 1);
    ASSERT_EQ(first_frame.get_future().wait_for(wait_limit), std::future_status::ready);
    // Asleep in the receive, then held inside it.
    const auto limit = std::chrono::steady_clock::now() + wait_limit;
    while (thread_state(reader_tid.load()) != 'S' && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    ASSERT_EQ(thread_state(reader_tid.load()), 'S');
    // The thread of a std::async task is found through its id.
    ASSERT_EQ(syscall(SYS_tgkill, getpid(), reader_tid.load(), SIGUSR2), 0);
    while (!held_in_signal.load() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    ASSERT_TRUE(held_in_signal.load());

    auto first_close = std::async(std::launch::async, [&client] { client.close(); });
    EXPECT_EQ(first_close.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    auto second_close = std::async(std::launch::async, [&client] { client.close(); });
    EXPECT_EQ(second_close.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the second close() returned while a receive was still inside the socket";

    hold_in_signal.store(false);
    EXPECT_EQ(first_close.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(second_close.wait_for(wait_limit), std::future_status::ready);
    EXPECT_LE(reader.get(), 0);
    sigaction(SIGUSR2, &previous, nullptr);
}
#endif

TEST_F(SocketTest, ReadAndWriteRunAtTheSameTime)
{
    Connection connection = open_connection();
    Socket server(connection.accepted);
    Socket &client = *connection.client;

    auto reader = std::async(std::launch::async, [&] {
        std::string payload;
        return read_frame(client, payload) > 0 ? payload : std::string("failed");
    });
    // The client writes while its own read is blocked; the peer answers
    // only after it got that frame.
    ASSERT_EQ(client.write("ping", 4), 4);
    std::string payload;
    ASSERT_EQ(read_frame(server, payload), 4);
    EXPECT_EQ(payload, "ping");
    ASSERT_EQ(server.write("pong", 4), 4);
    ASSERT_EQ(reader.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(reader.get(), "pong");
}

TEST_F(SocketTest, WriteToClosedPeerFailsWithoutStoppingTheProcess)
{
    Connection connection = open_connection();
    { Socket server(connection.accepted); }

    // The first writes may still be taken by the system; once the peer's
    // reset is back, a write fails. A raised SIGPIPE would end the process.
    const std::string payload = pattern(1024);
    int result = 0;
    for (int attempt = 0; attempt < 10000 && result != -1; ++attempt)
        result = connection.client->write(payload.data(), static_cast<int>(payload.size()));
    EXPECT_EQ(result, -1);
}

}  // namespace
