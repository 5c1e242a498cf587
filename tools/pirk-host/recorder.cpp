/*
 * Turns the events of a session, reported one at a time, into the lines of a scenario file. Each
 * event measures the time since the one before it: a command gets that gap as waits ahead of it,
 * while an expected frame or the end of the game turns it into a timeout. Lines pass through
 * line_locked(), which keeps them in memory and, once write_to() has opened a file, appends them
 * there too. One mutex covers the public calls, so the lines stand in the order in which the
 * events took it.
 */
#include "recorder.h"

#include <algorithm>

#include "pattern.h"

namespace pirk_host {

namespace {

// A frame that comes this long after the previous event gets an expect that
// waits twice as long, so that a slow answer of the session is no failure of
// its replay.
constexpr std::uint64_t slow_answer_ms = default_wait_timeout_ms / 2;

std::string comment(const std::string &why, const std::string &text)
{
    std::string line = "# " + why + ": " + text;
    if (line.size() > 300)
        line = line.substr(0, 300) + "...";
    // A line break inside the text would end the comment, and the rest would be read as a scenario
    // line of its own.
    for (char &c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    return line;
}

// The bound of a wait for something that came `elapsed_ms` after the event
// before it.
std::uint64_t bound(std::uint64_t elapsed_ms)
{
    if (elapsed_ms < slow_answer_ms)
        return default_wait_timeout_ms;
    return std::min<std::uint64_t>(elapsed_ms * 2, max_wait_ms);
}

}  // namespace

Recorder::Recorder(Clock clock_) : clock(std::move(clock_))
{
    // Calling an empty std::function throws, so the default is put in before the first reading.
    if (!clock)
        clock = [] { return std::chrono::steady_clock::now(); };
    // No lock is needed in the constructor, as no other thread can have the object yet. The first
    // gap counts from here.
    last_event = clock();
    line_locked("# A session recorded by pirk-host. To play it again, start pirk-host with");
    line_locked("# this file and then the game, as at the start of the session.");
}

bool Recorder::write_to(const std::string &path, std::string &error)
{
    pirk::MutexLock lock(mutex);
    file.open(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    // Set under the same lock that copies `kept`, so no line is missed or doubled between the copy
    // and the first line appended.
    writing = true;
    file << kept;
    file.flush();
    // The file did open, so a failed write is left for file_ok() to report and the result stays
    // true.
    if (!file)
        file_error = "cannot write " + path;
    return true;
}

bool Recorder::file_ok(std::string &error) const
{
    pirk::MutexLock lock(mutex);
    error = file_error;
    return file_error.empty();
}

std::string Recorder::text() const
{
    pirk::MutexLock lock(mutex);
    return kept;
}

bool Recorder::complete() const
{
    pirk::MutexLock lock(mutex);
    return !truncated;
}

std::uint64_t Recorder::elapsed_locked()
{
    const auto now = clock();
    // A clock that has not moved forward gives zero, since the unsigned result cannot hold a
    // negative gap.
    const auto elapsed = now > last_event ? now - last_event : std::chrono::steady_clock::duration();
    last_event = now;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void Recorder::pause_locked(std::uint64_t ms)
{
    // Rounded to the step; a wait is at most max_wait_ms, so a longer pause
    // takes several.
    ms = (ms + pause_step_ms / 2) / pause_step_ms * pause_step_ms;
    // After the rounding, 4 ms has become 0 and writes nothing, 5 to 14 ms have become 10, and 15
    // ms has become 20.
    while (ms > 0) {
        const std::uint64_t part = std::min(ms, max_wait_ms);
        line_locked("wait " + std::to_string(part));
        ms -= part;
    }
}

void Recorder::line_locked(const std::string &line)
{
    // Once a line did not fit, later and shorter ones are left out too, so `kept` is an unbroken
    // start of the session. The 1 counts the line break.
    if (!truncated) {
        if (kept.size() + line.size() + 1 > kept_limit)
            truncated = true;
        else
            kept += line + '\n';
    }
    if (writing && file_error.empty()) {
        file << line << '\n';
        file.flush();
        if (!file)
            file_error = "the recording could not be written to its end";
    }
}

void Recorder::command_ran(const Command &command)
{
    pirk::MutexLock lock(mutex);
    pause_locked(elapsed_locked());
    line_locked(command_line(command));
}

void Recorder::frame_arrived(const GameFrame &frame)
{
    pirk::MutexLock lock(mutex);
    // Taken before the checks below, so that a frame which only becomes a comment is still the
    // event from which the next gap is measured.
    const std::uint64_t elapsed = elapsed_locked();
    if (frame.kind == FrameKind::other) {
        line_locked(comment("not checked, the game sent", frame.description));
        return;
    }
    if (frame.bad_client || (frame.names_client && frame.client == "all")) {
        line_locked(comment("not checked, no expect names its client", frame.description));
        return;
    }
    if (frame.kind == FrameKind::message && frame.message_kind != "string" &&
        frame.message_kind != "bytes") {
        line_locked(comment("not checked, of no kind an expect names", frame.description));
        return;
    }
    Command expect;
    expect.to_all = !frame.names_client;
    expect.client = frame.client;
    expect.name = frame.name;
    expect.type = frame.message_kind;
    expect.pattern = literal_pattern(frame.text);
    expect.timeout_ms = bound(elapsed);
    switch (frame.kind) {
    case FrameKind::connect:
        // The wait says the game is there; the expect checks what it said.
        {
            Command wait;
            wait.kind = CommandKind::wait_connect;
            wait.timeout_ms = expect.timeout_ms;
            line_locked(command_line(wait));
        }
        expect.kind = CommandKind::expect_connect;
        // The wait written above has already allowed for the gap.
        expect.timeout_ms = default_wait_timeout_ms;
        break;
    case FrameKind::variable: expect.kind = CommandKind::expect_variable; break;
    case FrameKind::layout: expect.kind = CommandKind::expect_layout; break;
    default: expect.kind = CommandKind::expect_message; break;
    }
    const std::string line = command_line(expect);
    if (line.size() > max_line_length) {
        line_locked(comment("not checked, too long for a line", frame.description));
        return;
    }
    line_locked(line);
}

void Recorder::game_left()
{
    pirk::MutexLock lock(mutex);
    Command wait;
    wait.kind = CommandKind::wait_disconnect;
    wait.timeout_ms = bound(elapsed_locked());
    line_locked(command_line(wait));
}

}  // namespace pirk_host
