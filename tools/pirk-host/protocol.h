#ifndef PIRK_HOST_PROTOCOL_H
#define PIRK_HOST_PROTOCOL_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace pirk_host {

// The messages the host sends, each an envelope {"type", "data"}.
nlohmann::json message_from_client(const std::string &client_id, const std::string &kind,
                                   const std::string &text);
// delivered true, or false with one of the messageAck error-code names.
nlohmann::json message_ack(bool delivered, const std::string &error_code);
nlohmann::json failed(const std::string &error_code);

// The compact text that goes into a frame.
std::string serialise(const nlohmann::json &message);
bool fits_in_frame(const nlohmann::json &message);

// "1 client", "3 clients".
std::string plural(std::size_t count, const char *word);

// A text as a JSON string literal: quoted, with control characters, quotes
// and backslashes escaped and any invalid UTF-8 replaced, so that whatever the
// game sends prints as one readable line.
std::string quoted(const std::string &text);

// How deep arrays and objects may nest in JSON from the game or the page. The
// JSON library parses recursively, so deeper text is refused before it is
// parsed.
constexpr std::size_t max_json_depth = 256;
// Whether `text` nests no deeper than max_json_depth, found by counting the
// brackets outside strings, without recursion. Text that is not JSON may
// pass; the parser refuses it.
bool json_depth_within(const char *data, std::size_t size);
bool json_depth_within(const std::string &text);
// "JSON nested deeper than 256 levels".
std::string json_too_deep_text();

// What the game sent, parsed without throwing.
struct GameMessage {
    // The line to print: "connect", variables and layouts with the client
    // they name or "all", application messages with id, kind and text, and
    // frames that are not JSON or of an unknown type.
    std::string description;
    // An application message, which the host answers with a messageAck.
    bool is_application_message = false;
    // The envelope's type ("connect", "variable", "message"...), empty when
    // the frame is not JSON or has no type of text.
    std::string type;
    // The message's "data" member, or null.
    nlohmann::json data;
    // Whether "data" names a client by a text "clientId", and which.
    bool names_client = false;
    std::string client_id;
};

GameMessage read_game_message(const char *data, std::size_t size);

}  // namespace pirk_host

#endif
