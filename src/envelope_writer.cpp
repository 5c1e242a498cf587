#include "envelope_writer.h"

#include <cstring>

#if defined(__SSE2__) && !defined(OLV_PIRK_NO_SSE2)
#define OLV_PIRK_ESCAPE_BLOCKS 1
#include <emmintrin.h>
#endif

namespace pirk {

namespace {

// How each byte of a string goes out: 0 as it is, 'u' as \u00xx, 1 as the
// start of a UTF-8 sequence to check, any other value as a backslash and that
// letter.
//
// `extra` sorts the bytes for the fast path: 0 for a byte that goes out as it
// is, 1 for '"' and '\\' (a backslash, then the byte itself), 2 for
// everything else, which takes the slow path.
struct EscapeTable {
    unsigned char action[256];
    unsigned char extra[256];

    constexpr EscapeTable() : action(), extra()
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
        for (int c = 0; c < 0x100; ++c)
            extra[c] = action[c] == 0 ? 0 : 2;
        extra[static_cast<unsigned char>('"')] = 1;
        extra[static_cast<unsigned char>('\\')] = 1;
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

namespace {

// The most bytes one byte of text can become: \u00xx.
constexpr std::size_t widest_escape = 6;

// Writes what the byte at `p` becomes, a byte that does not go out as it is,
// at `out` (room for widest_escape bytes): its escape, or the whole UTF-8
// sequence it starts. Returns how many bytes were written, and in `taken`
// how many of the text were used; 0 when the sequence is not well-formed.
std::size_t special(const unsigned char *p, char *out, std::size_t &taken)
{
    const unsigned char c = *p;
    const unsigned char action = escapes.action[c];
    if (action == 1) {
        taken = sequence_length(p);
        std::memcpy(out, p, taken);
        return taken;
    }
    taken = 1;
    out[0] = '\\';
    if (action != 'u') {
        out[1] = static_cast<char>(action);
        return 2;
    }
    static const char hex[] = "0123456789abcdef";
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = hex[c >> 4];
    out[5] = hex[c & 0x0F];
    return widest_escape;
}

// Writes one byte whose `extra` is 0 or 1 without a branch: a backslash
// first, then the byte over it (0) or after it (1).
inline char *put_simple(char *out, unsigned char c, unsigned int extra)
{
    out[0] = '\\';
    out[extra] = static_cast<char>(c);
    return out + 1 + extra;
}

// Writes the text [p, end) at `out`, which has room for widest_escape bytes
// for every byte of it, with no test of the room left. Returns one past the
// last byte written, or null when the text is not well-formed UTF-8.
//
// Request texts are mostly printable ASCII with some quotes (a message's
// payload is often JSON), so that case is written with as few branches as
// possible: a branch that depends on the text mispredicts often, and right
// after a system call, where requests are made, the predictors are cold.
char *write_unchecked(const unsigned char *p, const unsigned char *end, char *out)
{
    for (;;) {
#if defined(OLV_PIRK_ESCAPE_BLOCKS)
        // Sixteen bytes at a time: as signed bytes, everything below 0x20 and
        // everything from 0x80 up is less than 0x20, so one comparison finds
        // every byte of the slow path.
        while (end - p >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            if (_mm_movemask_epi8(_mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20))) != 0)
                break;
            unsigned int escaped = static_cast<unsigned int>(_mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')),
                             _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')))));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
            if (escaped == 0) {
                out += 16;
                p += 16;
                continue;
            }
            if (end - p < 32) {
                // The last block: what follows it is not all text.
                for (int i = 0; i < 16; ++i)
                    out = put_simple(out, p[i], (escaped >> i) & 1u);
                p += 16;
                continue;
            }
            // Each '"' or '\\' gets a backslash before it: the bytes up to
            // it are in place already, the backslash goes where the byte
            // was, and the rest of the block is stored again one further on.
            // Each store is of sixteen bytes of text, from the byte escaped
            // on: the next block is text too, so none reads past the end.
            unsigned int from = 0;
            do {
                const unsigned int at = static_cast<unsigned int>(__builtin_ctz(escaped));
                escaped &= escaped - 1;
                out += at - from;
                *out++ = '\\';
                from = at;
                _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + from)));
            } while (escaped != 0);
            out += 16 - from;
            p += 16;
        }
#endif
        // Byte by byte: the tail, or up to and past a byte of the slow path,
        // after which blocks resume (a text with one accented letter is
        // still mostly plain).
        bool blocks_again = false;
        while (p != end && !blocks_again) {
            const unsigned int extra = escapes.extra[*p];
            if (extra < 2) {
                out = put_simple(out, *p, extra);
                ++p;
                continue;
            }
            std::size_t taken = 0;
            const std::size_t written = special(p, out, taken);
            if (written == 0)
                return nullptr;
            p += taken;
            out += written;
#if defined(OLV_PIRK_ESCAPE_BLOCKS)
            blocks_again = end - p >= 16;
#endif
        }
        if (!blocks_again)
            return out;
    }
}

}  // namespace

void EnvelopeWriter::string(const char *text)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    // The end is found first, so that the text can be read ahead in blocks
    // without ever reading past the terminating NUL.
    const std::size_t size = std::strlen(text);
    const unsigned char *const end = p + size;
    // Where the worst case fits (every byte escaped, and the quotes), the
    // text is written with no test of the room per byte.
    if (length <= capacity && capacity - length >= 2 &&
        size <= (capacity - length - 2) / widest_escape) {
        char *const start = buffer + length;
        char *out = start;
        *out++ = '"';
        out = write_unchecked(p, end, out);
        if (!out) {
            invalid = true;
            return;
        }
        *out++ = '"';
        length += static_cast<std::size_t>(out - start);
        return;
    }
    put("\"", 1);
    while (p != end) {
        // The longest run of bytes that go out as they are, in one copy.
        const unsigned char *run = p;
        while (p != end && escapes.action[*p] == 0)
            ++p;
        put(reinterpret_cast<const char *>(run), static_cast<std::size_t>(p - run));
        if (p == end)
            break;
        char escaped[widest_escape];
        std::size_t taken = 0;
        const std::size_t written = special(p, escaped, taken);
        if (written == 0) {
            invalid = true;
            return;
        }
        put(escaped, written);
        p += taken;
    }
    put("\"", 1);
}

void EnvelopeWriter::number(std::uint64_t value)
{
    // Two digits at a time: half the divisions, each a multiplication.
    static const char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char digits[20];
    std::size_t at = sizeof digits;
    while (value >= 100) {
        const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
        value /= 100;
        at -= 2;
        digits[at] = pairs[pair];
        digits[at + 1] = pairs[pair + 1];
    }
    if (value >= 10) {
        const std::size_t pair = static_cast<std::size_t>(value) * 2;
        at -= 2;
        digits[at] = pairs[pair];
        digits[at + 1] = pairs[pair + 1];
    } else {
        digits[--at] = static_cast<char>('0' + value);
    }
    put(digits + at, sizeof digits - at);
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
bool EnvelopeWriter::open_data(Addressee to)
{
    start();
    PIRK_LITERAL("{\"data\":{");
    if (!to.id)
        return true;
    PIRK_LITERAL("\"clientId\":");
    if (to.written_id)
        literal(to.written_id->data(), to.written_id->size());
    else
        string(to.id);
    if (invalid)
        return false;
    PIRK_LITERAL(",");
    return true;
}

EnvelopeWriter::Status EnvelopeWriter::variable(const char *name, const char *value, Addressee to)
{
    if (!open_data(to))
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
                                               Addressee to)
{
    if (!open_data(to))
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

bool EnvelopeWriter::quoted(const char *text, std::string &out)
{
    out.assign(std::strlen(text) * widest_escape + 2, '\0');
    EnvelopeWriter writer(&out[0], out.size());
    writer.start();
    writer.string(text);
    if (writer.finish() != written) {
        out.clear();
        return false;
    }
    out.resize(writer.size());
    return true;
}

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
