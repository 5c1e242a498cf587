// A small game on libolv_pirk's C++ layer (olv_pirk.hpp).
//
// Every phone, TV or page that arrives becomes a player: it gets the game's
// controller layout and a welcome message. A message "tap" scores a point,
// which the game sends back in the player's variable "score"; any other
// message is answered with "pong". After every reconnection the game sends
// each player its layout and score again, since the host may have lost them.
// It runs until Ctrl-C, for a number of seconds, or until a number of
// players has left:
//
//   cpp_game [--seconds <n>] [--until-left <n>]
//
// Queued dispatch: every callback runs inside Session::dispatch() in the
// main loop, so the game's own data needs no lock.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "olv_pirk.hpp"

namespace {

const char *const layout = R"({"layout":"gamepad","buttons":["A","B"],"stick":true})";

volatile std::sig_atomic_t interrupted = 0;

struct Player {
    olv_pirk::Client client;
    int score = 0;
};

void say(const char *format, const std::string &a, const std::string &b = std::string())
{
    std::printf("[game] ");
    std::printf(format, a.c_str(), b.c_str());
    std::printf("\n");
    std::fflush(stdout);
}

void report(const olv_pirk::Client &client, const char *what, olv_pirk::Error result)
{
    if (result != olv_pirk::Error::none)
        say("could not send %s its %s", client.id(), std::string(what) + ": " + olv_pirk::to_string(result));
}

// What a reconnection must send again, since the host may have lost it: the
// layout, and the score once there is one.
void send_state(const Player &player)
{
    report(player.client, "layout", player.client.set_active_layout(layout));
    if (player.score > 0)
        report(player.client, "score", player.client.set_variable("score", std::to_string(player.score)));
}

}  // namespace

int main(int argc, char **argv)
{
    long seconds = 0;
    int until_left = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) {
            seconds = std::strtol(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--until-left") == 0) {
            until_left = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: cpp_game [--seconds <n>] [--until-left <n>]\n");
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: cpp_game [--seconds <n>] [--until-left <n>]\n");
        return 2;
    }
    std::signal(SIGINT, [](int) { interrupted = 1; });

    if (olv_pirk::library_version() / 10000 != OLV_PIRK_VERSION_MAJOR ||
        olv_pirk::library_version() < olv_pirk::header_version) {
        std::fprintf(stderr, "the loaded libolv_pirk is older than its header\n");
        return 1;
    }

    std::map<std::string, Player> players;
    int left = 0;
    olv_pirk::Options options;
    options.web_root = "http://127.0.0.1:8080/cpp-game/";
    options.on_connection_changed = [&](bool up) {
        say(up ? "connected to the host%s" : "lost the host%s", "");
        if (up)
            for (const auto &entry : players)
                send_state(entry.second);
    };
    options.on_client_added = [&](const olv_pirk::Client &client) {
        Player &player = players[client.id()];
        player.client = client;
        say("%s arrived: %s", client.id(), client.name());
        client.on_message([&](const olv_pirk::Client &from, olv_pirk::MessageType, std::string_view text) {
            say("%s says %s", from.id(), std::string(text));
            Player &sender = players[from.id()];
            if (text == "tap") {
                ++sender.score;
                report(from, "score", from.set_variable("score", std::to_string(sender.score)));
            } else {
                report(from, "answer", from.send_message("pong"));
            }
        });
        send_state(player);
        report(client, "welcome", client.send_message("welcome, " + client.name()));
    };
    options.on_client_removed = [&](const olv_pirk::Client &client) {
        say("%s left with %s points", client.id(), std::to_string(players[client.id()].score));
        players.erase(client.id());
        ++left;
    };
    options.on_error = [](olv_pirk::Error error) { say("the host reported %s", olv_pirk::to_string(error)); };

    olv_pirk::Session session(std::move(options));
    if (session.error() != olv_pirk::Error::none) {
        std::fprintf(stderr, "cannot start: %s\n", olv_pirk::to_string(session.error()));
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!interrupted && (until_left == 0 || left < until_left) &&
           (seconds == 0 || std::chrono::steady_clock::now() < end)) {
        session.dispatch();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));  // update and draw
    }
    session.release();
    say("released the library%s", "");
    return until_left == 0 || left >= until_left ? 0 : 1;
}
