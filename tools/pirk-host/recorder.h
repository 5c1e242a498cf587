#ifndef PIRK_HOST_RECORDER_H
#define PIRK_HOST_RECORDER_H

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

#include "game_frames.h"
#include "thread_annotations.h"

namespace pirk_host {

// Writes a session as a scenario that plays it again: the commands that
// changed what the game sees, as typed or clicked, with `wait <ms>` for the
// pauses before them; what the game sent as expect lines in the order it came
// ("wait connect" and "expect connect" for each connection it announced,
// "wait disconnect" when it left). Playing the file against the same game
// reproduces the session and checks that the game still answers the same
// way. Frames that no expect can name (not JSON, of an unknown type, with a
// "clientId" that is not a text) become comments.
class Recorder : public SessionObserver {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` gives the time of each event; the steady clock by default.
    explicit Recorder(Clock clock = Clock());

    // Also writes every line to `path` as it comes, flushed at once, so that
    // a session that is interrupted keeps what it had. False with `error` set
    // when the file cannot be created.
    bool write_to(const std::string &path, std::string &error);
    // False once a write to the file failed; `error` says why.
    bool file_ok(std::string &error) const;

    // The recording so far. The copy kept in memory stops at
    // `kept_limit` bytes; complete() tells whether it holds everything.
    std::string text() const;
    bool complete() const;
    static constexpr std::size_t kept_limit = 64u << 20;

    // The pause below which no wait is written, and the step it is rounded to.
    static constexpr std::uint64_t pause_step_ms = 10;

    void command_ran(const Command &command) override;
    void frame_arrived(const GameFrame &frame) override;
    void game_left() override;

private:
    // Milliseconds since the previous event, which this one becomes.
    std::uint64_t elapsed_locked() PIRK_REQUIRES(mutex);
    void pause_locked(std::uint64_t ms) PIRK_REQUIRES(mutex);
    void line_locked(const std::string &line) PIRK_REQUIRES(mutex);

    Clock clock;
    mutable pirk::Mutex mutex;  // guards everything below
    std::chrono::steady_clock::time_point last_event PIRK_GUARDED_BY(mutex);
    std::string kept PIRK_GUARDED_BY(mutex);
    bool truncated PIRK_GUARDED_BY(mutex) = false;
    std::ofstream file PIRK_GUARDED_BY(mutex);
    bool writing PIRK_GUARDED_BY(mutex) = false;
    std::string file_error PIRK_GUARDED_BY(mutex);
};

}  // namespace pirk_host

#endif
