// The round trip on Windows (run under Wine), in two programs built from this
// file. Both have the same host, on a thread of their own: it listens on
// 127.0.0.1:5516, takes the game's "connect", hands over a list of one client
// and then sends that client an application message and waits for the
// answer, again and again, timing each round trip.
//   OLV_PIRK_ROUND_TRIP_DLL: the game is the DLL; its message callback
//     answers every message from inside, through the C interface.
//   otherwise: the game is a plain Winsock program, the floor: one recv()
//     for what the socket has, the frames cut from its buffer, and the
//     answer (the bytes the library answers with) in one send().
// Usage: program [round trips]; prints "median_us=<x> p99_us=<y> trips=<n>".

#include <winsock2.h>
#include <ws2tcpip.h>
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

#ifdef OLV_PIRK_ROUND_TRIP_DLL
#include "olv_pirk.h"
#endif

namespace {

using namespace wine_bench;

std::string ping_text()
{
    return std::string("{\"data\":{\"clientId\":\"") + client_id + "\",\"data\":\"" + payload_json +
           "\",\"type\":\"string\"},\"type\":\"message\"}";
}

bool send_all(SOCKET s, const std::string &bytes)
{
    const char *p = bytes.data();
    int left = static_cast<int>(bytes.size());
    while (left > 0) {
        const int n = ::send(s, p, left, 0);
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

// One recv() for what the socket has; frames cut from the buffer.
class Reader {
public:
    explicit Reader(SOCKET s) : s(s), buffer(1 << 17) {}
    bool next(std::string *frame = nullptr)
    {
        for (;;) {
            const std::size_t have = end - begin;
            if (have >= 4) {
                const unsigned char *h = reinterpret_cast<const unsigned char *>(buffer.data() + begin);
                const std::size_t length = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) |
                                           (std::size_t{h[2]} << 8) | std::size_t{h[3]};
                if (length == 0 || length > 16384)
                    return false;
                if (have >= 4 + length) {
                    if (frame)
                        frame->assign(buffer.data() + begin + 4, length);
                    begin += 4 + length;
                    return true;
                }
            }
            if (begin > 0) {
                std::memmove(buffer.data(), buffer.data() + begin, have);
                begin = 0;
                end = have;
            }
            const int n = ::recv(s, buffer.data() + end, static_cast<int>(buffer.size() - end), 0);
            if (n <= 0)
                return false;
            end += static_cast<std::size_t>(n);
        }
    }

private:
    SOCKET s;
    std::vector<char> buffer;
    std::size_t begin = 0;
    std::size_t end = 0;
};

double now_us()
{
    return now_s() * 1e6;
}

#ifdef OLV_PIRK_ROUND_TRIP_DLL

void on_message(olv_pirk_client *client, int, const char *data)
{
    olv_pirk_client_send_message(client, OLV_PIRK_STRING, data);
}

void on_added(olv_pirk_client *client)
{
    olv_pirk_client_set_on_message_received(client, on_message);
}

struct Game {
    Game() { olv_pirk_init("bench", on_added, nullptr, nullptr); }
    ~Game() { olv_pirk_release(); }
};

#else

// The plain game: connects (retrying until the host listens), sends its
// "connect", and answers every message with the library's answer bytes.
struct Game {
    Game()
    {
        thread = std::thread([this] { run(); });
    }
    ~Game()
    {
        stopping.store(true);
        const SOCKET s = socket.load();
        if (s != INVALID_SOCKET)
            ::shutdown(s, SD_BOTH);
        thread.join();
        if (socket.load() != INVALID_SOCKET)
            ::closesocket(socket.load());
    }

    void run()
    {
        const std::string answer = framed(std::string("{\"data\":{\"clientId\":\"") + client_id + "\",\"data\":\"" +
                                          payload_json +
                                          "\",\"messageId\":1000000,\"type\":\"string\"},\"type\":\"message\"}");
        SOCKET s = INVALID_SOCKET;
        while (!stopping.load()) {
            s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in address = host_address();
            if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                break;
            ::closesocket(s);
            s = INVALID_SOCKET;
            Sleep(1);
        }
        if (s == INVALID_SOCKET)
            return;
        socket.store(s);
        if (!send_all(s, framed("{\"data\":{\"webRoot\":\"bench\"},\"type\":\"connect\"}")))
            return;
        Reader reader(s);
        std::string frame;
        if (!reader.next(&frame))  // the client list
            return;
        while (reader.next()) {
            if (!send_all(s, answer))
                return;
        }
    }

    std::atomic<bool> stopping{false};
    std::atomic<SOCKET> socket{INVALID_SOCKET};
    std::thread thread;
};

#endif

}  // namespace

int main(int argc, char **argv)
{
    const int trips = argc > 1 ? std::atoi(argv[1]) : 5000;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 2;
    const SOCKET listener = listen_as_host("round trip");
    if (listener == INVALID_SOCKET)
        return 2;
    std::vector<double> samples;
    int status = 0;
    {
        Game game;
        SOCKET host = ::accept(listener, nullptr, nullptr);
        Reader reader(host);
        std::string frame;
        const std::string ping = framed(ping_text());
        if (host == INVALID_SOCKET || !reader.next(&frame) || frame.find("\"connect\"") == std::string::npos ||
            !send_all(host, framed(list_text()))) {
            std::fprintf(stderr, "round trip: the game did not connect\n");
            return 1;
        }
        // Warm-up, then the timed trips.
        for (int i = 0; i < 200 + trips; ++i) {
            const double start = now_us();
            if (!send_all(host, ping) || !reader.next()) {
                std::fprintf(stderr, "round trip: the game stopped answering\n");
                status = 1;
                break;
            }
            if (i >= 200)
                samples.push_back(now_us() - start);
        }
        ::shutdown(host, SD_BOTH);
        ::closesocket(host);
    }
    ::closesocket(listener);
    WSACleanup();
    if (samples.empty())
        return 1;
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    std::printf("median_us=%.1f p99_us=%.1f trips=%zu\n", median, p99, samples.size());
    return status;
}
