/*
 * Builds the XML text of a test run's report in memory and returns it as one string; writing it
 * out is left to the caller. junit_report goes over the cases twice, first to add up the totals
 * that the opening tags carry, then to write one element per case. Text that comes from a case or
 * the caller passes through xml_text before it enters the markup. No state is kept between calls.
 */
#include "junit.h"

#include <cstdio>

namespace pirk_host {

namespace {

// Three decimals, so 1.5 gives "1.500"; a negative duration is written as "0.000".
std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds < 0 ? 0.0 : seconds);
    return text;
}

// "tests/login.pirk" -> "login"
std::string case_name(const std::string &file)
{
    std::size_t slash = file.find_last_of("/\\");
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::string suffix = ".pirk";
    // Strictly longer than the suffix, so a file called just ".pirk" keeps its name instead of
    // ending up with an empty one.
    if (name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    return name;
}

}  // namespace

std::string xml_text(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // Line breaks and tabs go out as character references because an XML parser turns the
            // literal characters into spaces inside an attribute value.
            case '\n': out += "&#10;"; break;
            case '\t': out += "&#9;"; break;
            case '\r': out += "&#13;"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
            }
            continue;
        }
        // The lead byte tells how many continuation bytes follow; 0 marks a byte that cannot start
        // a sequence, such as a stray continuation byte.
        std::size_t extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        unsigned long code = extra == 1 ? (c & 0x1Fu) : extra == 2 ? (c & 0x0Fu) : (c & 0x07u);
        bool valid = extra > 0 && i + extra < text.size();
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. The bounds check
        // above keeps text[i + k] inside the string.
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        // The smallest code point that needs each length, indexed by extra. It rejects overlong
        // forms: C0 80 decodes to 0, which is below 0x80.
        static const unsigned long smallest[] = {0, 0x80, 0x800, 0x10000};
        valid = valid && code >= smallest[extra] && code <= 0x10FFFF &&
                !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
        if (!valid) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // Only one byte is skipped, so that a valid character right after a broken lead byte
            // is still read; C0 80 thus gives two replacement characters.
            ++i;
            continue;
        }
        out.append(text, i, extra + 1);
        i += extra + 1;
    }
    return out;
}

std::string junit_report(const std::vector<TestCaseReport> &cases, const std::string &timestamp)
{
    std::size_t failures = 0, errors = 0, skipped = 0;
    double total = 0;
    for (const TestCaseReport &c : cases) {
        failures += c.outcome == TestCaseReport::Outcome::failed;
        errors += c.outcome == TestCaseReport::Outcome::invalid;
        skipped += c.outcome == TestCaseReport::Outcome::not_run;
        total += c.seconds;
    }
    // Both the outer and the inner element carry these same totals, since the report holds a
    // single suite.
    const std::string counts = " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" +
                               std::to_string(failures) + "\" errors=\"" + std::to_string(errors) +
                               "\" skipped=\"" + std::to_string(skipped) + "\" time=\"" +
                               seconds_text(total) + "\"";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"pirk-host\"" + counts + ">\n";
    xml += "  <testsuite name=\"pirk-host\"" + counts + " timestamp=\"" + xml_text(timestamp) + "\">\n";
    for (const TestCaseReport &c : cases) {
        xml += "    <testcase name=\"" + xml_text(case_name(c.file)) + "\" classname=\"pirk-host\" file=\"" +
               xml_text(c.file) + "\" time=\"" + seconds_text(c.seconds) + "\"";
        const std::string message = xml_text(c.message);
        switch (c.outcome) {
        // The element closes itself here, so continue moves on to the next case and skips the
        // closing tag below the switch.
        case TestCaseReport::Outcome::passed: xml += "/>\n"; continue;
        case TestCaseReport::Outcome::failed:
            xml += ">\n      <failure message=\"" + message + "\" type=\"failed\">" + message + "</failure>\n";
            break;
        case TestCaseReport::Outcome::invalid:
            xml += ">\n      <error message=\"" + message + "\" type=\"invalid\">" + message + "</error>\n";
            break;
        case TestCaseReport::Outcome::not_run:
            xml += ">\n      <skipped message=\"" + message + "\"/>\n";
            break;
        }
        xml += "    </testcase>\n";
    }
    xml += "  </testsuite>\n</testsuites>\n";
    return xml;
}

}  // namespace pirk_host
