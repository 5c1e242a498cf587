#!/usr/bin/env bash
# The sample game tested by pirk-host's scenarios, the way the README shows
# it: the README's scenario is examples/sample_game.pirk word for word, its CI
# job passes and writes a JUnit report, the failing job fails with the line
# the README prints; a recorded session replays against the same game and
# not against a changed one; several files run in one go; every report
# parses as XML.
# Usage: scenario_test.sh <pirk-host> <sample_game> <source folder>
set -uo pipefail

host=$1
game=$2
source=$(cd "$3" && pwd)
readme="$source/README.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The fenced block after the line "<!-- $1 -->" in the README.
readme_block() {
  awk -v mark="<!-- $1 -->" '
    $0 == mark { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 2 { print }
  ' "$readme"
}

# The programs under the names the README uses.
mkdir -p "$work/bin" "$work/job"
ln -s "$host" "$work/bin/pirk-host"
ln -s "$game" "$work/bin/sample_game"
ln -s "$source/examples" "$work/job/examples"
export PATH="$work/bin:$PATH"

# check_report <report> <tests> <failures> [<text a failure message holds>]
check_report() {
  python3 - "$@" <<'PY'
import sys, xml.etree.ElementTree as ET
path, tests, failures = sys.argv[1], sys.argv[2], sys.argv[3]
root = ET.parse(path).getroot()
suite = root.find("testsuite")
assert root.tag == "testsuites" and suite is not None, root.tag
assert suite.get("tests") == tests and suite.get("failures") == failures, suite.attrib
cases = suite.findall("testcase")
assert len(cases) == int(tests), len(cases)
if len(sys.argv) > 4:
    messages = [f.get("message") for c in cases for f in c.findall("failure")]
    assert any(sys.argv[4] in m for m in messages), messages
PY
}

# The README's scenario is the file the tests run.
if ! diff <(readme_block "file: examples/sample_game.pirk") "$source/examples/sample_game.pirk"; then
  fail "the README's scenario differs from examples/sample_game.pirk"
fi

# The CI job as written.
job=$(readme_block "ci-job")
[ -n "$job" ] || fail "the README has no CI job"
(cd "$work/job" && timeout 120 bash -c "$job") >"$work/job.log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then
  fail "the README's CI job exited $status"
  sed 's/^/  | /' "$work/job.log"
elif ! check_report "$work/job/pirk-host-report.xml" 1 0; then
  fail "the CI job's report is not a report of one passed test"
else
  echo "ok: the README's CI job passes and writes its report"
fi

# The failing job, and the line the README says it prints.
job=$(readme_block "ci-job-failing")
wanted=$(readme_block "ci-job-failing-output")
rm -f "$work/job/pirk-host-report.xml"
(cd "$work/job" && timeout 120 bash -c "$job") >"$work/failing.log" 2>&1
status=$?
# A Windows program ends its lines with \r\n.
if [ "$status" -ne 1 ] || ! tr -d '\r' <"$work/failing.log" | grep -qxF -- "$wanted"; then
  fail "the README's failing job exited $status (wanted 1), without the line it shows"
  sed 's/^/  | /' "$work/failing.log"
elif ! check_report "$work/job/pirk-host-report.xml" 1 1 "${wanted#pirk-host: }"; then
  fail "the failing job's report does not hold the failure"
else
  echo "ok: the README's failing job fails as the README shows"
fi

# play <log> <game arguments...> -- <pirk-host arguments...>: the game in the
# background, pirk-host in front; pirk-host's exit code.
play() {
  local log=$1
  shift
  local game_args=()
  while [ "$1" != "--" ]; do
    game_args+=("$1")
    shift
  done
  shift
  timeout 120 sample_game "${game_args[@]}" --seconds 60 >"$log.game" 2>&1 &
  local game_pid=$!
  timeout 120 pirk-host "$@" >"$log" 2>&1
  local status=$?
  kill "$game_pid" 2>/dev/null
  wait "$game_pid" 2>/dev/null
  return "$status"
}

# A session recorded while the scenario plays, replayed against the same
# game and against one that announces another web root.
cd "$work"
if ! play record.log --until-left 1 -- --record "$work/session.pirk" "$source/examples/sample_game.pirk"; then
  fail "the recorded run failed"
  sed 's/^/  | /' record.log
elif ! grep -qxF 'expect message phone-1 string "You said: Hello, game!"' session.pirk; then
  fail "the recording lacks the game's answer"
  sed 's/^/  | /' session.pirk
elif ! play replay.log --until-left 1 -- --junit replay.xml session.pirk; then
  fail "the recording does not replay against the same game"
  sed 's/^/  | /' replay.log session.pirk
elif play changed.log --web-root http://127.0.0.1:8080/changed/ --until-left 1 -- session.pirk ||
  ! grep -q 'session.pirk:[0-9]*: expected connect with web root "http://127.0.0.1:8080/sample-game/", got connect, web root "http://127.0.0.1:8080/changed/"' changed.log; then
  fail "the recording passed against a changed game, or failed otherwise"
  sed 's/^/  | /' changed.log
else
  check_report replay.xml 1 0 || fail "the replay's report"
  echo "ok: the recording replays against the same game only"
fi

# The scenario of the waits that counted every frame: it now waits for the
# game's answer, which reaches the phone. The sample's own runs after it,
# each on a connection of its own, and a file name full of markup and a
# control character still gives a report that parses.
# A Windows program cannot open a path with markup or control characters in
# it; those go into the pattern there.
if [ "$(head -c 2 "$host")" = "#!" ]; then
  odd="$work/odd & 'name'.pirk"
else
  odd="$work/odd <&\"'"$'\x01'".pirk"
fi
cat >"$odd" <<'PIRK'
wait connect
add MOBILE Phone phone-1
send phone-1 string hi
wait messages 1
remove phone-1
PIRK
if ! play multi.log --until-left 2 -- --junit multi.xml "$odd" "$source/examples/sample_game.pirk"; then
  fail "two scenarios in one run failed"
  sed 's/^/  | /' multi.log multi.log.game
elif ! grep -qF -- '-> messageAck: delivered' multi.log || grep -qF 'not delivered' multi.log; then
  fail "the answer of the second scenario was not delivered"
  sed 's/^/  | /' multi.log
elif ! check_report multi.xml 2 0; then
  fail "the report of two scenarios"
else
  echo "ok: two scenarios run one after the other, each on its own connection"
fi
printf 'wait connect\nexpect connect "http://elsewhere/<&>\\"\\x01*" within 2000\n' >"$odd"
if play odd.log -- --junit odd.xml "$odd"; then
  fail "a failed check gave exit code 0"
elif ! check_report odd.xml 1 1 'expected connect with web root "http://elsewhere/<&>\"\x01*"'; then
  fail "the report of a file with an odd name"
  cat odd.xml
else
  echo "ok: a report with markup and control characters in it parses"
fi

if [ "$failures" -ne 0 ]; then
  echo "scenario_test: $failures case(s) failed"
  exit 1
fi
echo "scenario_test: the sample game passes its scenarios"
