#include "helper.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using pirk::Helper;
using pirk::PirkClient;

// Values that are not objects: no reader may find a member in them.
std::vector<json> non_objects()
{
    return {json(),           json::array({json::object({{"clientId", "x"}})}),
            json("clientId"), json(5),
            json(-1),         json(2.5),
            json(true)};
}

TEST(HelperReaders, ValueThatIsNotAnObjectReadsAsDefault)
{
    for (const json &value : non_objects()) {
        SCOPED_TRACE(value.dump());
        EXPECT_FALSE(Helper::parse_bool(value, "clientId"));
        EXPECT_EQ(Helper::parse_uint32(value, "clientId"), 0u);
        EXPECT_EQ(Helper::parse_string(value, "clientId"), "");
    }
}

TEST(HelperReaders, MissingMemberAndKeyInOtherCaseReadAsDefault)
{
    const json object = json::parse(R"({"clientid":"a","ClientId":true,"CLIENTID":7,"other":"b"})");
    for (const char *key : {"clientId", "clientI", "clientIdx", ""}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(Helper::parse_bool(object, key));
        EXPECT_EQ(Helper::parse_uint32(object, key), 0u);
        EXPECT_EQ(Helper::parse_string(object, key), "");
    }
    EXPECT_EQ(Helper::parse_string(object, "clientid"), "a");
}

struct BoolCase {
    const char *member;  // JSON text of the member's value
    bool expected;
};

TEST(HelperReaders, ParseBoolAcceptsOnlyJsonBooleans)
{
    const std::vector<BoolCase> cases = {
        {"true", true},    {"false", false},        {"1", false},
        {"0", false},      {"\"true\"", false},     {"null", false},
        {"[true]", false}, {"{\"v\":true}", false}, {"1.0", false},
    };
    for (const BoolCase &c : cases) {
        SCOPED_TRACE(c.member);
        const json object = json::parse(std::string("{\"v\":") + c.member + "}");
        EXPECT_EQ(Helper::parse_bool(object, "v"), c.expected);
    }
}

struct Uint32Case {
    json member;
    std::uint32_t expected;
};

TEST(HelperReaders, ParseUint32KeepsLowBitsOfNumbersAndRejectsOthers)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<Uint32Case> cases = {
        // Integers keep their low 32 bits, whichever integer kind holds them.
        {json::parse("12"), 12u},
        {json::parse("0"), 0u},
        {json::parse("-1"), 4294967295u},
        {json::parse("4294967295"), 4294967295u},
        {json::parse("4294967296"), 0u},
        {json::parse("4294967301"), 5u},
        {json(std::int64_t{4294967296}), 0u},
        {json::parse("18446744073709551615"), 4294967295u},
        {json::parse("-9223372036854775808"), 0u},
        // Floating-point values are truncated toward zero first.
        {json::parse("3.0"), 3u},
        {json::parse("7.9"), 7u},
        {json::parse("-1.5"), 4294967295u},
        {json::parse("-0.5"), 0u},
        {json::parse("4294967301.75"), 5u},
        {json::parse("1e3"), 1000u},
        // The largest double below 2^63 is 0x7FFFFFFFFFFFFC00.
        {json(9223372036854774784.0), 0xFFFFFC00u},
        // Out of the signed 64-bit range, and values with no truncation, read as 0.
        {json(9223372036854775808.0), 0u},
        {json(-9.3e18), 0u},
        {json::parse("1e300"), 0u},
        {json::parse("-1e300"), 0u},
        {json(inf), 0u},
        {json(-inf), 0u},
        {json(std::nan("")), 0u},
        // Not numbers.
        {json(true), 0u},
        {json(false), 0u},
        {json("12"), 0u},
        {json(), 0u},
        {json::array({12}), 0u},
        {json::object({{"v", 12}}), 0u},
    };
    for (const Uint32Case &c : cases) {
        SCOPED_TRACE(c.member.dump());
        EXPECT_EQ(Helper::parse_uint32(json::object({{"v", c.member}}), "v"), c.expected);
    }
}

TEST(HelperReaders, ParseStringCopiesOnlyJsonStringsByteForByte)
{
    const json object =
        json::parse(R"({"text":"Caf\u00e9 \"x\"","empty":"","nul":"a\u0000b","number":5,"flag":true,)"
                    R"("none":null,"list":["a"],"object":{"a":"b"}})");
    EXPECT_EQ(Helper::parse_string(object, "text"), "Caf\xC3\xA9 \"x\"");
    EXPECT_EQ(Helper::parse_string(object, "empty"), "");
    EXPECT_EQ(Helper::parse_string(object, "nul"), std::string("a\0b", 3));
    for (const char *key : {"number", "flag", "none", "list", "object"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(Helper::parse_string(object, key), "");
    }
}

struct EnumCase {
    const char *text;
    int expected;
};

TEST(HelperEnums, ClientTypeTable)
{
    const std::vector<EnumCase> cases = {
        {"UNKNOWN_CLIENT_TYPE", PirkClient::UNKNOWN_CLIENT_TYPE},
        {"MOBILE", PirkClient::MOBILE},
        {"TV", PirkClient::TV},
        {"WEB", PirkClient::WEB},
        {"mobile", PirkClient::UNKNOWN_CLIENT_TYPE},
        {"Tv", PirkClient::UNKNOWN_CLIENT_TYPE},
        {"MOBILE ", PirkClient::UNKNOWN_CLIENT_TYPE},
        {"MOB", PirkClient::UNKNOWN_CLIENT_TYPE},
        {"WEBSITE", PirkClient::UNKNOWN_CLIENT_TYPE},
        {"", PirkClient::UNKNOWN_CLIENT_TYPE},
    };
    for (const EnumCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pirk::parse_client_type(c.text), c.expected);
    }
}

TEST(HelperEnums, VisibilityTable)
{
    const std::vector<EnumCase> cases = {
        {"VISIBLE", PirkClient::VISIBLE},
        {"OUT_OF_FOCUS", PirkClient::OUT_OF_FOCUS},
        {"NOT_VISIBLE", PirkClient::NOT_VISIBLE},
        {"not_visible", PirkClient::VISIBLE},
        {"Out_Of_Focus", PirkClient::VISIBLE},
        {"HIDDEN", PirkClient::VISIBLE},
        {"", PirkClient::VISIBLE},
    };
    for (const EnumCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pirk::parse_client_visibility(c.text), c.expected);
    }
}

TEST(HelperEnums, DeviceTypeTable)
{
    const std::vector<EnumCase> cases = {
        {"UNKNOWN_CONTROLLER_TYPE", PirkClient::UNKNOWN_CONTROLLER_TYPE},
        {"KEYBOARD", PirkClient::KEYBOARD},
        {"MOUSE", PirkClient::MOUSE},
        {"GAMEPAD", PirkClient::GAMEPAD},
        {"gamepad", PirkClient::UNKNOWN_CONTROLLER_TYPE},
        {"Keyboard", PirkClient::UNKNOWN_CONTROLLER_TYPE},
        {"JOYSTICK", PirkClient::UNKNOWN_CONTROLLER_TYPE},
        {"", PirkClient::UNKNOWN_CONTROLLER_TYPE},
    };
    for (const EnumCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pirk::parse_device_type(c.text), c.expected);
    }
}

TEST(HelperEnums, ParseEnumLooksOnlyAtTheFirstCountNames)
{
    const char *names[] = {"NO_ERROR", "UNKNOWN_CLIENT_ID", "NOT_CONNECTED", "SEND_ERROR", "TIMEOUT"};
    EXPECT_EQ(Helper::parse_enum(names, 5, "TIMEOUT"), 4);
    EXPECT_EQ(Helper::parse_enum(names, 5, "NOT_CONNECTED"), 2);
    EXPECT_EQ(Helper::parse_enum(names, 5, "NO_ERROR"), 0);
    EXPECT_EQ(Helper::parse_enum(names, 5, "timeout"), 0);
    // A name beyond count is not there.
    EXPECT_EQ(Helper::parse_enum(names, 2, "SEND_ERROR"), 0);
    EXPECT_EQ(Helper::parse_enum(names, 2, "UNKNOWN_CLIENT_ID"), 1);
    for (int count : {0, -1, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(Helper::parse_enum(names, count, "TIMEOUT"), 0);
        EXPECT_EQ(Helper::parse_enum(names, count, "UNKNOWN_CLIENT_ID"), 0);
    }
    // A count of 0 never touches the table.
    EXPECT_EQ(Helper::parse_enum(nullptr, 0, "x"), 0);
}

}  // namespace
