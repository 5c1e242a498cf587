#ifndef PIRK_HOST_JUNIT_H
#define PIRK_HOST_JUNIT_H

#include <string>
#include <vector>

namespace pirk_host {

// One scenario file of a run, as a JUnit report shows it.
struct TestCaseReport {
    enum class Outcome { passed, failed, invalid, not_run };
    std::string file;
    Outcome outcome = Outcome::passed;
    // For a failure or an invalid file: "file:line: what is wrong".
    std::string message;
    double seconds = 0;
};

// The JUnit XML report of a run: one test suite "pirk-host", one test case
// per scenario file named after the file, a <failure> for a check or wait
// that failed, an <error> for a file that could not be read or parsed and a
// <skipped> for one that never ran because another was invalid.
std::string junit_report(const std::vector<TestCaseReport> &cases, const std::string &timestamp);

// Text as XML character data or an attribute value: markup characters as
// entities; characters XML cannot hold at all (most control characters,
// U+FFFE, U+FFFF, bytes that are not UTF-8) written visibly as \xHH or
// U+FFFD, so that the report always parses.
std::string xml_text(const std::string &text);

}  // namespace pirk_host

#endif
