#!/usr/bin/env bash
# pirk-host's command line: each class of failure has its own exit code and
# one message form, file:line: what is wrong.
# Usage: exit_codes_test.sh <pirk-host> <scenario folder of the tests>
set -uo pipefail

host=$1
scenarios=$2
work=$(mktemp -d)
trap 'kill "${holder_pid:-}" 2>/dev/null; rm -rf "$work"' EXIT
failures=0

# expect <code> <text the output must hold> <arguments...>
expect() {
  local code=$1 text=$2
  shift 2
  local output status
  output=$(timeout 60 "$host" "$@" 2>&1 </dev/null)
  status=$?
  # An invalid scenario is refused before any port opens.
  if [ "$status" -ne "$code" ] || ! grep -qF -- "$text" <<<"$output" ||
    { [ "$code" -eq 3 ] && grep -q "listening on" <<<"$output"; }; then
    echo "FAIL: pirk-host $* gave $status (wanted $code) and:"
    printf '%s\n' "$output" | sed 's/^/  | /'
    echo "  (wanted a line with: $text)"
    failures=$((failures + 1))
  else
    echo "ok: pirk-host $* -> $status"
  fi
}

printf 'add MOBILE A a\n' >"$work/one.pirk"
printf 'add MOBILE A a\nquit\nremove a\n' >"$work/after-quit.pirk"
printf 'add MOBILE "caf\xe9"\n' >"$work/latin1.pirk"
printf 'wait connect 10\n' >"$work/no-game.pirk"
printf 'wait 30000\n' >"$work/hold.pirk"
printf 'add MOBILE A a\nexpect\n' >"$work/expect-nothing-named.pirk"
printf '# the kinds\nexpect frame a "x"\n' >"$work/expect-kind.pirk"
printf 'expect layout a "a\\\\qb"\n' >"$work/expect-pattern.pirk"
printf 'expect message a string "caf\xe9"\n' >"$work/expect-latin1.pirk"
printf 'expect variable a greeting hello within soon\n' >"$work/expect-within.pirk"
{ printf 'send a string "'; head -c 70000 /dev/zero | tr '\0' x; printf '"\n'; } >"$work/long-line.pirk"
printf 'expect connect "*" within 10\n' >"$work/no-connect.pirk"

# A line far longer than any command is refused at once, before it is read
# whole: at most a small multiple of the limit in memory, however long it is.
{ printf 'add MOBILE A a\n# '; head -c 50000000 /dev/zero | tr '\0' x; printf '\n'; } >"$work/long.pirk"

expect 0 "one.pirk: 1 command, all valid" --check "$work/one.pirk"
expect 3 "long.pirk:2: the line is longer than 65536 bytes" --check "$work/long.pirk"
expect 0 "usage: pirk-host" --help
expect 2 "unknown option --bogus" --bogus
expect 2 "--port needs a port number" --port 70000
expect 2 "--check needs a scenario file" --check
expect 2 "--record takes at most one scenario file" --record "$work/r.pirk" "$work/one.pirk" "$work/one.pirk"
expect 2 "--junit needs a file name" --junit
expect 2 "--junit needs a scenario file" --junit "$work/report.xml"
expect 2 "--junit: cannot write $work/missing/report.xml" --port 0 --junit "$work/missing/report.xml" "$work/one.pirk"
expect 2 "--record: cannot write $work/missing/session.pirk" --port 0 --record "$work/missing/session.pirk"
expect 2 "--lan needs --web" --lan 10.77.0.1 --port 0 "$work/one.pirk"
expect 3 "bad.pirk:6: no client with the id 'phone-2'" --check "$scenarios/bad.pirk"
expect 3 "missing.pirk: No such file or directory" --check "$work/missing.pirk"
expect 3 "cannot read $work: Is a directory" --check "$work"
expect 3 "after-quit.pirk:3: this command never runs: the scenario quits on line 2" \
  --check "$work/after-quit.pirk"
expect 3 "latin1.pirk:1: invalid UTF-8 at byte 16 of the line" --check "$work/latin1.pirk"
expect 3 "expect-nothing-named.pirk:2: missing what to expect" --port 0 "$work/expect-nothing-named.pirk"
expect 3 "expect-kind.pirk:2: unknown kind 'frame' to expect" --port 0 "$work/expect-kind.pirk"
expect 3 "expect-pattern.pirk:1: invalid pattern: a backslash at character 2" --port 0 "$work/expect-pattern.pirk"
expect 3 "expect-latin1.pirk:1: invalid UTF-8 at byte 29 of the line" --port 0 "$work/expect-latin1.pirk"
expect 3 "expect-within.pirk:1: expected a number for within, not 'soon'" --port 0 "$work/expect-within.pirk"
expect 3 "long-line.pirk:1: the line is longer than 65536 bytes" --port 0 "$work/long-line.pirk"
expect 1 "no-game.pirk:1: timed out after 10 ms waiting for the game's \"connect\" (no game connected)" \
  --port 0 "$work/no-game.pirk"
expect 1 "no-connect.pirk:1: expected connect with web root \"*\", got no connect in 10 ms" \
  --port 0 "$work/no-connect.pirk"
# With a report, each file is a test case: an invalid one an error, and the
# others are not run at all.
expect 3 "expect-kind.pirk:2: unknown kind" --port 0 --junit "$work/invalid.xml" "$work/one.pirk" "$work/expect-kind.pirk"
python3 - "$work/invalid.xml" <<'PY' || failures=$((failures + 1))
import sys, xml.etree.ElementTree as ET
suite = ET.parse(sys.argv[1]).getroot().find("testsuite")
cases = suite.findall("testcase")
assert suite.get("tests") == "2" and suite.get("errors") == "1" and suite.get("skipped") == "1", suite.attrib
assert cases[0].find("skipped") is not None, ET.tostring(cases[0])
assert "expect-kind.pirk:2: unknown kind" in cases[1].find("error").get("message"), ET.tostring(cases[1])
print("ok: the report of an invalid run names the invalid file")
PY

# A busy port: a first pirk-host holds one, a second is refused it.
"$host" --port 0 "$work/hold.pirk" >"$work/holder.out" 2>&1 </dev/null &
holder_pid=$!
port=""
for _ in $(seq 1 200); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/holder.out")
  [ -n "$port" ] && break
  kill -0 "$holder_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "FAIL: the first pirk-host never said where it listens"
  failures=$((failures + 1))
else
  expect 4 "cannot listen on 127.0.0.1:$port" --port "$port" "$work/one.pirk"
  if "$host" --help | grep -q -- "--web"; then
    if "$host" --help | grep -q "this build has no web front end"; then
      expect 5 "this build has no web front end" --web 0 --port 0 "$work/one.pirk"
    else
      expect 4 "cannot listen on 127.0.0.1:$port for the web page" --port 0 --web "$port" "$work/one.pirk"
      expect 2 "--lan: 10.77.0.300 is not an IPv4 address" --port 0 --web 0 --lan 10.77.0.300 "$work/one.pirk"
    fi
  fi
fi

# A signal stops the run as its end would, and a scenario it cut short failed.
if kill -0 "$holder_pid" 2>/dev/null; then
  kill -INT "$holder_pid"
  wait "$holder_pid"
  status=$?
  if [ "$status" -ne 1 ] || ! grep -q "stopping: a signal came" "$work/holder.out" ||
    ! grep -q "hold.pirk:1: the host is stopping" "$work/holder.out"; then
    echo "FAIL: a scenario stopped by SIGINT gave $status (wanted 1) and:"
    sed 's/^/  | /' "$work/holder.out"
    failures=$((failures + 1))
  else
    echo "ok: SIGINT during a scenario -> 1"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "exit_codes_test: $failures case(s) failed"
  exit 1
fi
echo "exit_codes_test: every case gave its code"
