#ifndef OLV_PIRK_ENVELOPE_WRITER_H
#define OLV_PIRK_ENVELOPE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pirk_error.h"

namespace pirk {

// Writes the three envelopes the library sends ("connect", "variable",
// "message") straight into a caller's buffer, with no JSON value built and
// nothing allocated. The text is byte for byte what nlohmann::json's compact
// dump with UTF-8 output gives for the same object: members in ascending
// key order, '"' and '\\' escaped, \b \f \n \r \t as their short escapes,
// every other byte below 0x20 as \u00xx (lower-case hex), and everything else,
// UTF-8 above ASCII included, as it is. A text that is not well-formed UTF-8
// (a stray continuation byte, an overlong form, a surrogate, a code point
// above U+10FFFF, a cut sequence) is refused, as dump's strict handler refuses
// it.
//
// Every text is a NUL-terminated string; a null client id leaves "clientId"
// out. When the text does not fit the buffer the writer still reads every
// string to the end, so that a text which is both too long and not valid
// UTF-8 is reported as invalid, as dump would report it before any length
// were known.
// Whom a request is for: every client (a null id), or the client with `id`.
// A client record makes the same requests again and again, so it keeps its
// id written out once as the envelope's text (quotes, escapes and all) and
// passes it as `written_id`; the id is then not escaped anew for each
// request. Without it the id is escaped, and checked, as every other text.
struct Addressee {
    Addressee(const char *id) : id(id) {}
    Addressee(const char *id, const std::string *written_id) : id(id), written_id(written_id) {}

    const char *id;
    const std::string *written_id = nullptr;
};

class EnvelopeWriter {
public:
    enum Status { written, invalid_text, too_long };

    EnvelopeWriter(char *buffer, std::size_t capacity) : buffer(buffer), capacity(capacity) {}

    Status connect(const char *web_root);
    Status variable(const char *name, const char *value, Addressee to);
    // `kind` is the payload kind's wire name.
    Status message(const char *kind, const char *data, std::uint64_t id, Addressee to);

    // `text` as a JSON string, its quotes included, for an Addressee's
    // written_id: false, with `out` empty, when it is not valid UTF-8.
    static bool quoted(const char *text, std::string &out);

    const char *data() const { return buffer; }
    // The length of the whole text, also when it did not fit (then only the
    // first `capacity` bytes were written).
    std::size_t size() const { return length; }

private:
    void start();
    Status finish();
    bool open_data(Addressee to);
    void literal(const char *text, std::size_t size);
    void string(const char *text);
    void number(std::uint64_t value);
    void put(const char *bytes, std::size_t size);

    char *buffer;
    std::size_t capacity;
    std::size_t length = 0;
    bool invalid = false;
};

// What a request returns for the result of the link's send: ERROR_NONE when
// the frame was handed over, ERROR_NOT_CONNECTED when the link had no
// connection ready for it (-2), ERROR_SEND_FAILED otherwise.
Error send_result(int sent);

}  // namespace pirk

#endif
