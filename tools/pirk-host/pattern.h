#ifndef PIRK_HOST_PATTERN_H
#define PIRK_HOST_PATTERN_H

#include <string>

namespace pirk_host {

// The patterns of the expect commands: a text that must match whole, where
// `*` stands for any run of characters (none too), `?` for any one character
// (a UTF-8 code point), and `\*`, `\?` and `\\` for those characters
// themselves. Any other backslash is a mistake. Everything else matches only
// itself, case and all.

// Empty when `pattern` is well formed; otherwise what is wrong with it.
std::string pattern_error(const std::string &pattern);

// Whether `text` matches the well-formed `pattern` whole. It follows every
// way through the pattern at once, a machine word of them per step, so the
// time it takes grows with the text's length times the pattern's over 64 and
// never more, whatever either holds.
bool pattern_matches(const std::string &pattern, const std::string &text);

// The pattern that matches exactly `text`.
std::string literal_pattern(const std::string &text);

}  // namespace pirk_host

#endif
