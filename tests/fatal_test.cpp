#include "fatal.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "death_test.h"

namespace {

using pirk_test::capture_stdout_only;

// A pattern that matches `text` literally, for both the POSIX and the simple
// regular expressions that death tests use.
std::string literal(const std::string &text)
{
    std::string pattern;
    for (char c : text) {
        if (std::strchr(".*+?^$()[]{}|\\", c) != nullptr)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::string assertion_line(int line, const std::string &text)
{
    return literal(std::string("[Error] ") + __FILE__ + ":" + std::to_string(line) + ": " + text) + "\n";
}

class FatalDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs the assertion and gives the line it sits on: both uses of __LINE__
// come from one expansion. A holding condition gives the parent the line
// that a failing one prints in the child.
#define ASSERT_AT_LINE(condition) \
    ([&] {                        \
        PIRK_ASSERT(condition);   \
        return __LINE__;          \
    }())

int assert_answer(int answer)
{
    return ASSERT_AT_LINE(answer == 42);
}

// As a format this text would read arguments that do not exist and write through %n.
int assert_text(const char *text)
{
    return ASSERT_AT_LINE(std::strcmp(text, "%s%n%d%%") == 0);
}

// The text is longer than the 256-byte buffer, which keeps its first 255 bytes.
int assert_long(bool holds)
{
    return ASSERT_AT_LINE(holds || !"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
}
const std::string long_text =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEF"
    "GHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijkl"
    "mnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST_F(FatalDeathTest, FailedAssertionPrintsOneLineOnStdoutAndAborts)
{
    EXPECT_DEATH(
        {
            capture_stdout_only();
            assert_answer(41);
        },
        assertion_line(assert_answer(42), "answer == 42"));
}

TEST_F(FatalDeathTest, PercentInTheConditionPrintsLiterally)
{
    EXPECT_DEATH(
        {
            capture_stdout_only();
            assert_text("100%");
        },
        assertion_line(assert_text("%s%n%d%%"), "std::strcmp(text, \"%s%n%d%%\") == 0"));
}

TEST_F(FatalDeathTest, LongConditionIsCutToTheBuffer)
{
    const std::string printed = ("holds || !\"" + long_text).substr(0, 255);
    ASSERT_EQ(printed.size(), 255u);
    EXPECT_DEATH(
        {
            capture_stdout_only();
            assert_long(false);
        },
        assertion_line(assert_long(true), printed));
}

TEST_F(FatalDeathTest, HoldingConditionIsEvaluatedOnceAndPrintsNothing)
{
    int evaluations = 0;
    testing::internal::CaptureStdout();
    PIRK_ASSERT(++evaluations == 1);
    // The macro is one statement, so it fits an unbraced if/else.
    if (evaluations == 1)
        PIRK_ASSERT(evaluations > 0);
    else
        ++evaluations;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(evaluations, 1);
}

}  // namespace
