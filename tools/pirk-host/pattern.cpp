#include "pattern.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace pirk_host {

namespace {

// The characters of a text as code points. A byte that starts no valid
// sequence stands for itself above the Unicode range, so that it equals only
// the same byte; the parser admits no such byte into a pattern, and the texts
// the game sends are valid UTF-8 once parsed, so this only keeps the matcher
// total.
std::vector<std::uint32_t> code_points(const std::string &text)
{
    std::vector<std::uint32_t> result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t code;
        if (c < 0x80) {
            extra = 0;
            code = c;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07u;
        } else {
            extra = 4;  // no lead byte
            code = 0;
        }
        bool valid = extra < 4 && i + extra < text.size();
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3Fu);
        }
        if (!valid) {
            result.push_back(0x110000u + c);
            ++i;
            continue;
        }
        result.push_back(code);
        i += extra + 1;
    }
    return result;
}

enum class Token { literal, one, run };

struct Step {
    Token token;
    std::uint32_t code;
};

// The pattern as steps; two stars in a row are one.
std::vector<Step> steps_of(const std::string &pattern)
{
    std::vector<Step> steps;
    const std::vector<std::uint32_t> codes = code_points(pattern);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::uint32_t c = codes[i];
        if (c == '\\' && i + 1 < codes.size()) {
            steps.push_back(Step{Token::literal, codes[++i]});
        } else if (c == '*') {
            if (steps.empty() || steps.back().token != Token::run)
                steps.push_back(Step{Token::run, 0});
        } else if (c == '?') {
            steps.push_back(Step{Token::one, 0});
        } else {
            steps.push_back(Step{Token::literal, c});
        }
    }
    return steps;
}

// A set of the pattern's positions, one bit each: bit i is set when the text
// so far can be matched by the first i steps.
class Positions {
public:
    explicit Positions(std::size_t count) : words((count + 63) / 64, 0) {}

    void set(std::size_t i) { words[i / 64] |= std::uint64_t(1) << (i % 64); }
    bool test(std::size_t i) const { return (words[i / 64] >> (i % 64)) & 1u; }
    bool none() const
    {
        for (std::uint64_t w : words)
            if (w != 0)
                return false;
        return true;
    }

    // out = (this & a) << 1
    void and_shift(const Positions &a, Positions &out) const
    {
        std::uint64_t carry = 0;
        for (std::size_t k = 0; k < words.size(); ++k) {
            const std::uint64_t w = words[k] & a.words[k];
            out.words[k] = (w << 1) | carry;
            carry = w >> 63;
        }
    }
    void or_and(const Positions &a, const Positions &b)
    {
        for (std::size_t k = 0; k < words.size(); ++k)
            words[k] |= a.words[k] & b.words[k];
    }
    void or_with(const Positions &a)
    {
        for (std::size_t k = 0; k < words.size(); ++k)
            words[k] |= a.words[k];
    }

    std::vector<std::uint64_t> words;
};

}  // namespace

std::string pattern_error(const std::string &pattern)
{
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '\\')
            continue;
        if (i + 1 < pattern.size() &&
            (pattern[i + 1] == '*' || pattern[i + 1] == '?' || pattern[i + 1] == '\\')) {
            ++i;
            continue;
        }
        return "invalid pattern: a backslash at character " + std::to_string(i + 1) +
               " of the pattern must come before *, ? or another backslash";
    }
    return std::string();
}

bool pattern_matches(const std::string &pattern, const std::string &text)
{
    const std::vector<Step> steps = steps_of(pattern);
    const std::size_t count = steps.size() + 1;  // positions 0..steps
    Positions runs(count), ones(count);
    std::unordered_map<std::uint32_t, Positions> literals;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].token == Token::run)
            runs.set(i);
        else if (steps[i].token == Token::one)
            ones.set(i);
        else
            literals.emplace(steps[i].code, Positions(count)).first->second.set(i);
    }
    // A star may match nothing: whoever reaches it is past it too. Stars
    // never follow each other, so one step of this is the whole closure.
    auto past_stars = [&](Positions &p) {
        Positions moved(count);
        p.and_shift(runs, moved);
        p.or_with(moved);
    };
    Positions now(count), next(count), accepts(count);
    now.set(0);
    past_stars(now);
    for (std::uint32_t c : code_points(text)) {
        accepts = ones;
        auto found = literals.find(c);
        if (found != literals.end())
            accepts.or_with(found->second);
        now.and_shift(accepts, next);
        next.or_and(now, runs);  // a star takes the character and stays
        past_stars(next);
        std::swap(now, next);
        if (now.none())
            return false;
    }
    return now.test(steps.size());
}

std::string literal_pattern(const std::string &text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '\\')
            result += '\\';
        result += c;
    }
    return result;
}

}  // namespace pirk_host
