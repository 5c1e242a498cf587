#ifndef PIRK_HOST_GAME_FRAMES_H
#define PIRK_HOST_GAME_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "commands.h"
#include "protocol.h"

namespace pirk_host {

// The kinds of frame the expect commands tell apart. A layout is the
// variable named "controllerLayout"; everything the host cannot read as one
// of the four (not JSON, no type, an unknown type) is `other`.
enum class FrameKind { connect, variable, layout, message, other };
constexpr std::size_t checked_kinds = 4;  // connect, variable, layout and message

// One frame from the game as the checks and the recorder see it.
struct GameFrame {
    FrameKind kind = FrameKind::other;
    // The client it names: `names_client` for a text "clientId", which is
    // `client`; `bad_client` for a "clientId" that is not a text. Neither:
    // the frame is for all clients.
    bool names_client = false;
    bool bad_client = false;
    std::string client;
    std::string name;          // a variable's name
    std::string message_kind;  // a message's payload kind, normally "string" or "bytes"
    // The web root, the variable's value, the layout or the message's
    // payload: a text member as it is, any other value as compact JSON, a
    // missing one empty.
    std::string text;
    std::string description;  // the line the host printed for it
    // For a message: how the host answered it ("delivered", "not delivered,
    // TIMEOUT", "no answer"), empty until it did.
    std::string answer;
    // Its place among the frames the host took from the game, from 1.
    std::uint64_t number = 0;
};

GameFrame game_frame(const GameMessage &message);

// Which kind an expect command looks at; `other` for any other command.
FrameKind expected_kind(const Command &command);
// Whether `frame` is what the expect command `command` asks for.
bool frame_matches(const Command &command, const GameFrame &frame);
// What an expect command asks for, as its failure shows it:
// `message to phone-1 (string) "You said: *"`.
std::string expectation(const Command &command);
// A frame as a failure lists it, cut to a readable length.
std::string shown(const GameFrame &frame);

// What the host reports of a session to whoever records it. The calls come
// on any of the host's threads, one at a time and in the order of the events,
// with the host's lock held: an observer takes no lock but its own and never
// calls the host.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    // A command that ran and changed what the game sees: clients, messages to
    // it, the answer mode, a dropped connection. An add_client names the id
    // the client got.
    virtual void command_ran(const Command &command) = 0;
    virtual void frame_arrived(const GameFrame &frame) = 0;
    // The game closed its connection, or it broke.
    virtual void game_left() = 0;
};

}  // namespace pirk_host

#endif
