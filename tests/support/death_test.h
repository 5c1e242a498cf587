#ifndef OLV_PIRK_TESTS_DEATH_TEST_H
#define OLV_PIRK_TESTS_DEATH_TEST_H

namespace pirk_test {

// For the statement of a death test that checks the library's assertion
// line. That line goes to standard output, but a death test captures only
// standard error: this moves the capture onto standard output and discards
// standard error, so that a line written to the wrong stream is not seen.
void capture_stdout_only();

}  // namespace pirk_test

#endif
