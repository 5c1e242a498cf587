// Messages per second on Windows (run under Wine), in two programs built
// from this file. Both have the same host, on a thread of their own: it
// listens on 127.0.0.1:5516, takes the game's "connect", hands over a list of
// one client, then reads and counts frames until every message has come.
//   OLV_PIRK_THROUGHPUT_DLL: the game is the DLL; `threads` game threads
//     send application messages to the client through the C interface.
//   otherwise: the floor, a plain Winsock writer of the same bytes on one
//     thread: "framed" writes each frame (header and payload) with one
//     WSASend of two buffers, "gathered" eight frames with one WSASend of
//     sixteen.
// Usage: program <threads | framed | gathered> [messages in all];
// prints "rate=<messages per second> messages=<n>".

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "wine_host.h"

#ifdef OLV_PIRK_THROUGHPUT_DLL
#include "olv_pirk.h"
#endif

namespace {

using namespace wine_bench;

const char *const payload = "{\"action\":\"move\",\"stick\":\"left\",\"x\":0.731,\"y\":-0.204,\"seq\":48213}";

// Sends every byte of the buffers, going on after a partial send.
bool send_buffers(SOCKET s, WSABUF *buffers, DWORD count)
{
    while (count > 0) {
        DWORD sent = 0;
        if (WSASend(s, buffers, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR)
            return false;
        while (count > 0 && sent >= buffers->len) {
            sent -= buffers->len;
            ++buffers;
            --count;
        }
        if (count > 0) {
            buffers->buf += sent;
            buffers->len -= sent;
        }
    }
    return true;
}

bool send_all(SOCKET s, const std::string &bytes)
{
    WSABUF buffer;
    buffer.buf = const_cast<char *>(bytes.data());
    buffer.len = static_cast<ULONG>(bytes.size());
    return send_buffers(s, &buffer, 1);
}

// Counts frames as they come, from large receives.
class Counter {
public:
    explicit Counter(SOCKET s) : s(s), buffer(1 << 18) {}
    // The next frame whole, into `frame`.
    bool next(std::string &frame)
    {
        while (!cut(&frame))
            if (!fill())
                return false;
        return true;
    }
    // Reads until `count` more frames have come.
    bool skip(long long count)
    {
        while (count > 0) {
            if (cut(nullptr))
                --count;
            else if (!fill())
                return false;
        }
        return true;
    }

private:
    bool cut(std::string *frame)
    {
        const std::size_t have = end - begin;
        if (have < 4)
            return false;
        const unsigned char *h = reinterpret_cast<const unsigned char *>(buffer.data() + begin);
        const std::size_t length =
            (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
        if (have < 4 + length)
            return false;
        if (frame)
            frame->assign(buffer.data() + begin + 4, length);
        begin += 4 + length;
        return true;
    }
    bool fill()
    {
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        const int n = ::recv(s, buffer.data() + end, static_cast<int>(buffer.size() - end), 0);
        if (n <= 0)
            return false;
        end += static_cast<std::size_t>(n);
        return true;
    }

    SOCKET s;
    std::vector<char> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::atomic<bool> go{false};

#ifdef OLV_PIRK_THROUGHPUT_DLL

std::atomic<olv_pirk_client *> the_client{nullptr};

void on_added(olv_pirk_client *client)
{
    the_client.store(client);
}

// `threads` game threads, each sending its share once the host says go.
struct Game {
    Game(int threads, long long messages)
    {
        olv_pirk_init("bench", on_added, nullptr, nullptr);
        for (int i = 0; i < threads; ++i) {
            const long long share = messages / threads + (i < messages % threads ? 1 : 0);
            senders.emplace_back([this, share] {
                while (!go.load())
                    std::this_thread::yield();
                olv_pirk_client *client = the_client.load();
                for (long long n = 0; n < share; ++n)
                    if (olv_pirk_client_send_message(client, OLV_PIRK_STRING, payload) != 0)
                        failed.store(true);
            });
        }
    }
    ~Game()
    {
        go.store(true);
        for (std::thread &sender : senders)
            sender.join();
        olv_pirk_release();
    }
    bool ready() const { return the_client.load() != nullptr; }

    std::vector<std::thread> senders;
    std::atomic<bool> failed{false};
};

#else

// What the library writes for message number `id`.
std::string message_text(unsigned long long id)
{
    return std::string("{\"data\":{\"clientId\":\"") + client_id + "\",\"data\":\"" + payload_json +
           "\",\"messageId\":" + std::to_string(id) + ",\"type\":\"string\"},\"type\":\"message\"}";
}

// The plain writer: connects (retrying until the host listens), sends its
// "connect", and once the host says go writes every message.
struct Game {
    Game(bool gathered, long long messages) : gathered(gathered), messages(messages)
    {
        thread = std::thread([this] { run(); });
    }
    ~Game()
    {
        go.store(true);
        thread.join();
        if (socket != INVALID_SOCKET)
            ::closesocket(socket);
    }
    bool ready() const { return connected.load(); }

    void run()
    {
        constexpr int batch = 8;
        std::string texts[batch];
        for (int i = 0; i < batch; ++i)
            texts[i] = message_text(1000000 + i);
        char headers[batch][4];
        for (int i = 0; i < batch; ++i)
            put_header(texts[i].size(), headers[i]);
        while (socket == INVALID_SOCKET) {
            SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in address = host_address();
            if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                socket = s;
                break;
            }
            ::closesocket(s);
            Sleep(1);
        }
        if (!send_all(socket, framed("{\"data\":{\"webRoot\":\"bench\"},\"type\":\"connect\"}")))
            return;
        connected.store(true);
        while (!go.load())
            std::this_thread::yield();
        WSABUF buffers[2 * batch];
        for (long long sent = 0; sent < messages;) {
            const int count = gathered ? static_cast<int>(std::min<long long>(batch, messages - sent)) : 1;
            for (int i = 0; i < count; ++i) {
                buffers[2 * i].buf = headers[i];
                buffers[2 * i].len = 4;
                buffers[2 * i + 1].buf = const_cast<char *>(texts[i].data());
                buffers[2 * i + 1].len = static_cast<ULONG>(texts[i].size());
            }
            if (!send_buffers(socket, buffers, static_cast<DWORD>(2 * count)))
                return;
            sent += count;
        }
    }

    const bool gathered;
    const long long messages;
    SOCKET socket = INVALID_SOCKET;
    std::atomic<bool> connected{false};
    std::thread thread;
};

#endif

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <threads | framed | gathered> [messages]\n", argv[0]);
        return 2;
    }
    const long long messages = argc > 2 ? std::atoll(argv[2]) : 200000;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 2;
    const SOCKET listener = listen_as_host("throughput");
    if (listener == INVALID_SOCKET)
        return 2;
    double seconds = 0;
    int status = 0;
    {
#ifdef OLV_PIRK_THROUGHPUT_DLL
        const int threads = std::atoi(argv[1]);
        if (threads < 1)
            return 2;
        Game game(threads, messages);
#else
        Game game(std::strcmp(argv[1], "gathered") == 0, messages);
#endif
        SOCKET host = ::accept(listener, nullptr, nullptr);
        Counter counter(host);
        std::string frame;
        if (host == INVALID_SOCKET || !counter.next(frame) || frame.find("\"connect\"") == std::string::npos ||
            !send_all(host, framed(list_text()))) {
            std::fprintf(stderr, "throughput: the game did not connect\n");
            return 1;
        }
        const double limit = now_s() + 10;
        while (!game.ready() && now_s() < limit)
            Sleep(1);
        const double start = now_s();
        go.store(true);
        if (!counter.skip(messages)) {
            std::fprintf(stderr, "throughput: the stream ended before every message came\n");
            status = 1;
        }
        seconds = now_s() - start;
#ifdef OLV_PIRK_THROUGHPUT_DLL
        if (game.failed.load()) {
            std::fprintf(stderr, "throughput: a send failed\n");
            status = 1;
        }
#endif
        ::shutdown(host, SD_BOTH);
        ::closesocket(host);
    }
    ::closesocket(listener);
    WSACleanup();
    if (status != 0 || seconds <= 0)
        return 1;
    std::printf("rate=%.0f messages=%lld\n", static_cast<double>(messages) / seconds, messages);
    return 0;
}
