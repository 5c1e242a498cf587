#include "bench_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "socket_win.h"

namespace bench {

bool quick = false;

// --- Frames ------------------------------------------------------------------

namespace {

const char *const client_types[] = {"MOBILE", "TV", "WEB"};

// Ids in the usual UUID form (36 characters), which no small-string buffer
// holds, so that any copy of an id shows up as an allocation.
std::string client_id(int i)
{
    char text[40];
    const unsigned n = static_cast<unsigned>(i);
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-a%03x-%012llx", 0x5eed0000u + n * 2654435761u % 65536u,
                  (n * 40503u) & 0xFFFFu, n & 0xFFFu, (n * 7u) & 0xFFFu,
                  static_cast<unsigned long long>(n) * 1000003ull + 0x1234567ull);
    return text;
}

// Device names of 26 characters, as hosts report them.
std::string device_name(int variant, int i)
{
    char text[40];
    std::snprintf(text, sizeof text, variant == 0 ? "Wireless Controller No. %02d" : "Bluetooth Controller No.%02d",
                  i % 100);
    return text;
}

nlohmann::json controller(const char *type, const std::string &name, int index)
{
    nlohmann::json entry;
    entry["controllerType"] = type;
    entry["friendlyName"] = name;
    entry["deviceIndex"] = index;
    return entry;
}

}  // namespace

std::string client_list(int count, int variant)
{
    nlohmann::json clients = nlohmann::json::array();
    for (int i = 0; i < count; ++i) {
        nlohmann::json entry;
        entry["clientId"] = client_id(i);
        entry["type"] = client_types[i % 3];
        entry["friendlyName"] = "Player " + std::to_string(i + 1) + "'s Pixel 8 Pro";
        nlohmann::json &state = entry["state"];
        state["connected"] = true;
        state["interactive"] = variant == 0;
        state["visibility"] = variant == 0 ? "VISIBLE" : "OUT_OF_FOCUS";
        nlohmann::json &controllers = entry["controller"];
        controllers = nlohmann::json::array();
        // Every client changes its devices between the two variants: the
        // first device's name, and (for every other client) its type too.
        const char *first_type = (i % 2 == 1 && variant == 1) ? "KEYBOARD" : "GAMEPAD";
        controllers.push_back(controller(first_type, device_name(variant, i), 0));
        if (i % 4 == 1)
            controllers.push_back(controller("MOUSE", "Touch Screen Digitizer 001", 1));
        clients.push_back(std::move(entry));
    }
    nlohmann::json message;
    message["type"] = "clientList";
    message["data"]["client"] = std::move(clients);
    return message.dump();
}

std::string first_client_id()
{
    return client_id(0);
}

const char *message_payload()
{
    return "{\"action\":\"move\",\"stick\":\"left\",\"x\":0.731,\"y\":-0.204,\"seq\":48213}";
}

std::string inbound_message(const std::string &client)
{
    nlohmann::json message;
    message["type"] = "message";
    message["data"]["clientId"] = client;
    message["data"]["type"] = "string";
    message["data"]["data"] = message_payload();
    return message.dump();
}

// --- Loopback ----------------------------------------------------------------

namespace {

sockaddr_in loopback(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listening socket on 127.0.0.1 (port 0: a free one); -1 on failure.
int listen_on(unsigned short port, unsigned short &bound)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(address.sin_port);
    return fd;
}

}  // namespace

unsigned short free_port()
{
    unsigned short port = 0;
    int fd = listen_on(0, port);
    if (fd < 0) {
        std::fprintf(stderr, "bench: no free port on 127.0.0.1\n");
        std::abort();
    }
    // Closing a listener that accepted nothing leaves no TIME_WAIT behind, so
    // the port is free again at once; nothing else in this program binds it.
    ::close(fd);
    return port;
}

int raw_connect(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "bench: cannot connect to 127.0.0.1:%u\n", static_cast<unsigned>(port));
        std::abort();
    }
    return fd;
}

namespace {

// Writes the `left` bytes of `count` parts with sendmsg(), going on after a
// partial send (rare on a blocking socket) with the rest.
bool send_parts(int fd, iovec *parts, std::size_t count, std::size_t left)
{
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    while (left > 0) {
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        left -= static_cast<std::size_t>(n);
        while (message.msg_iovlen > 0 && static_cast<std::size_t>(n) >= message.msg_iov->iov_len) {
            n -= static_cast<ssize_t>(message.msg_iov->iov_len);
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen > 0) {
            message.msg_iov->iov_base = static_cast<char *>(message.msg_iov->iov_base) + n;
            message.msg_iov->iov_len -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

}  // namespace

bool raw_write_frame(int fd, const void *data, std::size_t size)
{
    unsigned char header[pirk::frame_header_size];
    pirk::encode_frame_length(static_cast<std::uint32_t>(size), header);
    iovec parts[2] = {{header, sizeof header}, {const_cast<void *>(data), size}};
    return send_parts(fd, parts, 2, sizeof header + size);
}

bool raw_write_frames(int fd, const std::string *payloads, std::size_t count)
{
    constexpr std::size_t most = 64;
    if (count == 0 || count > most)
        return false;
    const std::string *each[most];
    for (std::size_t i = 0; i < count; ++i)
        each[i] = &payloads[i];
    return raw_write_frames(fd, each, count);
}

bool raw_write_frames(int fd, const std::string *const *payloads, std::size_t count)
{
    constexpr std::size_t most = 64;
    if (count == 0 || count > most)
        return false;
    unsigned char headers[most][pirk::frame_header_size];
    iovec parts[2 * most];
    std::size_t left = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = payloads[i]->size();
        pirk::encode_frame_length(static_cast<std::uint32_t>(size), headers[i]);
        parts[2 * i] = {headers[i], pirk::frame_header_size};
        parts[2 * i + 1] = {const_cast<char *>(payloads[i]->data()), size};
        left += pirk::frame_header_size + size;
    }
    return send_parts(fd, parts, 2 * count, left);
}

void raw_close(int fd)
{
    ::close(fd);
}

int raw_listen(unsigned short port, unsigned short &bound)
{
    return listen_on(port, bound);
}

int raw_accept(int listener)
{
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "bench: accept failed\n");
        std::abort();
    }
    return fd;
}

bool raw_write_all(int fd, const void *data, std::size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string framed(const std::string &payload)
{
    unsigned char header[pirk::frame_header_size];
    pirk::encode_frame_length(static_cast<std::uint32_t>(payload.size()), header);
    return std::string(reinterpret_cast<char *>(header), sizeof header) + payload;
}

bool PlainReader::next(const char *&data, std::size_t &size)
{
    for (;;) {
        const std::size_t have = end - begin;
        if (have >= 4) {
            const unsigned char *h = reinterpret_cast<const unsigned char *>(buffer.data() + begin);
            const std::size_t length = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) |
                                       (std::size_t{h[2]} << 8) | std::size_t{h[3]};
            if (length == 0 || length > static_cast<std::size_t>(pirk::max_frame_payload))
                return false;
            if (have >= 4 + length) {
                data = buffer.data() + begin + 4;
                size = length;
                begin += 4 + length;
                return true;
            }
        }
        // Keep the unread tail at the front, then fill the rest in one call.
        if (begin > 0) {
            std::memmove(buffer.data(), buffer.data() + begin, have);
            begin = 0;
            end = have;
        }
        ssize_t n = ::recv(fd, buffer.data() + end, buffer.size() - end, 0);
        if (n <= 0)
            return false;
        end += static_cast<std::size_t>(n);
    }
}

Sink::Sink()
{
    listener = listen_on(0, port_);
    if (listener < 0) {
        std::fprintf(stderr, "bench: the sink cannot listen on 127.0.0.1\n");
        std::abort();
    }
    acceptor = std::thread([this] { accept_loop(); });
}

Sink::~Sink()
{
    stopping.store(true);
    // shutdown() wakes an accept() or recv() blocked in another thread.
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    for (int fd : connections)
        ::shutdown(fd, SHUT_RDWR);
    for (std::thread &drain : drains)
        drain.join();
    for (int fd : connections)
        ::close(fd);
    ::close(listener);
}

void Sink::accept_loop()
{
    while (!stopping.load()) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping.load())
                return;
            continue;
        }
        connections.push_back(fd);
        drains.emplace_back([this, fd] { drain(fd); });
    }
}

void Sink::drain(int fd)
{
    std::vector<char> buffer(1 << 18);
    for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return;
        bytes_.fetch_add(static_cast<std::uint64_t>(n));
    }
}

bool Sink::wait_bytes(std::uint64_t count) const
{
    Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    while (bytes_.load() < count) {
        if (Clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// --- Figures -----------------------------------------------------------------

double quantile(std::vector<double> &samples, double q)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    std::size_t index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(samples.size()))) ;
    if (index > 0)
        --index;
    return samples[std::min(index, samples.size() - 1)];
}

}  // namespace bench
