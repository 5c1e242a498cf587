#include "helper.h"

#include <cmath>
#include <cstring>

namespace pirk {

namespace {

// The member `key` of `json`, or null when `json` is not an object or has no
// such member. find() never throws, unlike at() and operator[] on a const value.
const nlohmann::json *find_member(const nlohmann::json &json, const char *key)
{
    if (!json.is_object())
        return nullptr;
    auto it = json.find(key);
    return it == json.end() ? nullptr : &*it;
}

// Truncates toward zero to a signed 64-bit value and keeps its low 32 bits.
// A value outside the signed 64-bit range, NaN included, has no such
// truncation; it reads as 0 rather than as whatever the conversion happens
// to give on one machine.
std::uint32_t float_to_uint32(double value)
{
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!(value > -limit && value < limit))
        return 0;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

}  // namespace

bool Helper::parse_bool(const nlohmann::json &json, const char *key)
{
    const nlohmann::json *member = find_member(json, key);
    return member && member->is_boolean() && member->get<bool>();
}

std::uint32_t Helper::parse_uint32(const nlohmann::json &json, const char *key)
{
    const nlohmann::json *member = find_member(json, key);
    return member ? uint32_of(*member) : 0;
}

std::uint32_t Helper::uint32_of(const nlohmann::json &value)
{
    if (value.is_number_unsigned())
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
    if (value.is_number_integer())
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.get<std::int64_t>()));
    if (value.is_number_float())
        return float_to_uint32(value.get<double>());
    return 0;
}

std::string Helper::parse_string(const nlohmann::json &json, const char *key)
{
    const nlohmann::json *member = find_member(json, key);
    if (!member || !member->is_string())
        return std::string();
    return member->get_ref<const std::string &>();
}

int Helper::parse_enum(const char **names, int count, const char *text)
{
    // The first bytes are compared before the call: the names of a table
    // mostly differ there.
    for (int i = 0; i < count; ++i) {
        if (names[i][0] == text[0] && std::strcmp(names[i], text) == 0)
            return i;
    }
    return 0;
}

PirkClient::Type parse_client_type(const char *text)
{
    static const char *values[] = {"UNKNOWN_CLIENT_TYPE", "MOBILE", "TV", "WEB"};
    return static_cast<PirkClient::Type>(Helper::parse_enum(values, 4, text));
}

PirkClient::Visibility parse_client_visibility(const char *text)
{
    static const char *values[] = {"VISIBLE", "OUT_OF_FOCUS", "NOT_VISIBLE"};
    return static_cast<PirkClient::Visibility>(Helper::parse_enum(values, 3, text));
}

PirkClient::DeviceType parse_device_type(const char *text)
{
    static const char *values[] = {"UNKNOWN_CONTROLLER_TYPE", "KEYBOARD", "MOUSE", "GAMEPAD"};
    return static_cast<PirkClient::DeviceType>(Helper::parse_enum(values, 4, text));
}

}  // namespace pirk
