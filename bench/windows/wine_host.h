// What the Windows benchmarks' host and their plain Winsock games share: the
// one client the host lists, the frames' header, the host's address and a
// clock.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace wine_bench {

const char *const client_id = "5eed0000-0000-4000-a000-000001234567";
// The game's payload as a JSON string's contents (its quotes escaped).
const char *const payload_json =
    "{\\\"action\\\":\\\"move\\\",\\\"stick\\\":\\\"left\\\",\\\"x\\\":0.731,\\\"y\\\":-0.204,\\\"seq\\\":48213}";

// The host's list of its one client.
inline std::string list_text()
{
    return std::string("{\"data\":{\"client\":[{\"clientId\":\"") + client_id +
           "\",\"controller\":[],\"friendlyName\":\"Player 1's Pixel 8 Pro\","
           "\"state\":{\"connected\":true,\"interactive\":true,\"visibility\":\"VISIBLE\"},"
           "\"type\":\"MOBILE\"}]},\"type\":\"clientList\"}";
}

// The big-endian length before every frame.
inline void put_header(std::size_t size, char out[4])
{
    out[0] = static_cast<char>(size >> 24);
    out[1] = static_cast<char>(size >> 16);
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size);
}

inline std::string framed(const std::string &text)
{
    char header[4];
    put_header(text.size(), header);
    return std::string(header, 4) + text;
}

inline sockaddr_in host_address()
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5516);
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    return address;
}

// The host's listening socket on 127.0.0.1:5516, or INVALID_SOCKET (said on
// stderr, after `program`) when the port is taken.
inline SOCKET listen_as_host(const char *program)
{
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = host_address();
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0) {
        std::fprintf(stderr, "%s: port 5516 is taken\n", program);
        if (listener != INVALID_SOCKET)
            ::closesocket(listener);
        return INVALID_SOCKET;
    }
    return listener;
}

inline double now_s()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace wine_bench
