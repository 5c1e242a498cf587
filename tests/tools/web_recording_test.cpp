// The page's download of the session as a scenario.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fake_game.h"
#include "recorder.h"
#include "web.h"

namespace {

// The recorder watches the host from before it listens, so the game's connect and the later
// commands land in its text. The test then compares what the web server hands out with that text,
// first without a valid token and then with it.
TEST(PirkHostWebRecording, ThePageDownloadsTheSessionWithItsTokenOnly)
{
    // On the heap, as ThreadSanitizer would take mutexes at reused stack
    // addresses for those of another test.
    auto owned_host = std::make_unique<pirk_host::Host>(nullptr);
    pirk_host::Host &host = *owned_host;
    pirk_host::Recorder recorder;
    host.set_observer(&recorder);
    ASSERT_TRUE(host.listen(0));
    pirk_host::WebFrontEnd web(host, nullptr);
    // The callback fills the string it is given and returns the recorder's own answer on
    // completeness. It holds a reference to the recorder, which outlives `web` because it is
    // declared earlier.
    web.set_recording([&recorder](std::string &text) {
        text = recorder.text();
        return recorder.complete();
    });
    ASSERT_TRUE(web.listen(0));
    httplib::Client http("127.0.0.1", web.port());
    http.set_read_timeout(30, 0);

    auto game = std::make_unique<pirk_test::FakeGame>(host.port());
    ASSERT_TRUE(game->announce("http://127.0.0.1:8080/g/"));
    ASSERT_EQ(host.execute(pirk_host::parse_command("wait connect").command.value()), "");
    const std::string origin = "http://127.0.0.1:" + std::to_string(web.port());
    auto posted = http.Post("/api/command", {{"Origin", origin}, {"X-Pirk-Token", web.token()}},
                            R"({"command":"add MOBILE \"Alice's phone\" phone-1"})", "application/json");
    ASSERT_TRUE(posted);
    ASSERT_EQ(posted->status, 200) << posted->body;

    // Two requests that must be refused: one without the header, and one with the right token plus
    // one more character, so that a comparison of the leading part alone would be caught.
    for (const httplib::Headers &headers :
         {httplib::Headers{}, httplib::Headers{{"X-Pirk-Token", web.token() + "0"}}}) {
        auto refused = http.Get("/api/recording", headers);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(refused->body.find("phone-1"), std::string::npos);
    }
    auto recording = http.Get("/api/recording", {{"X-Pirk-Token", web.token()}});
    ASSERT_TRUE(recording);
    EXPECT_EQ(recording->status, 200);
    EXPECT_EQ(recording->get_header_value("Content-Disposition"), "attachment; filename=\"session.pirk\"");
    EXPECT_EQ(recording->body, recorder.text());
    EXPECT_NE(recording->body.find("wait connect\nexpect connect \"http://127.0.0.1:8080/g/\"\n"),
              std::string::npos)
        << recording->body;
    EXPECT_NE(recording->body.find("add MOBILE \"Alice's phone\" phone-1\n"), std::string::npos)
        << recording->body;

    // A check cannot run from the page: it would hold the page's request.
    auto check = http.Post("/api/command", {{"Origin", origin}, {"X-Pirk-Token", web.token()}},
                           R"({"command":"expect nothing 10"})", "application/json");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->status, 400);
    web.stop();
    host.stop();
    // The recorder is declared after owned_host and is therefore destroyed before it; without this
    // reset the host would be left with a pointer to a dead observer.
    host.set_observer(nullptr);
}

}  // namespace
