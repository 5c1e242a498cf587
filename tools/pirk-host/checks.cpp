// The checks on what the game sends: the frames each expect looks at, the
// expects themselves and the faults of a scenario.
#include "host.h"

#include <algorithm>
#include <chrono>

#include "connection.h"
#include "protocol.h"

namespace pirk_host {

namespace {

// How many frames a failed check lists, and about how long its text may get.
constexpr std::size_t frames_shown = 5;
constexpr std::size_t recent_kept = 8;

const char *kind_name(FrameKind kind)
{
    switch (kind) {
    case FrameKind::connect: return "connect";
    case FrameKind::variable: return "variable";
    case FrameKind::layout: return "layout";
    case FrameKind::message: return "message";
    default: return "frame";
    }
}

}  // namespace

void Host::set_observer(SessionObserver *observer_)
{
    pirk::MutexLock lock(mutex);
    observer = observer_;
}

void Host::set_check_refusals(bool on)
{
    pirk::MutexLock lock(mutex);
    check_refusals = on;
}

std::string Host::take_fault()
{
    pirk::MutexLock lock(mutex);
    std::string taken = std::move(fault);
    fault.clear();
    return check_refusals ? taken : std::string();
}

void Host::start_over()
{
    std::shared_ptr<Connection> connection;
    {
        pirk::MutexLock lock(mutex);
        connection = std::move(current);
        if (connection) {
            // Ended as at stop: what the scenario sent last still reaches
            // the game, within the write deadline.
            connection->closed_by_host = true;
            connection->has_flush_deadline = true;
            connection->flush_deadline = std::chrono::steady_clock::now() + write_deadline;
            finish_locked(*connection);
        }
        // All at once with taking the connection away: the game may be back
        // before the old one is closed, and what it says then counts.
        model = ClientModel();
        client_views.clear();
        session_view = ClientView();
        has_web_root = false;
        web_root.clear();
        reply_mode = ReplyMode::automatic;
        reply_code.clear();
        consumed = received;
        messages_consumed = messages_received;
        for (Unchecked &kind : unchecked)
            kind = Unchecked();
        recent.clear();
        fault.clear();
        notify_locked();
    }
    if (connection) {
        end_connection(*connection);
        print("closed connection " + std::to_string(connection->number) +
              ": the next scenario starts on a new one, with no clients");
    } else {
        print("the next scenario starts with no clients");
    }
}

void Host::take_frame_locked(Connection &connection, const GameMessage &message)
{
    GameFrame frame = game_frame(message);
    frame.number = ++received;
    if (frame.kind == FrameKind::message)
        ++messages_received;
    if (frame.kind == FrameKind::connect && !connection.announced) {
        connection.announced = true;
        connection.web_root = frame.text;
    }
    if (observer)
        observer->frame_arrived(frame);
    recent.push_back(frame);
    if (recent.size() > recent_kept)
        recent.pop_front();
    if (frame.kind == FrameKind::other)
        return;
    Unchecked &kind = unchecked[static_cast<std::size_t>(frame.kind)];
    kind.bytes += frame.text.size();
    kind.frames.push_back(std::move(frame));
    while (kind.frames.size() > unchecked_frames_limit || kind.bytes > unchecked_bytes_limit) {
        kind.bytes -= kind.frames.front().text.size();
        kind.frames.pop_front();
        ++kind.dropped;
    }
}

void Host::answered_locked(bool delivered, const std::string &code, const GameMessage &message)
{
    if (!message.is_application_message)
        return;
    std::string answer = delivered ? std::string("delivered")
                         : code.empty() ? std::string("no answer")
                                        : "not delivered, " + code;
    // The frame was kept just before it was answered, under the same lock.
    Unchecked &kind = unchecked[static_cast<std::size_t>(FrameKind::message)];
    GameFrame *frame = !kind.frames.empty() && kind.frames.back().number == received
                           ? &kind.frames.back()
                           : nullptr;
    if (frame)
        frame->answer = answer;
    if (!delivered && !code.empty() && reply_mode == ReplyMode::automatic && check_refusals &&
        fault.empty()) {
        GameFrame shown_frame = frame ? *frame : game_frame(message);
        shown_frame.answer = answer;
        fault = "expected the game's messages to go to connected clients in the list, got " +
                shown(shown_frame);
        changed.notify_all();
    }
}

std::string Host::check_locked(pirk::MutexLock &lock, const Command &command)
{
    if (command.kind == CommandKind::expect_nothing) {
        const std::uint64_t start = received;
        std::string error =
            wait_locked(lock, command.count, [&]() PIRK_REQUIRES(mutex) { return received > start; });
        if (check_refusals && !fault.empty())
            return error;
        if (received == start)
            return error == "the host is stopping" ? error : std::string();
        std::string got = "frame " + std::to_string(start + 1);
        for (const GameFrame &frame : recent) {
            if (frame.number == start + 1)
                got = shown(frame);
        }
        return "expected " + expectation(command) + ", got " + got;
    }

    const FrameKind kind = expected_kind(command);
    Unchecked &frames = unchecked[static_cast<std::size_t>(kind)];
    std::uint64_t looked_at = 0;  // the number of the last frame compared
    std::size_t found = 0;
    bool matched = false;
    auto look = [&]() PIRK_REQUIRES(mutex) {
        auto from = std::upper_bound(
            frames.frames.begin(), frames.frames.end(), looked_at,
            [](std::uint64_t number, const GameFrame &frame) { return number < frame.number; });
        for (auto at = from; at != frames.frames.end(); ++at) {
            looked_at = at->number;
            if (frame_matches(command, *at)) {
                found = static_cast<std::size_t>(at - frames.frames.begin());
                matched = true;
                return true;
            }
        }
        return false;
    };
    const std::string error = wait_locked(lock, command.timeout_ms, look);
    if (check_refusals && !fault.empty())
        return error;
    if (matched) {
        // The frames it passed are skipped for good, and so is the match.
        for (std::size_t i = 0; i <= found; ++i) {
            frames.bytes -= frames.frames.front().text.size();
            frames.frames.pop_front();
        }
        return {};
    }
    if (error == "the host is stopping")
        return error;
    std::string got;
    const std::size_t count = frames.frames.size();
    if (count == 0 && frames.dropped == 0) {
        got = std::string("no ") + kind_name(kind) + " in " + std::to_string(command.timeout_ms) +
              " ms";
    } else {
        if (frames.dropped > 0)
            got = std::to_string(frames.dropped) + " " + kind_name(kind) +
                  " frames too many to keep, then ";
        if (count > frames_shown)
            got += std::to_string(count) + " that did not match, the last " +
                   std::to_string(frames_shown) + ": ";
        for (std::size_t i = count > frames_shown ? count - frames_shown : 0; i < count; ++i) {
            got += shown(frames.frames[i]);
            if (i + 1 < count)
                got += "; ";
        }
    }
    return "expected " + expectation(command) + ", got " + got;
}

}  // namespace pirk_host
