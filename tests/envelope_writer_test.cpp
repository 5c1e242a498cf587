#include "envelope_writer.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// The writer against the JSON library it stands in for: every case is
// written both ways and must give the same bytes, or be refused where dump's
// strict handler refuses it.

namespace {

using nlohmann::json;
using pirk::EnvelopeWriter;

constexpr std::size_t frame_limit = 16384;

// What the library sent before the writer: the sorted object, dumped.
// Empty when dump refuses it.
bool reference(const json &envelope, std::string &text)
{
    try {
        text = envelope.dump(-1, ' ', false, json::error_handler_t::strict);
        return true;
    } catch (const json::type_error &) {
        return false;
    }
}

json variable_envelope(const std::string &name, const std::string &value, const char *client_id)
{
    json data = json::object();
    data["name"] = name;
    data["value"] = value;
    if (client_id)
        data["clientId"] = client_id;
    return json{{"type", "variable"}, {"data", data}};
}

struct TextCase {
    const char *name;
    std::string text;
    bool valid;
};

const std::vector<TextCase> &text_cases()
{
    static const std::vector<TextCase> cases = {
        {"empty", "", true},
        {"plain ASCII with slash and DEL", "a/b c~\x7F", true},
        {"quote and backslash", "q\"b\\\\\"", true},
        {"short escapes", "\b\f\n\r\t", true},
        {"other control bytes", "\x01\x02\x0B\x0E\x1A\x1F", true},
        {"two-byte forms", "\xC2\x80 \xC3\xA9 \xDF\xBF", true},
        {"three-byte forms", "\xE0\xA0\x80 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF", true},
        {"four-byte forms", "\xF0\x90\x80\x80 \xF3\xBF\xBF\xBF \xF4\x8F\xBF\xBF", true},
        {"lone continuation byte", "a\x80", false},
        {"byte FF", "\xFF", false},
        {"byte F5", "\xF5\x80\x80\x80", false},
        {"overlong two-byte slash", "\xC0\xAF", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x9F\xBF", false},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut two-byte at the end", "ok\xC3", false},
        {"cut three-byte at the end", "\xE2\x82", false},
        {"cut four-byte before ASCII", "\xF0\x9F\x98" "a", false},
        {"lead after lead", "\xC3\xC3\xA9", false},
    };
    return cases;
}

TEST(EnvelopeWriter, EveryEnvelopeMatchesTheJsonLibraryOrIsRefusedLikeIt)
{
    std::vector<char> buffer(frame_limit);
    for (const TextCase &c : text_cases()) {
        SCOPED_TRACE(c.name);
        // The case's text in every field of every envelope, the others plain.
        struct Envelope {
            const char *field;
            json expected;
            EnvelopeWriter::Status (*write)(EnvelopeWriter &, const char *);
        };
        const std::vector<Envelope> envelopes = {
            {"connect root", json{{"type", "connect"}, {"data", {{"webRoot", c.text}}}},
             [](EnvelopeWriter &w, const char *t) { return w.connect(t); }},
            {"variable name", variable_envelope(c.text, "v", "id"),
             [](EnvelopeWriter &w, const char *t) { return w.variable(t, "v", "id"); }},
            {"variable value", variable_envelope("n", c.text, nullptr),
             [](EnvelopeWriter &w, const char *t) { return w.variable("n", t, nullptr); }},
            {"variable client", variable_envelope("n", "v", c.text.c_str()),
             [](EnvelopeWriter &w, const char *t) { return w.variable("n", "v", t); }},
            {"message data",
             json{{"type", "message"},
                  {"data", {{"clientId", "X"}, {"data", c.text}, {"messageId", 7}, {"type", "string"}}}},
             [](EnvelopeWriter &w, const char *t) { return w.message("string", t, 7, "X"); }},
            {"message client",
             json{{"type", "message"},
                  {"data", {{"clientId", c.text}, {"data", "d"}, {"messageId", 18446744073709551615u},
                            {"type", "bytes"}}}},
             [](EnvelopeWriter &w, const char *t) {
                 return w.message("bytes", "d", 18446744073709551615u, t);
             }},
        };
        for (const Envelope &e : envelopes) {
            SCOPED_TRACE(e.field);
            std::string expected;
            ASSERT_EQ(reference(e.expected, expected), c.valid);
            EnvelopeWriter writer(buffer.data(), buffer.size());
            const EnvelopeWriter::Status status = e.write(writer, c.text.c_str());
            if (!c.valid) {
                EXPECT_EQ(status, EnvelopeWriter::invalid_text);
                continue;
            }
            ASSERT_EQ(status, EnvelopeWriter::written);
            EXPECT_EQ(std::string(writer.data(), writer.size()), expected);
        }
    }
}

// Plain text is written sixteen bytes at a time and escapes inside a block
// are spliced in, so each case is also tried at every offset from a block's
// start, after a run of quotes, and followed by text long enough for more
// blocks.
TEST(EnvelopeWriter, TextsMatchAtEveryOffsetInsideLongerText)
{
    std::vector<char> buffer(frame_limit);
    const std::vector<std::string> tails = {"", "\"", std::string(17, '"'), "tail of plain text, longer than a block",
                                            "\"k\":\"v\",\"n\":[1,2,\"\\\\\"]}"};
    for (const TextCase &c : text_cases()) {
        for (std::size_t offset = 0; offset <= 40; ++offset) {
            for (const std::string &tail : tails) {
                const std::string head = std::string(offset, 'a') + (offset % 3 == 0 ? "\"" : "");
                const std::string text = head + c.text + tail;
                SCOPED_TRACE(std::string(c.name) + " at offset " + std::to_string(offset) +
                             " before a tail of " + std::to_string(tail.size()));
                std::string expected;
                ASSERT_EQ(reference(variable_envelope("n", text, nullptr), expected), c.valid);
                EnvelopeWriter writer(buffer.data(), buffer.size());
                const EnvelopeWriter::Status status = writer.variable("n", text.c_str(), nullptr);
                if (!c.valid) {
                    ASSERT_EQ(status, EnvelopeWriter::invalid_text);
                    continue;
                }
                ASSERT_EQ(status, EnvelopeWriter::written);
                ASSERT_EQ(std::string(writer.data(), writer.size()), expected);
            }
        }
    }
}

// A client record writes its id once and hands it to every request; the
// envelope is the same as with the id escaped each time, and an id that is
// not valid UTF-8 cannot be written beforehand.
TEST(EnvelopeWriter, IdWrittenBeforehandGivesTheSameEnvelope)
{
    std::vector<char> buffer(frame_limit);
    for (const TextCase &c : text_cases()) {
        SCOPED_TRACE(c.name);
        const std::string id = "5eed0000-0000-4000-a000-" + c.text + "\"id\"";
        std::string written;
        ASSERT_EQ(EnvelopeWriter::quoted(id.c_str(), written), c.valid);
        if (!c.valid) {
            EXPECT_TRUE(written.empty());
            continue;
        }
        EnvelopeWriter each_time(buffer.data(), buffer.size());
        ASSERT_EQ(each_time.message("string", "{\"x\":1}", 42, id.c_str()), EnvelopeWriter::written);
        const std::string expected(each_time.data(), each_time.size());
        EnvelopeWriter beforehand(buffer.data(), buffer.size());
        ASSERT_EQ(beforehand.message("string", "{\"x\":1}", 42, pirk::Addressee(id.c_str(), &written)),
                  EnvelopeWriter::written);
        EXPECT_EQ(std::string(beforehand.data(), beforehand.size()), expected);
        ASSERT_EQ(beforehand.variable("n", "v", pirk::Addressee(id.c_str(), &written)), EnvelopeWriter::written);
        std::string variable;
        ASSERT_TRUE(reference(variable_envelope("n", "v", id.c_str()), variable));
        EXPECT_EQ(std::string(beforehand.data(), beforehand.size()), variable);
    }
}

TEST(EnvelopeWriter, MessageWithoutClientAndSmallestId)
{
    char buffer[128];
    EnvelopeWriter writer(buffer, sizeof buffer);
    ASSERT_EQ(writer.message("string", "hi", 0, nullptr), EnvelopeWriter::written);
    EXPECT_EQ(std::string(writer.data(), writer.size()),
              R"({"data":{"data":"hi","messageId":0,"type":"string"},"type":"message"})");
}

TEST(EnvelopeWriter, LengthIsCountedPastTheBufferAndInvalidTextWinsOverLength)
{
    const std::string overhead = R"({"data":{"name":"n","value":""},"type":"variable"})";
    const std::string fits(frame_limit - overhead.size(), 'x');
    std::vector<char> buffer(frame_limit);

    struct LengthCase {
        const char *name;
        std::string value;
        EnvelopeWriter::Status status;
        std::size_t size;
    };
    const std::vector<LengthCase> cases = {
        {"exactly the limit", fits, EnvelopeWriter::written, frame_limit},
        {"one byte more", fits + "x", EnvelopeWriter::too_long, frame_limit + 1},
        {"an escape across the limit", fits.substr(1) + "\n", EnvelopeWriter::too_long, frame_limit + 1},
        {"\\u escape across the limit", fits.substr(3) + "\x01", EnvelopeWriter::too_long, frame_limit + 3},
        {"twice the limit", fits + fits, EnvelopeWriter::too_long, frame_limit + fits.size()},
        // dump refuses it before any length is known; so does the writer,
        // although the bad byte lies far past the buffer.
        {"invalid byte past the limit", fits + fits + "\xFF", EnvelopeWriter::invalid_text, 0},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A guard byte after the buffer shows that nothing is written past it.
        buffer.assign(frame_limit + 1, '#');
        EnvelopeWriter writer(buffer.data(), frame_limit);
        ASSERT_EQ(writer.variable("n", c.value.c_str(), nullptr), c.status);
        EXPECT_EQ(buffer[frame_limit], '#');
        if (c.status == EnvelopeWriter::invalid_text)
            continue;
        EXPECT_EQ(writer.size(), c.size);
        std::string expected;
        ASSERT_TRUE(reference(variable_envelope("n", c.value, nullptr), expected));
        EXPECT_EQ(expected.size(), c.size);
        if (c.status == EnvelopeWriter::written) {
            EXPECT_TRUE(std::string(writer.data(), writer.size()) == expected);
        }
    }
}

TEST(EnvelopeWriter, LinkResultsBecomeRequestResults)
{
    struct ResultCase {
        int sent;
        pirk::Error result;
    };
    const std::vector<ResultCase> cases = {
        {1, pirk::ERROR_NONE},          {16384, pirk::ERROR_NONE},
        {0, pirk::ERROR_SEND_FAILED},   {-1, pirk::ERROR_SEND_FAILED},
        {-2, pirk::ERROR_NOT_CONNECTED}, {-3, pirk::ERROR_SEND_FAILED},
    };
    for (const ResultCase &c : cases)
        EXPECT_EQ(pirk::send_result(c.sent), c.result) << c.sent;
}

}  // namespace
