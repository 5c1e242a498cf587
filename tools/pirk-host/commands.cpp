#include "commands.h"

#include "pattern.h"

#include <cctype>
#include <cstddef>
#include <istream>

namespace pirk_host {

namespace {

struct Word {
    std::string text;
    bool quoted = false;
    // For each byte of `text`, where it stands in the line, so that a fault
    // can be shown at its place even when escapes came before it.
    std::vector<std::size_t> source;
};

// Strict UTF-8: the words become JSON strings, which must be valid UTF-8, so a
// bad byte is refused here rather than when the message is built. Returns the
// offset of the first byte of the first bad sequence, or npos.
std::size_t invalid_utf8_at(const std::string &text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        unsigned long code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return i;
        }
        if (i + extra >= text.size())
            return i;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return i;
            code = (code << 6) | (next & 0x3F);
        }
        static const unsigned long smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return i;
        i += extra + 1;
    }
    return std::string::npos;
}

// Splits a line into words. Returns false with `error` set for an
// unterminated quote or an unknown escape.
bool split(const std::string &line, std::vector<Word> &words, std::string &error)
{
    std::size_t i = 0;
    while (i < line.size()) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (std::isspace(c)) {
            ++i;
            continue;
        }
        if (c == '#')
            break;
        Word word;
        if (c == '"') {
            word.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char d = line[i++];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d != '\\') {
                    word.text += d;
                    word.source.push_back(i - 1);
                    continue;
                }
                if (i >= line.size())
                    break;
                char e = line[i++];
                word.source.push_back(i - 2);
                switch (e) {
                case '"': word.text += '"'; break;
                case '\\': word.text += '\\'; break;
                case 'n': word.text += '\n'; break;
                case 't': word.text += '\t'; break;
                case 'x': {
                    // Two hex digits of a character below 0x80: how the
                    // recorder writes the control characters a text holds.
                    auto digit = [](char h) {
                        return h >= '0' && h <= '9'   ? h - '0'
                               : h >= 'a' && h <= 'f' ? h - 'a' + 10
                               : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                      : -1;
                    };
                    int high = i < line.size() ? digit(line[i]) : -1;
                    int low = i + 1 < line.size() ? digit(line[i + 1]) : -1;
                    if (high < 0 || low < 0 || high > 7) {
                        error = "\\x in a quoted word needs two hex digits from 00 to 7F";
                        return false;
                    }
                    word.text += static_cast<char>(high * 16 + low);
                    i += 2;
                    break;
                }
                default:
                    error = std::string("unknown escape \\") + e + " in a quoted word";
                    return false;
                }
            }
            if (!closed) {
                error = "unterminated quote";
                return false;
            }
            if (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) &&
                line[i] != '#') {
                error = "a closing quote must end its word";
                return false;
            }
        } else {
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])) &&
                   line[i] != '"') {
                word.source.push_back(i);
                word.text += line[i++];
            }
            if (i < line.size() && line[i] == '"') {
                error = "a quote may only start a word";
                return false;
            }
        }
        std::size_t bad = invalid_utf8_at(word.text);
        if (bad != std::string::npos) {
            error = "invalid UTF-8 at byte " + std::to_string(word.source[bad] + 1) +
                    " of the line";
            return false;
        }
        words.push_back(std::move(word));
    }
    return true;
}

std::string upper(const std::string &text)
{
    std::string result = text;
    for (char &c : result)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return result;
}

std::string lower(const std::string &text)
{
    std::string result = text;
    for (char &c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string join(const std::vector<const char *> &names)
{
    std::string result;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            result += i + 1 == names.size() ? " or " : ", ";
        result += names[i];
    }
    return result;
}

const std::vector<const char *> client_types = {"MOBILE", "TV", "WEB", "UNKNOWN_CLIENT_TYPE"};
const std::vector<const char *> visibilities = {"VISIBLE", "OUT_OF_FOCUS", "NOT_VISIBLE"};
const std::vector<const char *> controller_types = {"KEYBOARD", "MOUSE", "GAMEPAD",
                                                    "UNKNOWN_CONTROLLER_TYPE"};
const std::vector<const char *> ack_codes = {"UNKNOWN_CLIENT_ID", "NOT_CONNECTED", "SEND_ERROR",
                                             "TIMEOUT", "NO_ERROR"};
const std::vector<const char *> failed_codes = {"REQUEST_INVALID", "NO_ERROR"};

// Reads the words of one command, each check naming what it expected.
class Reader {
public:
    Reader(const std::vector<Word> &words, std::string &error) : words(words), error(error) {}

    bool done() const { return position >= words.size(); }

    bool word(const char *what, std::string &out)
    {
        if (done()) {
            error = std::string("missing ") + what;
            return false;
        }
        out = words[position++].text;
        return true;
    }

    // A word that must be one of `names`, compared without regard to case
    // and returned as spelled in `names`.
    bool name(const char *what, const std::vector<const char *> &names, std::string &out)
    {
        std::string text;
        if (!word(what, text))
            return false;
        for (const char *candidate : names) {
            if (upper(text) == candidate) {
                out = candidate;
                return true;
            }
        }
        error = std::string("unknown ") + what + " '" + text + "' (expected " + join(names) + ")";
        return false;
    }

    bool flag(const char *what, bool &out)
    {
        std::string text;
        if (!word(what, text))
            return false;
        std::string l = lower(text);
        if (l == "on") {
            out = true;
            return true;
        }
        if (l == "off") {
            out = false;
            return true;
        }
        error = std::string("expected on or off for ") + what + ", not '" + text + "'";
        return false;
    }

    bool number(const char *what, std::uint64_t limit, std::uint64_t &out)
    {
        std::string text;
        if (!word(what, text))
            return false;
        return to_number(what, text, limit, out);
    }

    // An optional last number, `fallback` when absent.
    bool optional_number(const char *what, std::uint64_t limit, std::uint64_t fallback,
                         std::uint64_t &out)
    {
        if (done()) {
            out = fallback;
            return true;
        }
        return number(what, limit, out);
    }

    bool index(std::uint32_t &out)
    {
        std::uint64_t value;
        if (!number("controller index", 0xFFFFFFFFull, value))
            return false;
        out = static_cast<std::uint32_t>(value);
        return true;
    }

    bool end()
    {
        if (done())
            return true;
        error = "unexpected '" + words[position].text + "' after the command";
        return false;
    }

private:
    bool to_number(const char *what, const std::string &text, std::uint64_t limit,
                   std::uint64_t &out)
    {
        if (text.empty() || text.size() > 19) {
            error = std::string("expected a number for ") + what + ", not '" + text + "'";
            return false;
        }
        std::uint64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') {
                error = std::string("expected a number for ") + what + ", not '" + text + "'";
                return false;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (value > limit) {
            error = std::string(what) + " " + text + " is above the limit of " +
                    std::to_string(limit);
            return false;
        }
        out = value;
        return true;
    }

    const std::vector<Word> &words;
    std::string &error;
    std::size_t position = 0;
};

bool parse_words(const std::vector<Word> &words, Command &command, std::string &error)
{
    Reader in(words, error);
    std::string verb;
    in.word("command", verb);
    verb = lower(verb);

    if (verb == "help") {
        command.kind = CommandKind::help;
        return in.end();
    }
    if (verb == "list") {
        command.kind = CommandKind::list;
        return in.end();
    }
    if (verb == "add") {
        command.kind = CommandKind::add_client;
        if (!in.name("client type", client_types, command.type) ||
            !in.word("client name", command.name))
            return false;
        if (!in.done() && !in.word("client id", command.client))
            return false;
        return in.end();
    }
    if (verb == "remove") {
        command.kind = CommandKind::remove_client;
        return in.word("client id", command.client) && in.end();
    }
    if (verb == "set") {
        std::string property;
        if (!in.word("client id", command.client) || !in.word("property", property))
            return false;
        property = lower(property);
        if (property == "connected") {
            command.kind = CommandKind::set_connected;
            return in.flag("connected", command.value) && in.end();
        }
        if (property == "interactive") {
            command.kind = CommandKind::set_interactive;
            return in.flag("interactive", command.value) && in.end();
        }
        if (property == "visibility") {
            command.kind = CommandKind::set_visibility;
            return in.name("visibility", visibilities, command.visibility) && in.end();
        }
        error = "unknown property '" + property + "' (expected connected, interactive or visibility)";
        return false;
    }
    if (verb == "controller") {
        std::string action;
        if (!in.word("controller action (add, remove or rename)", action))
            return false;
        action = lower(action);
        if (action == "add") {
            command.kind = CommandKind::add_controller;
            return in.word("client id", command.client) &&
                   in.name("controller type", controller_types, command.type) &&
                   in.word("controller name", command.name) && in.index(command.index) &&
                   in.end();
        }
        if (action == "remove") {
            command.kind = CommandKind::remove_controller;
            return in.word("client id", command.client) && in.index(command.index) && in.end();
        }
        if (action == "rename") {
            command.kind = CommandKind::rename_controller;
            return in.word("client id", command.client) && in.index(command.index) &&
                   in.word("controller name", command.name) && in.end();
        }
        error = "unknown controller action '" + action + "' (expected add, remove or rename)";
        return false;
    }
    if (verb == "send") {
        command.kind = CommandKind::send_message;
        std::string kind;
        if (!in.word("client id", command.client) || !in.word("message kind", kind))
            return false;
        command.type = lower(kind);
        if (command.type != "string" && command.type != "bytes") {
            error = "unknown message kind '" + kind + "' (expected string or bytes)";
            return false;
        }
        return in.word("message text", command.text) && in.end();
    }
    if (verb == "ack") {
        command.kind = CommandKind::send_ack;
        std::string first;
        if (in.done()) {
            error = "missing delivered or an error code (" + join(ack_codes) + ")";
            return false;
        }
        std::vector<const char *> choices = ack_codes;
        choices.insert(choices.begin(), "DELIVERED");
        if (!in.name("messageAck answer", choices, first))
            return false;
        command.value = first == std::string("DELIVERED");
        if (!command.value)
            command.error_code = first;
        return in.end();
    }
    if (verb == "failed") {
        command.kind = CommandKind::send_failed;
        return in.name("error code", failed_codes, command.error_code) && in.end();
    }
    if (verb == "reply") {
        command.kind = CommandKind::reply;
        std::vector<const char *> choices = ack_codes;
        choices.insert(choices.begin(), {"AUTO", "DELIVERED", "NONE"});
        std::string answer;
        if (!in.name("reply", choices, answer))
            return false;
        if (answer == "AUTO") {
            command.reply = ReplyMode::automatic;
        } else if (answer == "DELIVERED") {
            command.reply = ReplyMode::delivered;
        } else if (answer == "NONE") {
            command.reply = ReplyMode::none;
        } else {
            command.reply = ReplyMode::error_code;
            command.error_code = answer;
        }
        return in.end();
    }
    if (verb == "drop") {
        command.kind = CommandKind::drop;
        return in.end();
    }
    if (verb == "wait") {
        if (in.done()) {
            error = "missing milliseconds, connect, disconnect, messages or frames after wait";
            return false;
        }
        std::string what = lower(words[1].text);
        if (what == "connect" || what == "disconnect") {
            std::string skip;
            in.word("", skip);
            command.kind =
                what == "connect" ? CommandKind::wait_connect : CommandKind::wait_disconnect;
            return in.optional_number("timeout", max_wait_ms, default_wait_timeout_ms,
                                      command.timeout_ms) &&
                   in.end();
        }
        if (what == "messages" || what == "frames") {
            std::string skip;
            in.word("", skip);
            const bool messages = what == "messages";
            command.kind = messages ? CommandKind::wait_messages : CommandKind::wait_frames;
            if (!in.number(messages ? "message count" : "frame count", 1000000, command.count))
                return false;
            if (command.count == 0) {
                error = messages ? "the message count must be at least 1"
                                 : "the frame count must be at least 1";
                return false;
            }
            return in.optional_number("timeout", max_wait_ms, default_wait_timeout_ms,
                                      command.timeout_ms) &&
                   in.end();
        }
        command.kind = CommandKind::wait_time;
        return in.number("milliseconds", max_wait_ms, command.count) && in.end();
    }
    if (verb == "expect") {
        std::string what;
        if (!in.word("what to expect (connect, variable, layout, message or nothing)", what))
            return false;
        what = lower(what);
        if (what == "nothing") {
            command.kind = CommandKind::expect_nothing;
            if (!in.number("milliseconds", max_wait_ms, command.count))
                return false;
            if (command.count == 0) {
                error = "expect nothing needs at least 1 ms";
                return false;
            }
            return in.end();
        }
        auto addressee = [&] {
            if (!in.word("client id or all", command.client))
                return false;
            command.to_all = command.client == "all";
            if (command.to_all)
                command.client.clear();
            return true;
        };
        if (what == "connect") {
            command.kind = CommandKind::expect_connect;
        } else if (what == "variable") {
            command.kind = CommandKind::expect_variable;
            if (!addressee() || !in.word("variable name", command.name))
                return false;
            if (command.name == "controllerLayout") {
                error = "the layout is checked with expect layout";
                return false;
            }
        } else if (what == "layout") {
            command.kind = CommandKind::expect_layout;
            if (!addressee())
                return false;
        } else if (what == "message") {
            command.kind = CommandKind::expect_message;
            std::string kind;
            if (!addressee() || !in.word("message kind", kind))
                return false;
            command.type = lower(kind);
            if (command.type != "string" && command.type != "bytes") {
                error = "unknown message kind '" + kind + "' (expected string or bytes)";
                return false;
            }
        } else {
            error = "unknown kind '" + what +
                    "' to expect (expected connect, variable, layout, message or nothing)";
            return false;
        }
        if (!in.word("pattern", command.pattern))
            return false;
        error = pattern_error(command.pattern);
        if (!error.empty())
            return false;
        command.timeout_ms = default_wait_timeout_ms;
        if (!in.done()) {
            std::string option;
            in.word("", option);
            if (lower(option) != "within") {
                error = "unexpected '" + option + "' after the pattern (only within <ms> may follow)";
                return false;
            }
            if (!in.number("within", max_wait_ms, command.timeout_ms))
                return false;
        }
        return in.end();
    }
    if (verb == "quit" || verb == "exit") {
        command.kind = CommandKind::quit;
        return in.end();
    }
    error = "unknown command '" + words[0].text + "' (try help)";
    return false;
}

std::string line_too_long_text()
{
    return "the line is longer than " + std::to_string(max_line_length) + " bytes";
}

// One line of `in` without its '\n', read no further than max_line_length + 1
// bytes. False at the end of the input with nothing read.
bool read_line(std::istream &in, std::string &line)
{
    line.clear();
    char c;
    while (in.get(c)) {
        if (c == '\n')
            return true;
        line += c;
        if (line.size() > max_line_length)
            return true;
    }
    return !line.empty();
}

}  // namespace

ParseResult parse_command(const std::string &line)
{
    ParseResult result;
    if (line.size() > max_line_length) {
        result.error = line_too_long_text();
        return result;
    }
    std::vector<Word> words;
    if (!split(line, words, result.error))
        return result;
    if (words.empty())
        return result;
    Command command;
    if (parse_words(words, command, result.error))
        result.command = std::move(command);
    return result;
}

bool parse_scenario(std::istream &in, std::vector<ScenarioLine> &lines, ScenarioFault &fault)
{
    lines.clear();
    std::vector<ScenarioLine> parsed;
    std::string text;
    int number = 0;
    while (read_line(in, text)) {
        ++number;
        if (text.size() > max_line_length) {
            fault = ScenarioFault{number, line_too_long_text()};
            return false;
        }
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        ParseResult result = parse_command(text);
        if (!result.error.empty()) {
            fault = ScenarioFault{number, result.error};
            return false;
        }
        if (result.command)
            parsed.push_back(ScenarioLine{number, text, std::move(*result.command)});
    }
    if (in.bad()) {
        fault = ScenarioFault{0, "the file could not be read to its end"};
        return false;
    }
    lines = std::move(parsed);
    return true;
}

const char *command_summary()
{
    return "  list                                     the simulated clients\n"
           "  add <type> <name> [<id>]                 a client arrives (MOBILE, TV, WEB)\n"
           "  remove <id>                              the client leaves\n"
           "  set <id> connected|interactive on|off    changes the client's state\n"
           "  set <id> visibility <visibility>         VISIBLE, OUT_OF_FOCUS, NOT_VISIBLE\n"
           "  controller add <id> <type> <name> <index>  KEYBOARD, MOUSE, GAMEPAD\n"
           "  controller remove <id> <index>\n"
           "  controller rename <id> <index> <name>\n"
           "  send <id> string|bytes <text>            an application message to the game\n"
           "  ack delivered|<error code>               a messageAck (UNKNOWN_CLIENT_ID,\n"
           "                                           NOT_CONNECTED, SEND_ERROR, TIMEOUT)\n"
           "  failed <error code>                      a failed (REQUEST_INVALID)\n"
           "  reply auto|delivered|none|<error code>   how the game's messages are answered\n"
           "  drop                                     closes the game's connection at once,\n"
           "                                           discarding what is queued either way\n"
           "  wait <milliseconds>\n"
           "  wait connect [<timeout ms>]              until the game's \"connect\" has come\n"
           "  wait disconnect [<timeout ms>]           until the game's connection has ended\n"
           "  wait messages <n> [<timeout ms>]         until the game sent <n> more \"message\"\n"
           "                                           frames (its application messages)\n"
           "  wait frames <n> [<timeout ms>]           until the game sent <n> more frames of\n"
           "                                           any type\n"
           "  expect connect <web root>                the next frame of its kind must match;\n"
           "  expect variable <id>|all <name> <value>  each looks at the frames of its kind\n"
           "  expect layout <id>|all <layout>          since the previous expect of that kind\n"
           "  expect message <id>|all string|bytes <text>  and skips those that do not match\n"
           "    ... within <ms>                        waits that long (default 10000 ms)\n"
           "  expect nothing <ms>                      the game sends no frame for <ms>\n"
           "  quit\n"
           "Patterns match the whole text: * any run of characters, ? one character,\n"
           "\\*, \\? and \\\\ those characters. In a scenario, a message of the game that\n"
           "\"reply auto\" refuses fails the run.\n"
           "Words with blanks go in double quotes (\\\" \\\\ \\n \\t \\xHH escape); # starts\n"
           "a comment.\n";
}

namespace {

std::string word_of(const std::string &text, bool may_be_bare)
{
    bool bare = may_be_bare && !text.empty() && text[0] != '#';
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '#')
            bare = false;
    }
    if (bare)
        return text;
    static const char hex[] = "0123456789abcdef";
    std::string word = "\"";
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': word += "\\\""; break;
        case '\\': word += "\\\\"; break;
        case '\n': word += "\\n"; break;
        case '\t': word += "\\t"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                word += "\\x";
                word += hex[u >> 4];
                word += hex[u & 15];
            } else {
                word += c;
            }
        }
    }
    return word + "\"";
}

}  // namespace

std::string scenario_word(const std::string &text)
{
    return word_of(text, true);
}

// Patterns are always quoted, so that a star stands out as the pattern's.
std::string pattern_word(const std::string &pattern)
{
    return word_of(pattern, false);
}

namespace {

std::string on_off(bool value)
{
    return value ? "on" : "off";
}

std::string addressee(const Command &command)
{
    return command.to_all ? std::string("all") : scenario_word(command.client);
}

std::string within(const Command &command)
{
    return command.timeout_ms == default_wait_timeout_ms
               ? std::string()
               : " within " + std::to_string(command.timeout_ms);
}

std::string timeout(const Command &command)
{
    return command.timeout_ms == default_wait_timeout_ms
               ? std::string()
               : " " + std::to_string(command.timeout_ms);
}

}  // namespace

std::string command_line(const Command &command)
{
    const std::string id = scenario_word(command.client);
    switch (command.kind) {
    case CommandKind::help: return "help";
    case CommandKind::list: return "list";
    case CommandKind::add_client:
        return "add " + command.type + " " + scenario_word(command.name) +
               (command.client.empty() ? std::string() : " " + id);
    case CommandKind::remove_client: return "remove " + id;
    case CommandKind::set_connected: return "set " + id + " connected " + on_off(command.value);
    case CommandKind::set_interactive: return "set " + id + " interactive " + on_off(command.value);
    case CommandKind::set_visibility: return "set " + id + " visibility " + command.visibility;
    case CommandKind::add_controller:
        return "controller add " + id + " " + command.type + " " + scenario_word(command.name) +
               " " + std::to_string(command.index);
    case CommandKind::remove_controller:
        return "controller remove " + id + " " + std::to_string(command.index);
    case CommandKind::rename_controller:
        return "controller rename " + id + " " + std::to_string(command.index) + " " +
               scenario_word(command.name);
    case CommandKind::send_message:
        return "send " + id + " " + command.type + " " + scenario_word(command.text);
    case CommandKind::send_ack:
        return command.value ? std::string("ack delivered") : "ack " + command.error_code;
    case CommandKind::send_failed: return "failed " + command.error_code;
    case CommandKind::reply:
        switch (command.reply) {
        case ReplyMode::automatic: return "reply auto";
        case ReplyMode::delivered: return "reply delivered";
        case ReplyMode::none: return "reply none";
        default: return "reply " + command.error_code;
        }
    case CommandKind::drop: return "drop";
    case CommandKind::wait_time: return "wait " + std::to_string(command.count);
    case CommandKind::wait_connect: return "wait connect" + timeout(command);
    case CommandKind::wait_disconnect: return "wait disconnect" + timeout(command);
    case CommandKind::wait_messages:
        return "wait messages " + std::to_string(command.count) + timeout(command);
    case CommandKind::wait_frames:
        return "wait frames " + std::to_string(command.count) + timeout(command);
    case CommandKind::expect_connect:
        return "expect connect " + pattern_word(command.pattern) + within(command);
    case CommandKind::expect_variable:
        return "expect variable " + addressee(command) + " " + scenario_word(command.name) + " " +
               pattern_word(command.pattern) + within(command);
    case CommandKind::expect_layout:
        return "expect layout " + addressee(command) + " " + pattern_word(command.pattern) +
               within(command);
    case CommandKind::expect_message:
        return "expect message " + addressee(command) + " " + command.type + " " +
               pattern_word(command.pattern) + within(command);
    case CommandKind::expect_nothing: return "expect nothing " + std::to_string(command.count);
    case CommandKind::quit: return "quit";
    }
    return "help";
}

}  // namespace pirk_host
