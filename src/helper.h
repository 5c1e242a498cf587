#ifndef OLV_PIRK_HELPER_H
#define OLV_PIRK_HELPER_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pirk_client.h"

namespace pirk {

// Lenient readers of incoming JSON fields. A reader never fails and never
// throws: a member that is missing, null or of another type reads as false,
// 0 or the empty string, and so does any member of a value that is not an
// object. Member names are matched exactly, byte for byte.
class Helper {
public:
    Helper() = delete;

    static bool parse_bool(const nlohmann::json &json, const char *key);
    // Integers keep their low 32 bits; floating-point values are truncated
    // toward zero first. A float outside the signed 64-bit range (or NaN)
    // reads as 0.
    static std::uint32_t parse_uint32(const nlohmann::json &json, const char *key);
    // The same reading of a value found already.
    static std::uint32_t uint32_of(const nlohmann::json &value);
    static std::string parse_string(const nlohmann::json &json, const char *key);
    // The position of `text` among the first `count` names, or 0 when it is
    // not there (or `count` is 0 or less).
    static int parse_enum(const char **names, int count, const char *text);
};

// Wire names to enumerators; an unknown name gives the table's first value.
PirkClient::Type parse_client_type(const char *text);
PirkClient::Visibility parse_client_visibility(const char *text);
PirkClient::DeviceType parse_device_type(const char *text);

}  // namespace pirk

#endif
