// test-labels: unit;threads
// The input forwarding task against a scripted management server on
// loopback, with stand-in input tasks whose events and endings the tests
// control.
#include "server/input.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "http_test_server.hpp"
#include "log_capture.hpp"
#include "wait_until.hpp"

namespace ruzurizura {
namespace {

using namespace std::chrono_literals;
using kiosk_input::InputEvent;
using kiosk_input::InputSender;
using kiosk_runtime::JoinHandle;
using kiosk_input::NfcCard;
using kiosk_input::StreamDeckKey;

const std::string DEVICE_ID = "kiosk-07";
const std::string MARKER_REPLY = R"({"action":{"UrlChange":"about:marker"}})";

// An input task stand-in: hands its sender to the test and runs until the
// test ends it, by returning or by panicking.
struct StandIn {
    std::optional<InputSender> sender;
    std::optional<kiosk_runtime::OneshotSender> end;
    // Shared with the running task, so a test can set it after the start. It is read once the wait
    // is over, so it has to be set before `end` is sent.
    std::shared_ptr<std::atomic<bool>> panic = std::make_shared<std::atomic<bool>>(false);

    static kiosk_runtime::Awaitable<void> body(kiosk_runtime::OneshotReceiver end, std::shared_ptr<std::atomic<bool>> panic) {
        co_await end.wait();
        // An exception that leaves the task is what the runtime reports as a panic, with this text
        // as its message.
        if (*panic) throw std::runtime_error("reader on fire");
    }
};

class InputTaskTest : public ::testing::Test {
protected:
    InputTaskTest() {
        auto [tx, rx] = kiosk_runtime::make_channel<BidiRequest>(BIDI_CHANNEL_CAPACITY);
        bidi_sender_.emplace(std::move(tx));
        bidi_receiver_.emplace(std::move(rx));
        config_ = std::make_shared<const DeviceConfig>(DeviceConfig{server_.base_url(), DEVICE_ID});
    }

    ~InputTaskTest() override {
        // Ending both stand-ins and dropping their senders lets a task that
        // is still running end on its own; the runtime then stops cleanly.
        nfc_.sender.reset();
        desk_.sender.reset();
        nfc_.end.reset();
        desk_.end.reset();
        // A handle is valid only if the test called start() and has not finished that task yet, so
        // nothing is joined twice. The joins need the runtime, which is still alive here because
        // members go after this body.
        if (task_.valid()) finish();
        if (devices_.nfc.valid()) finish(devices_.nfc);
        if (devices_.desk.valid()) finish(devices_.desk);
    }

    InputTaskStarter starter(StandIn& stand_in, const char* name) {
        return [this, &stand_in, name](InputSender sender) {
            stand_in.sender.emplace(std::move(sender));
            // Held until the return, so whoever sees the name through started() also finds
            // `sender` and `end` filled in. That is what start() waits for.
            std::lock_guard lock(mutex_);
            started_.push_back(name);
            auto [end_tx, end_rx] = kiosk_runtime::make_oneshot();
            stand_in.end.emplace(std::move(end_tx));
            return kiosk_runtime::spawn(StandIn::body(std::move(end_rx), stand_in.panic));
        };
    }

    // Call at most once in a test, since it gives the browser sender away. Replies that the first
    // events need are best queued before it.
    void start() {
        auto [tx, rx] = kiosk_runtime::make_channel<InputEvent>(kiosk_input::INPUT_CHANNEL_CAPACITY);
        devices_ = spawn_input_device_tasks(std::move(tx), InputTaskStarters{starter(nfc_, "nfc"), starter(desk_, "desk")});
        task_ = spawn_input_task(std::move(rx), std::move(*bidi_sender_), config_);
        // Moving out of an optional leaves it engaged; the reset clears the husk, and the
        // forwarding task keeps the only sender.
        bidi_sender_.reset();
        ASSERT_TRUE(kiosk_test::wait_until([&] { return started().size() == 2; }));
    }

    // Waits for the end of `task` (the forwarding task unless another is
    // named) and gives its error text ("" for success).
    std::string finish() { return finish(task_); }
    // Blocks the test's thread until the task has ended, so the cause of the end must be set off
    // first. A panic of the task itself comes back as "join failure: ...", which keeps it apart
    // from an error the task returned.
    std::string finish(JoinHandle<Status>& task) {
        auto outcome = runtime_.block_on(
            [](JoinHandle<Status> h) -> kiosk_runtime::Awaitable<kiosk_runtime::JoinOutcome<Status>> {
                co_return co_await h.join();
            }(std::move(task)));
        // Makes the handle invalid, which tells the destructor that this task is already done.
        task = {};
        if (!outcome.joined()) return "join failure: " + outcome.join_error().description();
        return outcome.value().ok() ? "" : outcome.value().error().text();
    }

    std::vector<std::string> started() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    // Both helpers return void because a fatal gtest assertion needs that. They may be used after
    // start() and as long as the sender has not been reset.
    void press(std::uint8_t key) { ASSERT_TRUE(desk_.sender->blocking_send(StreamDeckKey{key})); }
    void read_card(const std::string& uid) { ASSERT_TRUE(nfc_.sender->blocking_send(NfcCard{uid})); }

    // Built by hand to pin the exact bytes, the order of the members included. Key 3 gives
    // {"device_id":"kiosk-07","source":1,"id":"3"}: the source is a number, the id a string.
    std::string body_of(std::uint32_t source, const std::string& id) {
        return R"({"device_id":")" + DEVICE_ID + R"(","source":)" + std::to_string(source) + R"(,"id":")" + id +
               R"("})";
    }

    // Takes what is there now and does not wait, so callers have to poll or synchronise first.
    std::vector<BidiRequest> drain_bidi() {
        std::vector<BidiRequest> out;
        while (auto request = bidi_receiver_->try_recv()) out.push_back(std::move(*request));
        return out;
    }

    // Sends one more event whose answer is a marked navigation and waits
    // for it: everything sent before has been dealt with by then.
    void sync() {
        // Queued before the press that it answers. Replies queued earlier must have their own
        // events sent before sync(), or the marker would answer one of those.
        server_.push_reply({.status = 200, .body = MARKER_REPLY});
        press(31);
        ASSERT_TRUE(kiosk_test::wait_until([&] { return marker_seen(); }));
    }

    // Has a side effect on each poll: requests before the marker move to `seen_` for the test to
    // compare. Anything drained behind the marker is dropped.
    bool marker_seen() {
        for (auto& request : drain_bidi()) {
            if (request == BidiRequest(Navigate{"about:marker"})) return true;
            seen_.push_back(std::move(request));
        }
        return false;
    }

    std::vector<std::string> lines(spdlog::level::level_enum level) {
        return capture_->messages(level, "ruzurizura::input");
    }

    // Declared first and so destroyed last, which lets it take log lines until the server and the
    // runtime are gone.
    kiosk_test::LogCapture capture_{"debug"};
    kiosk_test::HttpTestServer server_;
    kiosk_runtime::Runtime runtime_{2, 4};
    std::optional<BidiSender> bidi_sender_;
    std::optional<kiosk_runtime::Receiver<BidiRequest>> bidi_receiver_;
    SharedDeviceConfig config_;
    StandIn nfc_, desk_;
    std::mutex mutex_;
    std::vector<std::string> started_;
    std::vector<BidiRequest> seen_;  // requests that came before a marker
    JoinHandle<Status> task_;
    InputDeviceTasks devices_;
};

TEST_F(InputTaskTest, StartsTheNfcTaskFirstAndPostsEachEventAsItsRequest) {
    server_.set_default_reply({.status = 200, .body = "{}"});
    start();
    EXPECT_EQ(started(), (std::vector<std::string>{"nfc", "desk"}));

    press(3);
    press(0);
    read_card("04A2241A6F2C80");
    press(31);
    read_card("DEADBEEF");
    // The posts happen on the runtime's threads, so the test waits for all five before it compares
    // them.
    ASSERT_TRUE(kiosk_test::wait_until([&] { return server_.requests().size() == 5; }));

    // Source 1 is the Stream Deck and 0 the card reader. The two are mixed on purpose, so the
    // order across both devices is checked too.
    const std::string bodies[] = {body_of(1, "3"), body_of(1, "0"), body_of(0, "04A2241A6F2C80"), body_of(1, "31"),
                                  body_of(0, "DEADBEEF")};
    auto requests = server_.requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].target, "/api/v1/input");
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[i].body, bodies[i]);
    }
    EXPECT_TRUE(lines(spdlog::level::warn).empty());
    EXPECT_TRUE(lines(spdlog::level::info).empty());  // the task has no start line
}

struct ReplyCase {
    const char* name;
    kiosk_test::HttpReply reply;
    // What must reach the browser before the marker; empty when the reply asks for nothing or is
    // refused.
    std::vector<BidiRequest> requests;
    std::vector<std::string> debug_lines;
    // Only a prefix, because the text after a parse failure comes from the JSON parser.
    std::string warn_prefix;  // empty: no WARN line
};

class InputReplyTest : public InputTaskTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(InputReplyTest, TurnsTheReplyIntoAtMostOneBrowserRequest) {
    const auto& param = GetParam();
    server_.push_reply(param.reply);
    start();
    press(3);
    sync();

    EXPECT_EQ(seen_, param.requests);
    auto debug = lines(spdlog::level::debug);
    ASSERT_FALSE(debug.empty());
    // The marker is a navigation as well and logs a line of its own, always the last one, which is
    // not part of the case.
    debug.pop_back();  // the marker's
    EXPECT_EQ(debug, param.debug_lines);
    auto warn = lines(spdlog::level::warn);
    if (param.warn_prefix.empty()) {
        // The streamed part is evaluated only when the check fails, and then there is a first
        // element to show.
        EXPECT_TRUE(warn.empty()) << warn[0];
    } else {
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_TRUE(warn[0].starts_with(param.warn_prefix)) << warn[0];
    }
    // The event and the marker make two. A failed post that was tried again would make three.
    EXPECT_EQ(server_.requests().size(), 2u);
}

// The refused srcdoc change still logs its debug line but sends no request. The 500 reply carries
// a valid action on purpose, to show that the status is judged before the body. The case names
// become part of the test names, where gtest takes only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, InputReplyTest,
    ::testing::Values(
        ReplyCase{"UrlChange",
                  {.status = 200, .body = R"({"action":{"UrlChange":"about:blank"}})"},
                  {Navigate{"about:blank"}},
                  {"input triggered navigation to about:blank"},
                  ""},
        ReplyCase{"DomChange",
                  {.status = 200,
                   .body = R"({"action":{"DomChange":{"dom_element_id":"banner","dom_attribute":"class","dom_new_value":"alert"}}})"},
                  {SetAttribute{"banner", "class", "alert"}},
                  {"input triggered DOM change of class on #banner"},
                  ""},
        ReplyCase{"ScriptRunningDomChange",
                  {.status = 200,
                   .body = R"({"action":{"DomChange":{"dom_element_id":"frame","dom_attribute":"srcdoc","dom_new_value":"<script>alert(1)</script>"}}})"},
                  {},
                  {"input triggered DOM change of srcdoc on #frame"},
                  "input refusing a DOM change of srcdoc on #frame: it would run script in the shown page's origin"},
        ReplyCase{"EmptyObject", {.status = 200, .body = "{}"}, {}, {}, ""},
        ReplyCase{"NullAction", {.status = 200, .body = R"({"action":null})"}, {}, {}, ""},
        ReplyCase{"ServerError",
                  {.status = 500, .body = R"({"action":{"UrlChange":"about:blank"}})"},
                  {},
                  {},
                  "input event POST failed: server returned non-success status"},
        ReplyCase{"Undecodable",
                  {.status = 200, .body = R"({"action":"UrlChange"})"},
                  {},
                  {},
                  "input event POST failed: failed to parse input response: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputTaskTest, EventsDuringASlowPostArePostedAfterItInReadingOrder) {
    // Just the first answer is held back; the later posts get the default reply at once.
    server_.push_reply({.status = 200, .body = "{}", .delay_before_head = 600ms});
    server_.set_default_reply({.status = 200, .body = "{}"});
    start();
    read_card("00000001");
    // Makes sure the first post is under way before the other cards are read, so that they really
    // have to wait behind it.
    ASSERT_TRUE(kiosk_test::wait_until([&] { return server_.requests().size() == 1; }));
    read_card("00000002");
    read_card("00000003");
    read_card("00000004");
    ASSERT_TRUE(kiosk_test::wait_until([&] { return server_.requests().size() == 4; }));
    auto requests = server_.requests();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(requests[i].body, body_of(0, "0000000" + std::to_string(i + 1)));
    // Nothing else went out while the first POST waited for its answer: the
    // server sent that no sooner than 600 ms after the request came, and
    // the next request came after it.
    EXPECT_GE(requests[1].at - requests[0].at, 600ms);
}

TEST_F(InputTaskTest, GoneBrowserTaskIsLoggedPerActionAndPostingGoesOn) {
    server_.set_default_reply({.status = 200, .body = R"({"action":{"UrlChange":"about:blank"}})"});
    start();
    // Closes the browser's side before any event is sent, so both navigations fail to be handed
    // over.
    bidi_receiver_.reset();
    press(1);
    press(2);
    ASSERT_TRUE(kiosk_test::wait_until([&] { return lines(spdlog::level::warn).size() == 2; }));
    EXPECT_EQ(lines(spdlog::level::warn), (std::vector<std::string>(2, "failed to handle input response: channel closed")));
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(InputTaskTest, EndsWhenEveryInputSenderIsGone) {
    start();
    nfc_.sender.reset();
    desk_.sender.reset();
    EXPECT_EQ(finish(), "");
}

TEST_F(InputTaskTest, EndsWhenTheNfcTaskPanics) {
    server_.set_default_reply({.status = 200, .body = "{}"});
    start();
    *nfc_.panic = true;
    // send() uses the sender up, and the reset then clears the emptied optional. The panic flag is
    // already set, so the task throws as soon as it wakes.
    std::move(*nfc_.end).send();
    nfc_.end.reset();
    auto error = finish(devices_.nfc);
    // The task's number is given out by the runtime and differs between runs, so the pattern takes
    // any digits.
    EXPECT_TRUE(std::regex_match(
        error, std::regex(R"(NFC input task exited unexpectedly: task \d+ panicked with message "reader on fire")")))
        << error;
    // The Stream Deck's side is untouched: the task set decides what the
    // end of one input task means.
    EXPECT_FALSE(devices_.desk.is_finished());
}

TEST_F(InputTaskTest, EndsWhenTheStreamDeckTaskReturns) {
    start();
    // The panic flag is still false, so the body simply returns. Input tasks are meant to run on,
    // and even a quiet return counts as an error.
    std::move(*desk_.end).send();
    desk_.end.reset();
    auto error = finish(devices_.desk);
    EXPECT_TRUE(std::regex_match(error, std::regex(R"(StreamDeck input task exited unexpectedly: task \d+ returned)")))
        << error;
}

TEST_F(InputTaskTest, PanickingStreamDeckTaskEndsItAfterABurstOfEvents) {
    // Events arriving back to back do not hide the end of the input task
    // that sent them.
    server_.set_default_reply({.status = 200, .body = "{}"});
    start();
    for (std::uint8_t key = 0; key < 8; ++key) press(key);
    // All eight events are through before the task is ended, so the burst cannot be cut short by
    // the panic.
    ASSERT_TRUE(kiosk_test::wait_until([&] { return server_.requests().size() == 8; }));
    *desk_.panic = true;
    std::move(*desk_.end).send();
    desk_.end.reset();
    EXPECT_TRUE(finish(devices_.desk).starts_with("StreamDeck input task exited unexpectedly: task "));
}

TEST(InputRequests, CarryTheSourceAndIdOfEachEvent) {
    // A key's number becomes plain decimal text without padding, 7 giving "7" and 12 giving "12",
    // while a card's id is passed on unchanged. The device id "d" is the second argument of the
    // call.
    const std::pair<InputEvent, InputEventRequest> cases[] = {
        {StreamDeckKey{0}, {"d", SOURCE_STREAM_DECK, "0"}},
        {StreamDeckKey{7}, {"d", SOURCE_STREAM_DECK, "7"}},
        {StreamDeckKey{12}, {"d", SOURCE_STREAM_DECK, "12"}},
        {StreamDeckKey{31}, {"d", SOURCE_STREAM_DECK, "31"}},
        {NfcCard{"04A2241A6F2C80"}, {"d", SOURCE_NFC, "04A2241A6F2C80"}},
    };
    for (const auto& [event, request] : cases) EXPECT_EQ(make_input_event_request(event, "d"), request);
}

}  // namespace
}  // namespace ruzurizura
