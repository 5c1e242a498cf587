#include "envelope_writer.h"

#include <cstring>

namespace pirk {

namespace {

// How each byte of a string goes out: 0 as it is, 'u' as \u00xx, 1 as the
// start of a UTF-8 sequence to check, any other value as a backslash and that
// letter.
struct EscapeTable {
    unsigned char action[256];

    constexpr EscapeTable() : action()
    {
        for (int c = 0; c < 0x20; ++c)
            action[c] = 'u';
        action[0x08] = 'b';
        action[0x09] = 't';
        action[0x0A] = 'n';
        action[0x0C] = 'f';
        action[0x0D] = 'r';
        action[static_cast<unsigned char>('"')] = '"';
        action[static_cast<unsigned char>('\\')] = '\\';
        for (int c = 0x80; c < 0x100; ++c)
            action[c] = 1;
    }
};

constexpr EscapeTable escapes;

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at `p`, whose first byte is
// 0x80 or above, or 0 when it is not one. The string ends with a NUL, which is
// no continuation byte, so nothing is read past it.
std::size_t sequence_length(const unsigned char *p)
{
    const unsigned char lead = p[0];
    if (lead >= 0xC2 && lead <= 0xDF)
        return continuation(p[1]) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // E0 needs A0..BF (no overlong form), ED needs 80..9F (no surrogate).
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (p[1] < low || p[1] > high)
            return 0;
        return continuation(p[2]) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // F0 needs 90..BF (no overlong form), F4 needs 80..8F (nothing above
        // U+10FFFF).
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        if (p[1] < low || p[1] > high)
            return 0;
        return continuation(p[2]) && continuation(p[3]) ? 4 : 0;
    }
    // A continuation byte without a lead, C0 and C1 (overlong forms of ASCII),
    // and F5..FF.
    return 0;
}

}  // namespace

void EnvelopeWriter::put(const char *bytes, std::size_t size)
{
    // Once the text has run past the buffer nothing more is written, but
    // the length goes on counting.
    if (length <= capacity && size <= capacity - length)
        std::memcpy(buffer + length, bytes, size);
    length += size;
}

void EnvelopeWriter::literal(const char *text, std::size_t size)
{
    put(text, size);
}

void EnvelopeWriter::string(const char *text)
{
    put("\"", 1);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    for (;;) {
        // The longest run of bytes that go out as they are, in one copy.
        const unsigned char *run = p;
        while (*p != 0 && escapes.action[*p] == 0)
            ++p;
        if (p != run)
            put(reinterpret_cast<const char *>(run), static_cast<std::size_t>(p - run));
        const unsigned char c = *p;
        if (c == 0)
            break;
        const unsigned char action = escapes.action[c];
        if (action == 1) {
            const std::size_t n = sequence_length(p);
            if (n == 0) {
                invalid = true;
                return;
            }
            put(reinterpret_cast<const char *>(p), n);
            p += n;
        } else if (action == 'u') {
            static const char hex[] = "0123456789abcdef";
            const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
            put(escape, sizeof escape);
            ++p;
        } else {
            const char escape[2] = {'\\', static_cast<char>(action)};
            put(escape, sizeof escape);
            ++p;
        }
    }
    put("\"", 1);
}

void EnvelopeWriter::number(std::uint64_t value)
{
    char digits[20];
    std::size_t n = 0;
    do {
        digits[sizeof digits - 1 - n] = static_cast<char>('0' + value % 10);
        value /= 10;
        ++n;
    } while (value != 0);
    put(digits + sizeof digits - n, n);
}

void EnvelopeWriter::start()
{
    length = 0;
    invalid = false;
}

EnvelopeWriter::Status EnvelopeWriter::finish()
{
    if (invalid)
        return invalid_text;
    return length > capacity ? too_long : written;
}

#define PIRK_LITERAL(text) literal(text, sizeof(text) - 1)

// Each envelope lists its members in the order the JSON library's sorted
// objects give: "data" before "type", and inside "data" the keys in ascending
// byte order. A string that is not valid UTF-8 ends the writing at once: the
// whole request is refused.

EnvelopeWriter::Status EnvelopeWriter::connect(const char *web_root)
{
    start();
    PIRK_LITERAL("{\"data\":{\"webRoot\":");
    string(web_root);
    if (!invalid)
        PIRK_LITERAL("},\"type\":\"connect\"}");
    return finish();
}

// Starts an envelope and its "data" object, with "clientId" first when a
// client is named ("clientId" sorts before every other member of "data").
// False when the id is not valid UTF-8.
bool EnvelopeWriter::open_data(const char *client_id)
{
    start();
    PIRK_LITERAL("{\"data\":{");
    if (!client_id)
        return true;
    PIRK_LITERAL("\"clientId\":");
    string(client_id);
    if (invalid)
        return false;
    PIRK_LITERAL(",");
    return true;
}

EnvelopeWriter::Status EnvelopeWriter::variable(const char *name, const char *value, const char *client_id)
{
    if (!open_data(client_id))
        return finish();
    PIRK_LITERAL("\"name\":");
    string(name);
    if (invalid)
        return finish();
    PIRK_LITERAL(",\"value\":");
    string(value);
    if (!invalid)
        PIRK_LITERAL("},\"type\":\"variable\"}");
    return finish();
}

EnvelopeWriter::Status EnvelopeWriter::message(const char *kind, const char *data, std::uint64_t id,
                                               const char *client_id)
{
    if (!open_data(client_id))
        return finish();
    PIRK_LITERAL("\"data\":");
    string(data);
    if (invalid)
        return finish();
    PIRK_LITERAL(",\"messageId\":");
    number(id);
    PIRK_LITERAL(",\"type\":");
    string(kind);
    if (!invalid)
        PIRK_LITERAL("},\"type\":\"message\"}");
    return finish();
}

#undef PIRK_LITERAL

Error send_result(int sent)
{
    // -2 is the link's "not ready": no connection, or one whose "connect" has
    // not gone out yet.
    constexpr int link_not_ready = -2;
    if (sent > 0)
        return ERROR_NONE;
    return sent == link_not_ready ? ERROR_NOT_CONNECTED : ERROR_SEND_FAILED;
}

}  // namespace pirk
