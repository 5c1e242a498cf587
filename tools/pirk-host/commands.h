#ifndef PIRK_HOST_COMMANDS_H
#define PIRK_HOST_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace pirk_host {

// The command language of the console and of scenario files: one command a
// line, words separated by blanks, a word in double quotes may hold blanks
// (\" \\ \n \t and \xHH for a character below 0x80 escape), and # outside
// quotes starts a comment.
enum class CommandKind {
    help,
    list,
    add_client,         // add <type> <name> [<id>]
    remove_client,      // remove <id>
    set_connected,      // set <id> connected on|off
    set_interactive,    // set <id> interactive on|off
    set_visibility,     // set <id> visibility <visibility>
    add_controller,     // controller add <id> <type> <name> <index>
    remove_controller,  // controller remove <id> <index>
    rename_controller,  // controller rename <id> <index> <name>
    send_message,       // send <id> string|bytes <text>
    send_ack,           // ack delivered|<error code>
    send_failed,        // failed <error code>
    reply,              // reply auto|delivered|none|<error code>
    drop,               // drop
    wait_time,          // wait <milliseconds>
    wait_connect,       // wait connect [<timeout ms>]
    wait_disconnect,    // wait disconnect [<timeout ms>]
    wait_messages,      // wait messages <count> [<timeout ms>]: application messages only
    wait_frames,        // wait frames <count> [<timeout ms>]: every frame
    // The checks on what the game sends. Each takes the next frame of its kind
    // that matches, waiting up to `timeout_ms` (within <ms>) for it.
    expect_connect,     // expect connect <web root pattern> [within <ms>]
    expect_variable,    // expect variable <id>|all <name> <pattern> [within <ms>]
    expect_layout,      // expect layout <id>|all <pattern> [within <ms>]
    expect_message,     // expect message <id>|all string|bytes <pattern> [within <ms>]
    expect_nothing,     // expect nothing <milliseconds>
    quit,
};

// How pirk-host answers the game's application messages. `automatic` answers
// as a real host would: delivered to a connected client in the list,
// UNKNOWN_CLIENT_ID for an id that is not in the list (or no id at all) and
// NOT_CONNECTED for a client whose connected state is off. `delivered`
// acknowledges every message as delivered, `error_code` fails every one with
// that code and `none` leaves them unanswered.
enum class ReplyMode { automatic, delivered, error_code, none };

// One parsed command. Only the fields its kind names are meaningful; every
// wire name in it is already checked and spelled as the host sends it.
struct Command {
    CommandKind kind = CommandKind::help;
    std::string client;      // the client id; for add_client empty when pirk-host picks one
    bool to_all = false;     // an expect for frames that name no client ("all")
    std::string type;        // client or controller type, or the message kind ("string", "bytes")
    std::string name;        // friendly name of a client or controller
    std::string text;        // payload of send_message
    std::string error_code;  // send_ack, send_failed and reply with ReplyMode::error_code
    bool value = false;      // set_connected, set_interactive; send_ack: delivered
    std::string visibility;  // set_visibility
    std::string pattern;     // what an expect compares the frame's text with (see pattern.h)
    std::uint32_t index = 0;              // controller index
    std::uint64_t count = 0;              // wait_time, expect_nothing: milliseconds; wait_messages, wait_frames: how many
    std::uint64_t timeout_ms = 0;         // the bound of the waits on the game
    ReplyMode reply = ReplyMode::automatic;
};

// The bound of a wait on the game when the command names none.
constexpr std::uint64_t default_wait_timeout_ms = 10000;
// The longest wait a command may ask for: a typing error must not hang a run.
constexpr std::uint64_t max_wait_ms = 3600000;

struct ParseResult {
    // Empty for a blank or comment-only line.
    std::optional<Command> command;
    // Empty when the line is well formed; otherwise what is wrong with it.
    std::string error;
};

ParseResult parse_command(const std::string &line);

// The longest command line taken, in bytes: room for the longest message a
// frame carries even with every byte escaped. Splitting a line costs several
// times its size, so a longer one is refused before it is split (and a
// scenario's before it is even read whole).
constexpr std::size_t max_line_length = 65536;

// Where a scenario is wrong: its line number and what is wrong there.
struct ScenarioFault {
    int line = 0;  // 0: the text could not be read at all
    std::string message;
};

struct ScenarioLine {
    int line = 0;
    std::string text;  // the line as written, for the run's log
    Command command;
};

// Parses a whole scenario. On the first malformed line (or a read error) it
// returns false with `fault` naming the line and what is wrong, and `lines` is
// left empty.
bool parse_scenario(std::istream &in, std::vector<ScenarioLine> &lines, ScenarioFault &fault);

// One line per command, for "help".
const char *command_summary();

// A word of the language that reads back as `text`: bare when it can be,
// otherwise in double quotes with escapes.
std::string scenario_word(const std::string &text);
// The same always in double quotes, as patterns are written.
std::string pattern_word(const std::string &pattern);
// The line that parses back to `command`, for every command but help and
// list: how the recorder writes what ran.
std::string command_line(const Command &command);

}  // namespace pirk_host

#endif
