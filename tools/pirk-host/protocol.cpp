/*
 * Builds the JSON envelopes the host sends and turns each raw frame from the game into a
 * GameMessage. An incoming frame passes three gates in order: bracket depth, parsing, then an
 * envelope whose type is text. The first gate that fails returns a result with only its
 * description filled in. Past them, type and data are set even for an unknown type, and the small
 * formatting helpers word the description. Nothing is kept between calls.
 */
#include "protocol.h"

#include "socket_win.h"

namespace pirk_host {

namespace {

using nlohmann::json;

// A member of `data` shown as the game sent it: strings as quoted text, other
// values as compact JSON, a missing member as "(missing)".
std::string member(const json &data, const char *key)
{
    if (!data.is_object())
        return "(missing)";
    auto found = data.find(key);
    if (found == data.end())
        return "(missing)";
    if (found->is_string())
        return quoted(found->get_ref<const std::string &>());
    return found->dump(-1, ' ', false, json::error_handler_t::replace);
}

// A member that is normally one word, such as the payload kind: shown bare
// when it is a string.
std::string bare_member(const json &data, const char *key)
{
    if (data.is_object() && data.contains(key) && data[key].is_string())
        return data[key].get<std::string>();
    // A number 5 comes out as 5 and an absent member as "(missing)".
    return member(data, key);
}

// The client a variable or message names, or "all" when it names none.
std::string addressee(const json &data)
{
    if (!data.is_object() || !data.contains("clientId"))
        return "all";
    // Indexing a const json object by an absent key is undefined, so the contains test above has
    // to come first.
    const json &id = data["clientId"];
    return id.is_string() ? id.get<std::string>() : "(bad clientId " + member(data, "clientId") + ")";
}

}  // namespace

json message_from_client(const std::string &client_id, const std::string &kind,
                         const std::string &text)
{
    return {{"type", "message"}, {"data", {{"clientId", client_id}, {"type", kind}, {"data", text}}}};
}

json message_ack(bool delivered, const std::string &error_code)
{
    // A list made up only of pairs that start with a string becomes an object, so the double
    // braces give {"delivered":true} and not an array.
    json data = {{"delivered", delivered}};
    if (!delivered)
        data["errorCode"] = error_code;
    return {{"type", "messageAck"}, {"data", data}};
}

json failed(const std::string &error_code)
{
    return {{"type", "failed"}, {"data", {{"errorCode", error_code}}}};
}

std::string serialise(const json &message)
{
    // The command parser admits only valid UTF-8, so nothing is replaced in
    // what the host builds; the handler only keeps a bad byte from throwing.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool fits_in_frame(const json &message)
{
    // This measures bytes after escaping, so a text shorter than the limit can still fail: each
    // quote or backslash in it adds a byte. A size equal to the limit fits.
    return serialise(message).size() <= static_cast<std::size_t>(pirk::max_frame_payload);
}

std::string plural(std::size_t count, const char *word)
{
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string quoted(const std::string &text)
{
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

bool json_depth_within(const char *data, std::size_t size)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character cannot end the string
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The bracket is counted before the comparison, so 256 open levels pass and the 257th
            // is refused.
            if (++depth > max_json_depth)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth is unsigned, so the test for zero keeps a stray closing bracket from
            // wrapping it round to a huge value.
            --depth;
        }
    }
    return true;
}

bool json_depth_within(const std::string &text)
{
    return json_depth_within(text.data(), text.size());
}

std::string json_too_deep_text()
{
    return "JSON nested deeper than " + std::to_string(max_json_depth) + " levels";
}

GameMessage read_game_message(const char *data, std::size_t size)
{
    GameMessage result;
    if (!json_depth_within(data, size)) {
        // The excerpt stops at 200 bytes, which may split a UTF-8 character; quoted() replaces the
        // torn end instead of throwing.
        result.description = "a frame of " + json_too_deep_text() + " (" + std::to_string(size) +
                             " bytes), not read: " + quoted(std::string(data, size > 200 ? 200 : size));
        return result;
    }
    // The final false turns exceptions off: bad input yields a discarded value, tested next.
    json message = json::parse(data, data + size, nullptr, false);
    if (message.is_discarded()) {
        result.description = "a frame that is not JSON (" + std::to_string(size) + " bytes): " +
                             quoted(std::string(data, size > 200 ? 200 : size));
        return result;
    }
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
        result.description = "a message without a type: " + serialise(message);
        return result;
    }
    const std::string type = message["type"].get<std::string>();
    // Absent data becomes null, which the helpers accept: {"type":"connect"} reads "connect, web
    // root (missing)".
    const json body = message.contains("data") ? message["data"] : json();
    result.type = type;
    result.data = body;
    if (body.is_object() && body.contains("clientId") && body["clientId"].is_string()) {
        result.names_client = true;
        result.client_id = body["clientId"].get<std::string>();
    }
    if (type == "connect") {
        result.description = "connect, web root " + member(body, "webRoot");
    } else if (type == "variable") {
        // This copy serves only the comparison; a name that is not text leaves it empty and is
        // still printed by member().
        std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
                               ? body["name"].get<std::string>()
                               : std::string();
        if (name == "controllerLayout")
            result.description =
                "layout for " + addressee(body) + ": " + member(body, "value");
        else
            result.description = "variable " + member(body, "name") + " for " + addressee(body) +
                                 " = " + member(body, "value");
    } else if (type == "message") {
        // The type alone decides this, even when data is missing or malformed. With messageId 7,
        // clientId "a", type "move" and data "hi", the description is: message #7 to a (move):
        // "hi".
        result.is_application_message = true;
        result.description = "message #" + member(body, "messageId") + " to " + addressee(body) +
                             " (" + bare_member(body, "type") + "): " + member(body, "data");
    } else {
        result.description = "a message of unknown type " + quoted(type) + ": " + serialise(message);
    }
    return result;
}

}  // namespace pirk_host
