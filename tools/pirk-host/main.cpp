// pirk-host: the development host service. Games built on libolv_pirk connect
// to it as to the real host, and the developer plays the remote clients from
// its console or from a scenario file.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients.h"
#include "commands.h"
#include "host.h"
#include "junit.h"
#include "recorder.h"
#include "runner.h"
#ifdef PIRK_HOST_WEB
#include "web.h"
#endif

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

// The real host service's port, where the library always connects.
constexpr unsigned short default_port = 5516;
// The web page's port: the next one, easy to remember beside it.
constexpr unsigned short default_web_port = 5517;

// One exit code per class of failure, so that a script can tell them apart.
enum Exit {
    exit_ok = 0,
    exit_run_failed = 1,        // a check failed or a command could not run (a wait ran out...),
                                // or frames queued for the game never reached it at stop
    exit_usage = 2,             // bad options, or a file to write cannot be created
    exit_scenario_invalid = 3,  // the scenario cannot be read, parsed or applied
    exit_cannot_listen = 4,     // a port is busy or cannot be listened on
    exit_no_web = 5,            // --web, in a build without the web front end
};

#ifdef PIRK_HOST_WEB
const char web_note[] = "";
#else
const char web_note[] = " (this build has no web front end: it was built without cpp-httplib)";
#endif

void usage(std::FILE *to)
{
    std::fprintf(to,
                 "usage: pirk-host [--port <port>] [--web [<port>] [--lan [<address>]]] [--check]\n"
                 "                 [--record <file>] [--junit <file>] [<scenario file>...]\n"
                 "Listens on 127.0.0.1 (port %u) as the host service does. Without a scenario\n"
                 "it reads commands from the console; with one it runs the file and exits.\n"
                 "Several files run in order, each on a new connection of the game with no\n"
                 "clients. --check only validates the scenarios. --record writes the session\n"
                 "as a scenario that plays it again and checks the game's answers. --junit\n"
                 "writes a JUnit XML report, a test case per scenario file. --web also serves\n"
                 "a page on http://127.0.0.1:%u/ (or the port given) to play the clients from%s.\n"
                 "--lan also serves the page's port on this machine's LAN address (the one of\n"
                 "the interface with the default route, or the address given), where real\n"
                 "phones join as clients by the one-time code that the page shows.\n"
                 "Exit codes: 0 done, 1 a check or a command of a scenario failed or frames never\n"
                 "reached the game, 2 usage or a file that cannot be written, 3 invalid scenario,\n"
                 "4 a port cannot be listened on, 5 --web without the web front end.\n"
                 "Commands:\n%s",
                 static_cast<unsigned>(default_port), static_cast<unsigned>(default_web_port),
                 web_note, pirk_host::command_summary());
}

// Both the host's threads and the console print here, one whole line at a
// time, flushed at once so that a pipe shows the lines as they happen.
std::mutex output_mutex;

void print_line(const std::string &line)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    std::cout << "[host] " << line << std::endl;
}

void print_error(const std::string &line)
{
    std::lock_guard<std::mutex> lock(output_mutex);
    std::cout.flush();
    std::cerr << "pirk-host: " << line << std::endl;
}

bool read_port(const char *text, unsigned short &port)
{
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535)
        return false;
    port = static_cast<unsigned short>(value);
    return true;
}

#ifdef _WIN32
// Names and texts are UTF-8 both ways. A Windows console shows and reads them
// right only in the UTF-8 code page; the console outlives the host, so its
// own code pages come back at exit. Without a console (a pipe, a file) the
// calls fail and change nothing.
class ConsoleUtf8 {
public:
    ConsoleUtf8() : input(GetConsoleCP()), output(GetConsoleOutputCP())
    {
        SetConsoleCP(CP_UTF8);
        SetConsoleOutputCP(CP_UTF8);
    }
    ~ConsoleUtf8()
    {
        if (input != 0)
            SetConsoleCP(input);
        if (output != 0)
            SetConsoleOutputCP(output);
    }
    ConsoleUtf8(const ConsoleUtf8 &) = delete;
    ConsoleUtf8 &operator=(const ConsoleUtf8 &) = delete;

private:
    UINT input;
    UINT output;
};
#endif

// Set by SIGINT and SIGTERM. The run then stops as at its end: what is
// queued for the game is written (or counted) before pirk-host exits.
// A lock-free atomic, which a handler may set and another thread (the
// watcher in main()) may read.
std::atomic<bool> stop_signal{false};
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets stop_signal");

void on_stop_signal(int)
{
    stop_signal.store(true);
}

#ifndef _WIN32
// The signals that stop pirk-host go to the main thread only: blocked before
// the host's threads start (they inherit the mask), taken again once they
// run, so that a signal interrupts the console's read.
void block_stop_signals(bool block)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}
#endif

void catch_stop_signals()
{
#ifdef _WIN32
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
#else
    // Without SA_RESTART, so that a read of the console it interrupts
    // returns instead of going on.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    block_stop_signals(false);
#endif
}

// With the web page, the end of the console's input does not end the run:
// pirk-host may well be started with no terminal at all. It goes on until
// Ctrl-C or SIGTERM.
void serve_until_signal()
{
    if (!stop_signal)
        print_line("the console's input ended; the web page keeps running until Ctrl-C");
    while (!stop_signal)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

int run_console(pirk_host::Host &host, bool web)
{
    print_line("type commands, help lists them; quit or end of input stops");
    std::string text;
    int number = 0;
    while (std::getline(std::cin, text)) {
        ++number;
        pirk_host::ParseResult parsed = pirk_host::parse_command(text);
        if (!parsed.error.empty()) {
            print_error("stdin:" + std::to_string(number) + ": " + parsed.error);
            continue;
        }
        if (!parsed.command)
            continue;
        if (parsed.command->kind == pirk_host::CommandKind::quit)
            return exit_ok;
        std::string error = host.execute(*parsed.command);
        if (!error.empty())
            print_error("stdin:" + std::to_string(number) + ": " + error);
    }
    if (web)
        serve_until_signal();
    return exit_ok;
}

// Reads and checks a whole scenario; false after printing why it cannot run.
bool load_scenario(const std::string &path, std::vector<pirk_host::ScenarioLine> &lines,
                   std::string &fault_text)
{
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        fault_text = "cannot read " + path + ": " +
                     (errno ? std::strerror(errno) : "the file cannot be opened");
        print_error(fault_text);
        return false;
    }
    pirk_host::ScenarioFault fault;
    if (!pirk_host::parse_scenario(file, lines, fault) ||
        !pirk_host::check_scenario(lines, fault)) {
        if (fault.line == 0)
            fault_text = "cannot read " + path + ": " +
                         (errno ? std::strerror(errno) : fault.message.c_str());
        else
            fault_text = path + ":" + std::to_string(fault.line) + ": " + fault.message;
        print_error(fault_text);
        return false;
    }
    return true;
}

std::string utc_now()
{
    std::time_t now = std::time(nullptr);
    char text[32] = "";
    if (const std::tm *utc = std::gmtime(&now))
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    return text;
}

// Creates (or empties) a file the run writes later, so that a path that
// cannot be written stops the run before it starts.
bool can_write(const std::string &path, const char *option)
{
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file)
        return true;
    print_error(std::string(option) + ": cannot write " + path + ": " +
                (errno ? std::strerror(errno) : "the file cannot be created"));
    return false;
}

bool write_report(const std::string &path, const std::vector<pirk_host::TestCaseReport> &cases,
                  const std::string &timestamp)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << pirk_host::junit_report(cases, timestamp);
    file.flush();
    if (file)
        return true;
    print_error("--junit: cannot write " + path);
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    ConsoleUtf8 console_utf8;
#endif
    unsigned short port = default_port;
    bool web = false;
    unsigned short web_port = default_web_port;
    bool lan = false;
    std::string lan_address;
    bool check_only = false;
    std::string record_path;
    std::string junit_path;
    std::vector<std::string> scenarios;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            usage(stdout);
            return 0;
        } else if (argument == "--port") {
            if (i + 1 >= argc || !read_port(argv[i + 1], port)) {
                print_error("--port needs a port number from 0 to 65535");
                return exit_usage;
            }
            ++i;
        } else if (argument == "--web") {
            web = true;
            // An optional port: a next word that is a number.
            if (i + 1 < argc && read_port(argv[i + 1], web_port))
                ++i;
        } else if (argument == "--lan") {
            lan = true;
            // An optional address: a next word of digits and dots.
            if (i + 1 < argc && argv[i + 1][0] != '\0' &&
                std::string(argv[i + 1]).find_first_not_of("0123456789.") == std::string::npos)
                lan_address = argv[++i];
        } else if (argument == "--check") {
            check_only = true;
        } else if (argument == "--record" || argument == "--junit") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                print_error(argument + " needs a file name");
                return exit_usage;
            }
            (argument == "--record" ? record_path : junit_path) = argv[++i];
        } else if (!argument.empty() && argument[0] == '-') {
            print_error("unknown option " + argument);
            usage(stderr);
            return exit_usage;
        } else {
            scenarios.push_back(argument);
        }
    }
    if (lan && !web) {
        print_error("--lan needs --web: the phones join through the web page");
        return exit_usage;
    }
    if (check_only && scenarios.empty()) {
        print_error("--check needs a scenario file");
        return exit_usage;
    }
    if (!junit_path.empty() && scenarios.empty()) {
        print_error("--junit needs a scenario file");
        return exit_usage;
    }
    if (!record_path.empty() && scenarios.size() > 1) {
        // Each file starts on clients of its own, which one recording
        // cannot play.
        print_error("--record takes at most one scenario file");
        return exit_usage;
    }
    if (!junit_path.empty() && !check_only && !can_write(junit_path, "--junit"))
        return exit_usage;

    // Every scenario is read and checked whole before the port is even
    // opened: a fault on its last line must not leave a half-played run
    // behind.
    const std::string timestamp = utc_now();
    std::vector<std::vector<pirk_host::ScenarioLine>> plans(scenarios.size());
    std::vector<pirk_host::TestCaseReport> reports(scenarios.size());
    bool all_valid = true;
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
        reports[i].file = scenarios[i];
        std::string fault;
        if (!load_scenario(scenarios[i], plans[i], fault)) {
            all_valid = false;
            reports[i].outcome = pirk_host::TestCaseReport::Outcome::invalid;
            reports[i].message = fault;
        } else if (check_only) {
            print_line(scenarios[i] + ": " + std::to_string(plans[i].size()) +
                       (plans[i].size() == 1 ? " command" : " commands") + ", all valid");
        }
    }
    if (!all_valid || check_only) {
        if (!all_valid && !junit_path.empty()) {
            for (pirk_host::TestCaseReport &report : reports) {
                if (report.outcome == pirk_host::TestCaseReport::Outcome::passed) {
                    report.outcome = pirk_host::TestCaseReport::Outcome::not_run;
                    report.message = "not run: another scenario of the run is invalid";
                }
            }
            write_report(junit_path, reports, timestamp);
        }
        return all_valid ? exit_ok : exit_scenario_invalid;
    }

#ifndef PIRK_HOST_WEB
    if (web) {
        print_error("--web: this build has no web front end: pirk-host was built without "
                    "cpp-httplib (Debian: libcpp-httplib-dev)");
        return exit_no_web;
    }
#endif

    // The page can always download the session; --record also writes it to
    // a file as it goes.
    std::unique_ptr<pirk_host::Recorder> recorder;
    if (web || !record_path.empty()) {
        recorder.reset(new pirk_host::Recorder());
        std::string error;
        if (!record_path.empty() && !recorder->write_to(record_path, error)) {
            print_error("--record: " + error + ": " + std::strerror(errno));
            return exit_usage;
        }
    }

#ifndef _WIN32
    block_stop_signals(true);
#endif
    pirk_host::Host host(print_line);
    if (recorder)
        host.set_observer(recorder.get());
    if (!host.listen(port)) {
        print_error("cannot listen on 127.0.0.1:" + std::to_string(port) +
                    " (is another host service running?)");
        return exit_cannot_listen;
    }
#ifdef PIRK_HOST_WEB
    if (!lan_address.empty() && !pirk_host::WebFrontEnd::is_ipv4(lan_address)) {
        print_error("--lan: " + lan_address + " is not an IPv4 address");
        host.stop();
        return exit_usage;
    }
    if (lan && lan_address.empty()) {
        lan_address = pirk_host::WebFrontEnd::default_lan_address();
        if (lan_address.empty()) {
            print_error("--lan: no interface with a default route and an IPv4 address; "
                        "give the address: --lan <address>");
            host.stop();
            return exit_usage;
        }
    }
    pirk_host::WebFrontEnd page(host, print_line);
    if (recorder)
        page.set_recording([&recorder](std::string &text) {
            text = recorder->text();
            return recorder->complete();
        });
    if (web && !page.listen(web_port, lan_address)) {
        print_error("cannot listen on 127.0.0.1:" + std::to_string(web_port) +
                    (lan_address.empty() ? std::string() : " and " + lan_address + ":" + std::to_string(web_port)) +
                    " for the web page (is another pirk-host running? --web <port> picks "
                    "another)");
        host.stop();
        return exit_cannot_listen;
    }
#endif
    // A signal makes a command that waits give up at once; the run then ends
    // as it would at its end.
    std::atomic<bool> finished{false};
    std::thread watcher([&] {
        while (!finished.load()) {
            if (stop_signal) {
                print_line("stopping: a signal came");
                host.interrupt();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    catch_stop_signals();  // after the watcher started, with them blocked
    int result = exit_ok;
    if (scenarios.empty()) {
        result = run_console(host, web);
    } else {
        host.set_check_refusals(true);
        for (std::size_t i = 0; i < scenarios.size(); ++i) {
            if (i > 0 && !stop_signal)
                host.start_over();
            pirk_host::ScenarioRun run = pirk_host::run_scenario(
                host, scenarios[i], plans[i], print_line, [] { return stop_signal.load(); });
            reports[i].seconds = run.seconds;
            if (!run.passed) {
                print_error(run.failure);
                reports[i].outcome = pirk_host::TestCaseReport::Outcome::failed;
                reports[i].message = run.failure;
                result = exit_run_failed;
            }
        }
    }
    finished.store(true);
    watcher.join();
#ifdef PIRK_HOST_WEB
    page.stop();
#endif
    // Every frame printed as sent must have reached the game: one that was
    // still queued and could not be written in time fails the run.
    const std::size_t lost = host.stop();
    host.set_observer(nullptr);
    if (lost > 0) {
        print_error(std::to_string(lost) + (lost == 1 ? " frame" : " frames") +
                    " queued for the game never reached it");
        if (result == exit_ok)
            result = exit_run_failed;
    }
    if (recorder) {
        std::string error;
        if (!recorder->file_ok(error)) {
            print_error("--record: " + error);
            if (result == exit_ok)
                result = exit_run_failed;
        }
    }
    if (!junit_path.empty() && !write_report(junit_path, reports, timestamp) && result == exit_ok)
        result = exit_run_failed;
    print_line("stopped");
    return result;
}
