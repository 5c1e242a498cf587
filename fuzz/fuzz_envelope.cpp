// Differential check of the envelope writer against the JSON library: the
// same envelope is written by the writer and by nlohmann::json's strict
// compact dump of the sorted object (what the library sent before it had a
// writer), and the two must agree byte for byte, or both refuse the text.
//
// Input: one control byte, then the texts, separated by NUL bytes (a request
// cannot carry a NUL, so no text needs one).
//   bits 0-1  the envelope: connect, variable, message (3 also gives message)
//   bit 2     a client id is present (the next text), or null
//   bit 3     the payload kind of a message: "string" or "bytes"
//   bit 4     the first text is padded to bring the envelope near 16384
//             bytes, one frame: the next input byte picks how near, and the
//             one after it the padding byte (a plain one, one that needs an
//             escape, or the start of a UTF-8 sequence)
//   bit 5     the client id is written beforehand, as a client record
//             writes its own (EnvelopeWriter::quoted), when it can be
// The checks of the requests (PirkSession::check_variable, check_message)
// must give what a send of the same envelope gives.
// A message takes its id from eight bytes after the control byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "envelope_writer.h"
#include "fuzz_check.h"
#include "pirk_session.h"

namespace {

constexpr const char *fuzz_harness_name = "envelope writer differs from dump";
constexpr std::size_t frame_limit = 16384;

struct Input {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;

    std::uint8_t byte()
    {
        return at < size ? data[at++] : 0;
    }
    // The next text, up to a NUL or the end.
    std::string text()
    {
        std::string out;
        while (at < size && data[at] != 0)
            out.push_back(static_cast<char>(data[at++]));
        if (at < size)
            ++at;
        return out;
    }
};

bool dump(const nlohmann::json &envelope, std::string &text)
{
    try {
        text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (const nlohmann::json::type_error &) {
        return false;
    }
}

// The envelope as the library built it before: members added in any order,
// the object sorting them.
nlohmann::json envelope(const char *type, nlohmann::json data)
{
    nlohmann::json message = nlohmann::json::object();
    message["type"] = type;
    message["data"] = std::move(data);
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Input in{data, size};
    const std::uint8_t control = in.byte();
    const int kind = control & 3;
    const bool has_client = (control & 4) != 0;
    const char *payload_kind = (control & 8) ? "bytes" : "string";
    const bool pad = (control & 16) != 0;
    const bool written_beforehand = (control & 32) != 0;
    std::uint8_t near = 0;
    std::uint8_t pad_byte = 'x';
    if (pad) {
        near = in.byte();
        const char pads[] = {'x', '\n', '"', '\\', '\x01', '\xC3', '\xE2', '\xF0', '\xFF', '/'};
        pad_byte = static_cast<std::uint8_t>(pads[in.byte() % sizeof pads]);
    }
    std::uint64_t id = 0;
    if (kind >= 2) {
        for (int i = 0; i < 8; ++i)
            id = (id << 8) | in.byte();
    }
    std::string first = in.text();
    const std::string second = in.text();
    const std::string client = has_client ? in.text() : std::string();
    if (pad) {
        // Padding bytes that start a UTF-8 sequence are completed, so that
        // the text stays valid unless the input itself breaks it.
        std::string unit(1, static_cast<char>(pad_byte));
        if (pad_byte == 0xC3)
            unit = "\xC3\xA9";
        else if (pad_byte == 0xE2)
            unit = "\xE2\x82\xAC";
        else if (pad_byte == 0xF0)
            unit = "\xF0\x9F\x98\x80";
        const std::size_t width = (pad_byte == '\n' || pad_byte == '"' || pad_byte == '\\') ? 2
                                  : pad_byte == 0x01                                      ? 6
                                                                                          : unit.size();
        // Enough units to bring the text within about 128 bytes either side
        // of the limit.
        const std::size_t target = frame_limit - 128 + near;
        std::string padding;
        for (std::size_t n = 0; n * width < target; ++n)
            padding += unit;
        first = padding + first;
    }

    nlohmann::json body = nlohmann::json::object();
    std::vector<char> buffer(frame_limit + 1, '#');
    pirk::EnvelopeWriter writer(buffer.data(), frame_limit);
    pirk::EnvelopeWriter::Status status = pirk::EnvelopeWriter::written;
    nlohmann::json message;
    const char *client_id = has_client ? client.c_str() : nullptr;
    std::string written_id;
    const pirk::Addressee to = client_id && written_beforehand &&
                                       pirk::EnvelopeWriter::quoted(client_id, written_id)
                                   ? pirk::Addressee(client_id, &written_id)
                                   : pirk::Addressee(client_id);
    switch (kind) {
    case 0:
        body["webRoot"] = first;
        message = envelope("connect", body);
        status = writer.connect(first.c_str());
        break;
    case 1:
        body["name"] = first;
        body["value"] = second;
        if (client_id)
            body["clientId"] = client;
        message = envelope("variable", body);
        status = writer.variable(first.c_str(), second.c_str(), to);
        break;
    default:
        body["messageId"] = id;
        body["type"] = payload_kind;
        body["data"] = first;
        if (client_id)
            body["clientId"] = client;
        message = envelope("message", body);
        status = writer.message(payload_kind, first.c_str(), id, to);
        break;
    }

    FUZZ_CHECK(buffer[frame_limit] == '#', "the writer wrote past its buffer");

    // A request's check answers from the same writing as its send: the send
    // gives 4 exactly when the check does, and refuses a text exactly when
    // the check does.
    if (kind != 0) {
        const pirk::Error checked =
            kind == 1 ? pirk::PirkSession::check_variable(first.c_str(), second.c_str(), to)
                      : pirk::PirkSession::check_message((control & 8) ? pirk::PirkClient::BYTES
                                                                       : pirk::PirkClient::STRING,
                                                         first.c_str(), id, to);
        const pirk::Error sent = status == pirk::EnvelopeWriter::written    ? pirk::ERROR_NONE
                                 : status == pirk::EnvelopeWriter::too_long ? pirk::ERROR_SEND_FAILED
                                                                            : pirk::ERROR_REQUEST_INVALID;
        FUZZ_CHECK(checked == sent, "the check gives " + std::to_string(checked) + ", the send " +
                                        std::to_string(sent));
    }
    std::string expected;
    if (!dump(message, expected)) {
        FUZZ_CHECK(status == pirk::EnvelopeWriter::invalid_text, "dump refused a text the writer took");
        return 0;
    }
    FUZZ_CHECK(status != pirk::EnvelopeWriter::invalid_text, "the writer refused a text dump took");
    FUZZ_CHECK(writer.size() == expected.size(),
               "length " + std::to_string(writer.size()) + " against " + std::to_string(expected.size()));
    if (expected.size() > frame_limit) {
        FUZZ_CHECK(status == pirk::EnvelopeWriter::too_long, "a text above the limit was not too long");
        return 0;
    }
    FUZZ_CHECK(status == pirk::EnvelopeWriter::written, "a text within the limit was not written");
    FUZZ_CHECK(std::memcmp(writer.data(), expected.data(), expected.size()) == 0, expected.substr(0, 200));
    return 0;
}
