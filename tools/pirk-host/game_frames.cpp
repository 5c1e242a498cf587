/*
 * Turns a message from the game into a flat GameFrame and decides whether it satisfies a command
 * that expects one. game_frame sorts the message by kind and extracts the text to check;
 * frame_matches then compares kind, addressee and name or type before it tries the pattern on that
 * text. expectation and shown put the two sides, what was awaited and what came, into words for a
 * reader. Nothing here keeps state, so the functions depend only on their arguments.
 */
#include "game_frames.h"

#include "pattern.h"

namespace pirk_host {

namespace {

using nlohmann::json;

// A missing member gives an empty text, but one that is present and null gives "null", so a
// pattern can tell them apart. Numbers and objects are matched as their compact JSON.
std::string member_text(const json &data, const char *key)
{
    if (!data.is_object())
        return std::string();
    auto found = data.find(key);
    if (found == data.end())
        return std::string();
    if (found->is_string())
        return found->get<std::string>();
    return found->dump(-1, ' ', false, json::error_handler_t::replace);
}

// At most `limit` bytes of `text`, cut before a UTF-8 sequence, never inside.
std::string cut(const std::string &text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    // If a two-byte character occupies bytes 199 and 200 and the limit is 200, byte 200 is a
    // continuation byte, so the cut moves back to 199 and drops the character whole. The dots come
    // on top of the limit.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "...";
}

std::string addressee(const Command &command)
{
    return command.to_all ? "all" : command.client;
}

}  // namespace

GameFrame game_frame(const GameMessage &message)
{
    GameFrame frame;
    frame.description = message.description;
    const json &data = message.data;
    if (message.type == "connect") {
        frame.kind = FrameKind::connect;
        frame.text = member_text(data, "webRoot");
        return frame;
    }
    // Any other type keeps the default kind and carries only its description.
    if (message.type != "variable" && message.type != "message")
        return frame;
    frame.names_client = message.names_client;
    frame.client = message.client_id;
    // A clientId that is there but wasn't accepted as naming a client. Without this flag the frame
    // would look like one meant for all.
    frame.bad_client = !message.names_client && data.is_object() && data.contains("clientId");
    if (message.type == "variable") {
        frame.name = member_text(data, "name");
        frame.kind = frame.name == "controllerLayout" ? FrameKind::layout : FrameKind::variable;
        frame.text = member_text(data, "value");
    } else {
        frame.kind = FrameKind::message;
        frame.message_kind = member_text(data, "type");
        frame.text = member_text(data, "data");
    }
    return frame;
}

// FrameKind::other marks a command that awaits no particular frame, expect_nothing among them;
// frame_matches turns it down at once.
FrameKind expected_kind(const Command &command)
{
    switch (command.kind) {
    case CommandKind::expect_connect: return FrameKind::connect;
    case CommandKind::expect_variable: return FrameKind::variable;
    case CommandKind::expect_layout: return FrameKind::layout;
    case CommandKind::expect_message: return FrameKind::message;
    default: return FrameKind::other;
    }
}

// All conditions must hold, and the pattern is tried last, on the full text rather than the
// shortened one that is printed.
bool frame_matches(const Command &command, const GameFrame &frame)
{
    const FrameKind kind = expected_kind(command);
    if (kind == FrameKind::other || frame.kind != kind)
        return false;
    if (kind != FrameKind::connect) {
        if (frame.bad_client)
            return false;
        // A check for "all" accepts only a frame that names no client; it does not match one sent
        // to a single client. Otherwise the frame must name exactly the command's client.
        if (command.to_all ? frame.names_client : !frame.names_client || frame.client != command.client)
            return false;
    }
    if (kind == FrameKind::variable && frame.name != command.name)
        return false;
    if (kind == FrameKind::message && frame.message_kind != command.type)
        return false;
    return pattern_matches(command.pattern, frame.text);
}

std::string expectation(const Command &command)
{
    // The pattern as the scenario spells it.
    const std::string pattern = pattern_word(cut(command.pattern, 200));
    switch (command.kind) {
    case CommandKind::expect_connect: return "connect with web root " + pattern;
    case CommandKind::expect_variable:
        return "variable " + quoted(command.name) + " for " + addressee(command) + " = " + pattern;
    case CommandKind::expect_layout: return "layout for " + addressee(command) + ": " + pattern;
    case CommandKind::expect_message:
        return "message to " + addressee(command) + " (" + command.type + "): " + pattern;
    case CommandKind::expect_nothing:
        return "nothing from the game for " + std::to_string(command.count) + " ms";
    default: return "a check";
    }
}

// The description is shortened before the answer is added, so a long message can't push the answer
// out of the line.
std::string shown(const GameFrame &frame)
{
    std::string text = cut(frame.description, 200);
    if (frame.kind == FrameKind::message && !frame.answer.empty())
        text += " [answered: " + frame.answer + "]";
    return text;
}

}  // namespace pirk_host
