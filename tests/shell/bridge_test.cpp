/*
 * Tests the way of a call from the page to its handler and back: the command name is looked up in
 * a table, the JSON arguments are read against the types listed there, and a dispatcher runs the
 * handler on a worker pool or on an ordered lane and encodes the answer. Most dispatch tests
 * install their own handlers and hold them with promises, so the test and not the clock decides
 * what happens first. Each dispatcher is declared after the variables its handlers capture by
 * reference, and so is destroyed before them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/args.hpp"
#include "bridge/command_table.hpp"
#include "bridge/dispatch.hpp"
#include "support/harness.hpp"
#include "support/sanitizers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

using bridge::Json;

// The order is sampled at the first, the 23rd and the last entry, so a command added, removed or
// moved across one of these places shows up here and the numbers must be changed with the table.
TEST(CommandTable, HoldsTheFortyNineCommandsInDeclarationOrder) {
    const auto table = bridge::command_table();
    ASSERT_EQ(table.size(), 49u);
    EXPECT_EQ(table.front().name, "register");
    EXPECT_EQ(table[22].name, "close_ssh_connection");
    EXPECT_EQ(table.back().name, "import_sessions");
    // Lookup is by the exact name: another letter case, a trailing space or an empty name finds
    // nothing and gives a null pointer.
    for (const char* name : {"Register", "login ", "", "plugin:dialog|open"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bridge::find_command(name), nullptr);
    }
    EXPECT_EQ(bridge::find_command("update_session")->args.size(), 12u);
}

// The arguments are kept as JSON text and not as a parsed value, so that the spelling of a number
// reaches the parser: 1e3 arrives as a floating point value and is refused for a u32, although it
// equals 1000.
struct ArgCase {
    const char* command;
    const char* args;      // JSON text of the call's argument value
    const char* expected;  // failure text, or "" when the arguments read
};

// One row per way an argument can be refused; the words of the reasons are ours, chosen once.
const ArgCase arg_cases[] = {
    {"login", R"({"username":"a"})",
     "invalid args `password` for command `login`: command login missing required key password"},
    {"login", R"([1,2])",
     "invalid args `username` for command `login`: command login missing required key username"},
    {"login", R"({"username":null,"password":"p"})",
     "invalid args `username` for command `login`: invalid type: null, expected a string"},
    {"create_folder", R"({"name":null})",
     "invalid args `name` for command `create_folder`: invalid type: null, expected a string"},
    {"login", R"({"username":5,"password":"p"})",
     "invalid args `username` for command `login`: invalid type: integer `5`, expected a string"},
    {"resize_ssh_pty", R"({"connectionId":"0","cols":-1})",
     "invalid args `cols` for command `resize_ssh_pty`: invalid value: integer `-1`, expected u32"},
    {"resize_ssh_pty", R"({"connectionId":"0","cols":80.5,"rows":24})",
     "invalid args `cols` for command `resize_ssh_pty`: invalid type: floating point `80.5`, expected u32"},
    {"resize_ssh_pty", R"({"connectionId":"0","cols":1e3,"rows":24})",
     "invalid args `cols` for command `resize_ssh_pty`: invalid type: floating point `1000.0`, expected u32"},
    {"resize_ssh_pty", R"({"connectionId":"0","cols":4294967295,"rows":0})", ""},
    {"resize_ssh_pty", R"({"connectionId":"0","cols":4294967296,"rows":0})",
     "invalid args `cols` for command `resize_ssh_pty`: invalid value: integer `4294967296`, expected u32"},
    {"close_ssh_connection", R"({"connectionId":"1"})",
     "invalid args `connectionId` for command `close_ssh_connection`: invalid type: string \"1\", expected "
     "u64"},
    {"close_ssh_connection", R"({"connectionId":18446744073709551615})", ""},
    {"close_ssh_connection", R"({"connectionId":18446744073709551616})",
     "invalid args `connectionId` for command `close_ssh_connection`: invalid type: floating point "
     "`1.8446744073709552e+19`, expected u64"},
    {"delete_session", R"({"sessionId":-9223372036854775808})", ""},
    {"delete_session", R"({"sessionId":9223372036854775808})",
     "invalid args `sessionId` for command `delete_session`: invalid value: integer `9223372036854775808`, "
     "expected i64"},
    {"save_session",
     R"({"name":"n","sessionType":"ssh","host":"h","port":65535,"username":"u","authType":"key"})", ""},
    {"save_session",
     R"({"name":"n","sessionType":"ssh","host":"h","port":65536,"username":"u","authType":"key","password":7})",
     "invalid args `port` for command `save_session`: invalid value: integer `65536`, expected u16"},
    {"save_session",
     R"({"name":"n","sessionType":"ssh","host":"h","port":0,"username":"u","authType":"key","password":7})",
     "invalid args `password` for command `save_session`: invalid type: integer `7`, expected a string"},
    {"toggle_folder_expanded", R"({"folderId":1,"isExpanded":1})",
     "invalid args `isExpanded` for command `toggle_folder_expanded`: invalid type: integer `1`, expected a "
     "boolean"},
    {"toggle_folder_expanded", R"({"folderId":1,"isExpanded":"true"})",
     "invalid args `isExpanded` for command `toggle_folder_expanded`: invalid type: string \"true\", "
     "expected a "
     "boolean"},
    {"update_sessions_order", R"({"sessionOrders":[]})", ""},
    {"update_sessions_order", R"({"sessionOrders":[[5]]})",
     "invalid args `sessionOrders` for command `update_sessions_order`: invalid length 1, expected a tuple "
     "of size 2"},
    {"update_sessions_order", R"({"sessionOrders":[[1,2],[5,1,2]]})",
     "invalid args `sessionOrders` for command `update_sessions_order`: invalid length 3, expected a tuple "
     "of size 2"},
    {"update_sessions_order", R"({"sessionOrders":[[1,"2"]]})",
     "invalid args `sessionOrders` for command `update_sessions_order`: invalid type: string \"2\", expected "
     "i64"},
    {"write_screenshot", R"({"path":"p","data":[]})", ""},
    {"write_screenshot", R"({"path":"p","data":[0,255,256]})",
     "invalid args `data` for command `write_screenshot`: invalid value: integer `256`, expected u8"},
    {"write_screenshot", R"({"path":"p","data":"AAE="})",
     "invalid args `data` for command `write_screenshot`: invalid type: string \"AAE=\", expected a sequence "
     "of u8"},
    {"sftp_create_directories_recursive", R"({"sftpId":0,"paths":["a",1]})",
     "invalid args `paths` for command `sftp_create_directories_recursive`: invalid type: integer `1`, "
     "expected a "
     "string"},
    {"get_folders", R"({})", ""},
    {"get_folders", R"({"parentId":null,"state":1,"app":"x"})", ""},
};

// Arguments are read in the table's order and the first bad one is reported. Two save_session rows
// show it: with port 65536 and password 7 the error names the port, and once the port is 0, which
// fits a u16, it names the password.
TEST(ReadArgs, RefusesTheFirstArgumentThatCannotBeRead) {
    for (const auto& c : arg_cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const auto* spec = bridge::find_command(c.command);
        ASSERT_NE(spec, nullptr);
        const auto read = bridge::read_args(*spec, Json::parse(c.args));
        // An empty expected text marks a row whose arguments must read; the reader's own message
        // is printed if they do not.
        if (*c.expected == '\0') {
            EXPECT_TRUE(read.ok()) << read.error().message();
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message(), c.expected);
        }
    }
}

// Repeats a whole text. The std::string constructor with a count repeats a single byte, which is
// not enough for characters of two or three bytes in UTF-8.
std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A text where another type belongs is quoted by its first hundred characters, a cut one marked:
// a call may carry megabytes, and its error text is sent back and shown.
TEST(ReadArgs, QuotesOnlyTheStartOfATextOfTheWrongType) {
    // The limit counts characters of the text, not bytes and not what the quoting adds. 150
    // two-byte characters are cut to 100, which is 200 bytes. A newline in the hundredth place
    // still counts as one, though it is shown as a backslash and an n. With 50 letters and 60
    // ill-formed bytes, 50 of those bytes fit as replacement characters and ten are dropped, so
    // the cut is marked.
    const struct {
        const char* name;
        std::string text;
        std::string quoted;
    } cases[] = {
        {"a hundred characters, whole", std::string(100, 'a'), "\"" + std::string(100, 'a') + "\""},
        {"20 MB", std::string(20'000'000, 'a'), "\"" + std::string(100, 'a') + "\u2026\""},
        {"characters, not bytes", repeated("\u00e9", 150), "\"" + repeated("\u00e9", 100) + "\u2026\""},
        {"an escape within the start", std::string(99, 'a') + "\n" + "bc",
         "\"" + std::string(99, 'a') + "\\n\u2026\""},
        {"ill-formed bytes count one each", std::string(50, 'a') + std::string(60, '\xff'),
         "\"" + std::string(50, 'a') + repeated("\ufffd", 50) + "\u2026\""},
    };
    // This command's `data` must be a sequence of u8, so a text there is refused whatever it
    // holds, and the test is free to choose its content.
    const auto* spec = bridge::find_command("write_screenshot");
    ASSERT_NE(spec, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = bridge::read_args(*spec, Json{{"path", "p"}, {"data", c.text}});
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().message(),
                  "invalid args `data` for command `write_screenshot`: invalid type: string " + c.quoted +
                      ", expected a sequence of u8");
    }
}

TEST(ReadArgs, MissingAndNullOptionalArgumentsMeanTheSame) {
    const auto* spec = bridge::find_command("save_session");
    const Json base = {{"name", "n"}, {"sessionType", "ssh"}, {"host", "h"},
                       {"port", 22},  {"username", "u"},      {"authType", "password"}};
    // The copy differs from the base only in the five optional keys, which are present with null
    // instead of being left out. Both calls must read, and neither may yield a value for them.
    Json with_nulls = base;
    for (const char* k : {"password", "key", "passphrase", "description", "folderId"})
        with_nulls[k] = nullptr;
    const auto a = bridge::read_args(*spec, base), b = bridge::read_args(*spec, with_nulls);
    ASSERT_TRUE(a.ok() && b.ok());
    // Arguments can also be read by their place in the table, counted from 0: places 6 to 9 are
    // the optional texts, 10 is the optional i64 and 3 is the port.
    for (std::size_t i = 6; i < 10; ++i) {
        EXPECT_FALSE(a->opt_text(i).has_value());
        EXPECT_FALSE(b->opt_text(i).has_value());
    }
    EXPECT_FALSE(b->opt_i64(10).has_value());
    EXPECT_EQ(a->u16(3), 22);
}

// Handlers read by key. A key that the command's table does not list, or lists with another type
// or optionality, is a handler that does not match its table: it throws, never reads as no value.
TEST(ReadArgs, ReadsByKeyOnlyWhatTheTableLists) {
    const auto* spec = bridge::find_command("update_session");
    // Some optional arguments are left out on purpose, so a listed key without a value, such as
    // password, can be told from a key the table does not list: the first reads as empty, the
    // second throws.
    const Json call = {{"sessionId", -4},   {"name", "n"},  {"sessionType", "ssh"},
                       {"host", "h"},       {"port", 2222}, {"username", "u"},
                       {"authType", "key"}, {"key", "k"},   {"folderId", 9}};
    const auto read = bridge::read_args(*spec, call);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->i64("sessionId"), -4);
    EXPECT_EQ(read->text("host"), "h");
    EXPECT_EQ(read->u16("port"), 2222);
    EXPECT_EQ(read->opt_text("key"), "k");
    EXPECT_FALSE(read->opt_text("password").has_value());
    EXPECT_EQ(read->opt_i64("folderId"), 9);

    using Read = void (*)(const bridge::Args&);
    // Each lambda captures nothing and so converts to a plain function pointer. The rows cover a
    // wrong letter case, an unlisted key, a wider integer, another type, an optional text read as
    // a required one and a required i64 read as optional. Even the harmless-looking cases throw: a
    // u16 would fit into a u32, but the handler and the table would still disagree.
    const struct {
        Read read;
        const char* text;
    } misreads[] = {
        {[](const bridge::Args& a) { (void)a.text("Host"); },
         "command `update_session` has no argument `Host`"},
        {[](const bridge::Args& a) { (void)a.text("id"); }, "command `update_session` has no argument `id`"},
        {[](const bridge::Args& a) { (void)a.u32("port"); },
         "argument `port` of command `update_session` is u16, not u32"},
        {[](const bridge::Args& a) { (void)a.text("sessionId"); },
         "argument `sessionId` of command `update_session` is i64, not a string"},
        {[](const bridge::Args& a) { (void)a.text("password"); },
         "argument `password` of command `update_session` is a string or null, not a string"},
        {[](const bridge::Args& a) { (void)a.opt_i64("sessionId"); },
         "argument `sessionId` of command `update_session` is i64, not i64 or null"},
    };
    for (const auto& m : misreads) {
        SCOPED_TRACE(m.text);
        try {
            m.read(*read);
            // Reached only when the read did not throw. An exception that is no std::logic_error
            // is not caught here and fails the test as well.
            ADD_FAILURE() << "read without complaint";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), m.text);
        }
    }
}

// The quick look at an input call's id: a value only where the full reader is sure to read the
// same one; every other shape is left to it (none).
TEST(PeekTextMember, FindsTheIdOnlyWhereTheFullReaderAgrees) {
    const struct {
        const char* text;
        std::optional<std::string> id;
    } rows[] = {
        {R"({"connectionId":"local_1","command":"ls\n"})", "local_1"},
        {R"({"command":"a \" \\\" }, \"connectionId\":\"9\"","connectionId":"7"})", "7"},
        {" \t\r\n{ \"connectionId\" :\n\"3\" , \"command\" : \"\" } \n", "3"},
        {R"({"connectionId":"\u006cocal_\u0031","n":-1.5e3,"b":true,"z":null})", "local_1"},
        {R"({"connection\u0049d":"5","command":"x"})", "5"},
        {R"({"connectionId":"\\"})", "\\"},
        // Missing, given twice, not a text, or nested values the look does not walk.
        {R"({"command":"x"})", std::nullopt},
        {R"({"connectionId":"1","connectionId":"2"})", std::nullopt},
        {R"({"connectionId":1,"command":"x"})", std::nullopt},
        {R"({"connectionId":"1","extra":{"connectionId":"2"}})", std::nullopt},
        {R"({"connectionId":"1","extra":[1]})", std::nullopt},
        // Not one whole object.
        {"", std::nullopt},
        {"{}", std::nullopt},
        {R"([{"connectionId":"1"}])", std::nullopt},
        {R"({"connectionId":"1"} x)", std::nullopt},
        {R"({"connectionId":"1",})", std::nullopt},
        {R"({"connectionId":"1" "command":"x"})", std::nullopt},
        {R"({"connectionId":"1","command":"x)", std::nullopt},
        {R"({"connectionId":"\x"})", std::nullopt},
        {"\xef\xbb\xbf{\"connectionId\":\"1\"}", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto peeked = bridge::peek_text_member(row.text, "connectionId");
        EXPECT_EQ(peeked, row.id);
        // Rows without a value stop here, because several of them are not valid JSON and the parse
        // below would throw. For the others the full parser must give the same id, which is what
        // lets a caller rely on the quick look.
        if (!peeked) continue;
        const Json full = Json::parse(row.text);
        EXPECT_EQ(full.at("connectionId").get<std::string>(), *peeked);
    }
}

// A dispatcher over the real state with handlers of the test's own making.
struct OwnHandlers {
    // Members are built in the order written and destroyed in reverse, so the temporary data home
    // is there before the database is opened and stays until the state is gone. Swapping the two
    // lines would open the database before the temporary home exists.
    testsupport::TempDataHome home;
    app::AppState state{database::Database::open().value()};

    // Sends a call and returns a future for its answer. The callback shares ownership of the
    // promise because it may run after this function has returned. When dispatch_command returns
    // false for an unknown name, the failure is set here instead; a promise takes one value only,
    // so this relies on the callback not being called in that case.
    std::future<bridge::Answer> call(bridge::Dispatcher& d, std::string_view name,
                                     Json args = Json::object()) {
        auto p = std::make_shared<std::promise<bridge::Answer>>();
        auto f = p->get_future();
        if (!d.dispatch_command(name, testsupport::args_text(args),
                                [p](std::string text) { p->set_value(testsupport::read_envelope(text)); }))
            p->set_value(bridge::Answer::fail(bridge::command_not_found_text(name)));
        return f;
    }
};

TEST(Dispatch, AHandlerThatThrowsAnswersAndPoisonsOnlyWhatItHeld) {
    OwnHandlers t;
    bridge::HandlerTable h;
    // The exception leaves while the guard on the database is still held, and the unwinding that
    // destroys the guard is what poisons the lock.
    h.pool["get_sessions"] = [&](const bridge::Args&) -> bridge::Answer {
        auto db = t.state.db.lock();
        throw std::runtime_error("boom");
    };
    h.pool["get_folders"] = [&](const bridge::Args&) {
        auto db = t.state.db.lock();
        return db ? bridge::Answer::null() : bridge::Answer::fail(db.error());
    };
    // Takes a different lock, to show that the failure above spoiled the database's lock and not
    // the whole state.
    h.pool["logout"] = [&](const bridge::Args&) {
        auto user = t.state.current_user.lock();
        return user ? bridge::Answer::of("user lock fine") : bridge::Answer::fail(user.error());
    };
    bridge::Dispatcher d(std::move(h), 2);

    EXPECT_EQ(t.call(d, "get_sessions").get().failure, "internal error: boom");
    // Asked twice because the poison must stay: the first caller to see it does not clear it for
    // the next.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(t.call(d, "get_folders").get().failure, base::poisoned_lock_text);
    EXPECT_EQ(t.call(d, "logout").get().value, "user lock fine");
    // This command is in the table but has no handler here, which gives a different text from the
    // two names below that the table does not know. The double space in the last text comes from
    // the name, which ends in a space.
    EXPECT_EQ(t.call(d, "connect_local").get().failure, "Command connect_local is not built yet");
    EXPECT_EQ(t.call(d, "Register").get().failure, "Command Register not found");
    EXPECT_EQ(t.call(d, "login ").get().failure, "Command login  not found");
}

TEST(Dispatch, CallsInFlightAnswerInAnyOrderAndABlockedOneHoldsUpNoOther) {
    OwnHandlers t;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> slow_ran{false};
    bridge::HandlerTable h;
    // Blocks its worker until the test releases it. A shared future is used because five calls
    // wait on the same release.
    h.pool["connect_ssh"] = [&](const bridge::Args&) {
        released.wait();
        slow_ran = true;
        return bridge::Answer::of("slow");
    };
    h.pool["read_local_output"] = [](const bridge::Args&) { return bridge::Answer::of("quick"); };
    bridge::Dispatcher d(std::move(h), 1);  // one core worker: the pool must grow

    std::vector<std::future<bridge::Answer>> slow;
    // Five blocked calls are more than the one core worker can take, so the quick call behind them
    // is answered only if the pool adds workers.
    for (int i = 0; i < 5; ++i) slow.push_back(t.call(d, "connect_ssh", {{"sessionId", i}}));
    auto quick = t.call(d, "read_local_output", {{"connectionId", "local_0"}});
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(quick.get().value, "quick");
    // Still false, so the quick answer came while the slow calls were blocked and not after them.
    // This has to be checked before the release below.
    EXPECT_FALSE(slow_ran);
    release.set_value();
    for (auto& f : slow) EXPECT_EQ(f.get().value, "slow");
}

// The reset is held until the test lets it go; each call answers whether it had ended when the
// call ran.
TEST(Dispatch, CallsAfterAPageResetStartOnceItHasEndedAndThoseBeforeDoNotWait) {
    OwnHandlers t;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> resets_ended{0};
    std::atomic<int> resets_running{0};
    std::atomic<bool> overlapped{false};
    bridge::HandlerTable h;
    // Counts itself in before waiting and out afterwards. If the count was not 0 on entry, another
    // reset was still running, and the flag keeps that for the check at the end.
    h.page_reset = [&] {
        if (resets_running.fetch_add(1) != 0) overlapped = true;
        released.wait();
        resets_running.fetch_sub(1);
        resets_ended.fetch_add(1);
    };
    // The answer is the number of resets ended at the moment the call runs, so 0 means it ran
    // before them and 2 that it waited for both.
    h.pool["get_sessions"] = [&](const bridge::Args&) { return bridge::Answer::of(resets_ended.load()); };
    h.lane["send_local_command"] = [&](const bridge::Args&, bridge::Responder respond) {
        respond(bridge::Answer::of(resets_ended.load()));
    };
    bridge::Dispatcher d(std::move(h), 2);

    const Json input = {{"connectionId", "local_0"}, {"command", "x"}};
    auto before = t.call(d, "get_sessions");
    auto before_input = t.call(d, "send_local_command", input);
    // Two loads in a row, so that the calls after them must wait for the second reset too; an
    // answer of 1 would mean that a call slipped in between.
    d.reset_page();
    d.reset_page();
    auto after_both = t.call(d, "get_sessions");
    auto after_both_input = t.call(d, "send_local_command", input);
    // They ran before the reset, or had not started when the load began and never run.
    for (auto* f : {&before, &before_input}) {
        // The resets are still held here, so an answer within the ten seconds shows that calls
        // sent earlier do not wait for them. Releasing first would make this check prove nothing.
        ASSERT_EQ(f->wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const bridge::Answer answer = f->get();
        if (answer.ok) {
            EXPECT_EQ(answer.value, 0);
        } else {
            EXPECT_EQ(answer.failure, bridge::page_gone_text);
        }
    }
    release.set_value();
    EXPECT_EQ(after_both.get().value, 2);
    EXPECT_EQ(after_both_input.get().value, 2);
    EXPECT_FALSE(overlapped) << "two resets ran at once";
}

// Each call belongs to the page load it came from. One that has not started when a later load
// begins never runs, however it waited: sent by the old page but still on its way when the load
// began, or sent by a page whose own reset had not ended yet. One that runs can tell its page went.
TEST(Dispatch, ACallOfAPageLoadedAgainNeverRunsAndOneRunningSeesItsPageGo) {
    OwnHandlers t;
    std::promise<void> release_reset;
    auto reset_released = release_reset.get_future().share();
    std::promise<void> release_call;
    auto call_released = release_call.get_future().share();
    std::promise<void> call_entered;
    std::atomic<int> resets{0};
    std::atomic<int> ran{0};
    bridge::HandlerTable h;
    h.page_reset = [&] {
        // fetch_add returns the count before the addition, so 1 picks out the second reset. The
        // first and the third run through at once.
        if (resets.fetch_add(1) == 1) reset_released.wait();  // the second load's reset is held
    };
    h.pool["get_sessions"] = [&](const bridge::Args& a) { return bridge::Answer::of(a.page().number()); };
    h.pool["get_folders"] = [&](const bridge::Args&) {
        ++ran;
        return bridge::Answer::null();
    };
    // Looks at its page before and after the wait. The test begins two more loads in between, so
    // the same call must see its page as current first and as gone later.
    h.pool["connect_local"] = [&](const bridge::Args& a) {
        const bool before = a.page().current();
        call_entered.set_value();
        call_released.wait();
        return bridge::Answer::of(Json::array({before, a.page().current()}));
    };
    h.lane["send_local_command"] = [&](const bridge::Args&, bridge::Responder respond) {
        ++ran;
        respond(bridge::Answer::null());
    };
    bridge::Dispatcher d(std::move(h), 2);
    // Names the page a call comes from, as a late call from an old page would. OwnHandlers::call
    // leaves the number out, and the call then belongs to the latest load.
    const auto send = [&](std::string_view name, Json args, std::uint64_t page) {
        auto p = std::make_shared<std::promise<bridge::Answer>>();
        EXPECT_TRUE(d.dispatch_command(
            name, testsupport::args_text(args),
            [p](std::string text) { p->set_value(testsupport::read_envelope(text)); }, page));
        return p->get_future();
    };
    const Json input = {{"connectionId", "local_0"}, {"command", "x"}};

    d.reset_page();
    EXPECT_EQ(t.call(d, "get_sessions").get().value, 1);
    auto running = t.call(d, "connect_local");
    // Waits until the handler is inside. Without this, the next load could begin before the call
    // had started, and the call would then be refused instead of running on.
    call_entered.get_future().wait();
    d.reset_page();  // load 2 begins; its reset is held
    std::vector<std::future<bridge::Answer>> gone;
    gone.push_back(send("get_folders", Json::object(), 1));  // still on its way from page 1
    gone.push_back(send("send_local_command", input, 1));
    gone.push_back(t.call(d, "get_folders"));  // page 2's, waiting for its reset...
    gone.push_back(t.call(d, "send_local_command", input));
    d.reset_page();  // ...when load 3 begins
    release_call.set_value();
    // Read while the second load's reset is still held: a call already running is neither stopped
    // by a new load nor made to wait for its reset.
    EXPECT_EQ(running.get().value, Json::array({true, false}));
    release_reset.set_value();
    for (auto& answer : gone) EXPECT_EQ(answer.get().failure, bridge::page_gone_text);
    // The two handlers that count are reached only by the four calls in `gone`, so 0 proves that
    // those calls were refused without running and did not merely get a failure text afterwards.
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(t.call(d, "get_sessions").get().value, 3);
    // Three loads have begun, so page 7 does not exist yet; the call is treated as one of page 3
    // and runs.
    EXPECT_EQ(send("get_sessions", Json::object(), 7).get().value, 3)
        << "a load not begun counts as the latest";
}

TEST(Dispatch, TheInputLaneKeepsDispatchOrder) {
    OwnHandlers t;
    std::mutex m;
    std::vector<std::string> seen;
    bridge::HandlerTable h;
    h.lane["send_local_command"] = [&](const bridge::Args& a, bridge::Responder respond) {
        {
            // The guard's block ends before respond is called, so the answer is not sent with the
            // test's mutex held.
            std::lock_guard<std::mutex> l(m);
            seen.push_back(a.text(1));
        }
        respond(bridge::Answer::null());
    };
    bridge::Dispatcher d(std::move(h), 4);
    std::vector<std::future<bridge::Answer>> answers;
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back(std::to_string(i));
        answers.push_back(
            t.call(d, "send_local_command", {{"connectionId", "local_0"}, {"command", sent.back()}}));
    }
    // Waiting for all the answers comes before reading `seen`. Each handler writes its entry
    // before it answers, so after the last get() the list is complete and can be read without the
    // mutex.
    for (auto& f : answers) EXPECT_TRUE(f.get().ok);
    EXPECT_EQ(seen, sent);
}

// Arguments are read on the pool, several at once; a large one takes longer than the small ones
// behind it, which may pass it only when they are for another terminal.
TEST(Dispatch, EachTerminalKeepsDispatchOrderWhileArgumentsAreReadInParallel) {
    OwnHandlers t;
    std::mutex m;
    std::map<std::string, std::vector<std::string>> seen;
    bridge::HandlerTable h;
    h.lane["send_local_command"] = [&](const bridge::Args& a, bridge::Responder respond) {
        {
            std::lock_guard<std::mutex> l(m);
            // Keeps only the number in front of the padding. A short command has no space, find
            // then returns npos, and substr gives the whole text.
            seen[a.text(0)].push_back(a.text(1).substr(0, a.text(1).find(' ')));
        }
        respond(bridge::Answer::null());
    };
    bridge::Dispatcher d(std::move(h), 4);
    std::vector<std::future<bridge::Answer>> answers;
    std::map<std::string, std::vector<std::string>> sent;
    for (int i = 0; i < 300; ++i) {
        const std::string terminal = "local_" + std::to_string(i % 3);
        const std::string number = std::to_string(i);
        sent[terminal].push_back(number);
        // Every tenth command is padded with 256 KiB, so reading it takes longer than reading its
        // neighbours. As 0, 10 and 20 leave the remainders 0, 1 and 2 when divided by 3, each of
        // the three terminals gets large commands.
        const std::string command = i % 10 == 0 ? number + " " + std::string(256 << 10, 'x') : number;
        answers.push_back(
            t.call(d, "send_local_command", {{"connectionId", terminal}, {"command", command}}));
    }
    for (auto& f : answers) EXPECT_TRUE(f.get().ok);
    // The order is compared for each terminal by itself. How calls to different terminals were
    // mixed is not recorded, since it may differ from run to run.
    EXPECT_EQ(seen, sent);
}

TEST(Dispatch, ReadsArgumentsAndEncodesAnswersInTheTaskNotOnTheCallersThread) {
    OwnHandlers t;
    std::promise<void> release;
    auto released = release.get_future().share();
    bridge::HandlerTable h;
    h.lane["send_local_command"] = [&](const bridge::Args& a, bridge::Responder respond) {
        if (a.text(1) == "hold") released.wait();
        respond(bridge::Answer::of(a.text(1)));
    };
    bridge::Dispatcher d(std::move(h), 2);

    // Keeps the raw answer text together with the thread that delivered it, because this test
    // checks the encoding and also where it was done.
    struct Answered {
        std::string text;
        std::thread::id thread;
    };
    const auto dispatch = [&](std::string args) {
        auto p = std::make_shared<std::promise<Answered>>();
        auto f = p->get_future();
        EXPECT_TRUE(d.dispatch_command("send_local_command", std::move(args), [p](std::string text) {
            p->set_value({std::move(text), std::this_thread::get_id()});
        }));
        return f;
    };
    // The first call holds the lane. A text that is no JSON gets its answer from its task on the
    // pool, not from dispatch; the call behind it waits for the lane.
    auto held = dispatch(R"({"connectionId":"local_0","command":"hold"})");
    // The text ends before the value of `command`. Dispatch still accepts the call, as the check
    // in the lambda demands, and the failure comes later through the callback.
    auto broken = dispatch(R"({"connectionId":"local_0","command":)");
    auto fine = dispatch(R"({"connectionId":"local_0","command":"é"})");
    release.set_value();

    // The rows refer to the futures because a std::future cannot be copied; get() below uses up
    // the originals.
    const struct {
        std::future<Answered>& answer;
        const char* text;
    } rows[] = {{held, R"({"ok":true,"value":"hold"})"},
                {broken, R"({"ok":false,"error":"invalid call"})"},
                {fine, "{\"ok\":true,\"value\":\"\u00e9\"}"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const Answered a = row.answer.get();
        EXPECT_EQ(a.text, row.text);
        EXPECT_NE(a.thread, std::this_thread::get_id());
    }
}

// The bound holds the largest call the page makes; one byte more is refused before it is read, on
// the pool and on the input lane alike.
TEST(Dispatch, ArgumentsAboveTheBoundAreRefusedUnread) {
    OwnHandlers t;
    std::atomic<int> ran{0};
    bridge::HandlerTable h;
    h.pool["sftp_write_file"] = [&](const bridge::Args& a) {
        ++ran;
        // Answers with the size of the content and not the content itself, which would send 256
        // MiB back.
        return bridge::Answer::of(bridge::Json(a.text(2).size()));
    };
    h.lane["send_local_command"] = [&](const bridge::Args&, bridge::Responder respond) {
        ++ran;
        respond(bridge::Answer::null());
    };
    bridge::Dispatcher d(std::move(h), 2);
    const auto send = [&](std::string_view name, std::string args) {
        auto p = std::make_shared<std::promise<bridge::Answer>>();
        auto f = p->get_future();
        EXPECT_TRUE(d.dispatch_command(name, std::move(args), [p](std::string text) {
            p->set_value(testsupport::read_envelope(text));
        }));
        return f.get();
    };
    // {"sftpId":1,"path":"/f","content":"xxx..."} of exactly `bytes` bytes.
    const auto write_call = [](std::size_t bytes) {
        const std::string head = R"({"sftpId":1,"path":"/f","content":")";
        return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
    };
    constexpr std::size_t bound = 256u << 20;
    // Stays 0 in a sanitized build, where the call at the bound is left out, so the check at the
    // end holds in both builds.
    int expected_runs = 0;
#ifndef TAVRO_SANITIZED  // reading 256 MiB there takes minutes
    const auto at_bound = send("sftp_write_file", write_call(bound));
    ASSERT_TRUE(at_bound.ok) << at_bound.failure;
    EXPECT_EQ(at_bound.value, bound - 37);  // the content alone
    expected_runs = 1;
#endif

    EXPECT_EQ(send("sftp_write_file", write_call(bound + 1)).failure,
              "invalid args for command `sftp_write_file`: 268435457 bytes of arguments, more than the "
              "268435456 a call may carry");
    // Here the command alone fills the bound, and the JSON around it adds 39 bytes: 268435456 + 39
    // = 268435495, the size named in the refusal.
    std::string paste = R"({"connectionId":"local_0","command":")" + std::string(bound, 'x') + "\"}";
    EXPECT_EQ(send("send_local_command", std::move(paste)).failure,
              "invalid args for command `send_local_command`: 268435495 bytes of arguments, more than "
              "the 268435456 a call may carry");
    // The two refused calls must not have reached their handlers, so only the call exactly at the
    // bound may have been counted.
    EXPECT_EQ(ran, expected_runs);
}

TEST(Dispatch, GetHostnameIgnoresWhateverItIsSent) {
    testsupport::Harness h;
    const auto plain = h.call("get_hostname");
    // The three answers are compared with each other and not with a fixed name, since the host
    // name depends on the machine.
    const auto odd = h.call("get_hostname", Json::parse(R"({"x":[1,2],"state":null})"));
    const auto not_object = h.call("get_hostname", Json::parse("[1]"));
    EXPECT_EQ(plain.dump(), odd.dump());
    EXPECT_EQ(plain.dump(), not_object.dump());
}

TEST(ErrorChain, FormatsOneCauseIndentedAndSeveralNumbered) {
    struct Case {
        base::Error error;
        const char* text;
    };
    // A single cause is indented by four spaces without a number, several are numbered from 0 on,
    // and further lines of a cause are aligned under its text. Each wrap puts a new text outermost
    // and pushes the earlier ones down, so the last wrapped is the headline and the first error
    // becomes the last cause.
    const Case cases[] = {
        {base::Error("Failed to open channel"), "Failed to open channel"},
        {base::Error("Failed to connect to SSH server", {"could not resolve to any address"}),
         "Failed to connect to SSH server\n\nCaused by:\n    could not resolve to any address"},
        {base::Error("Outer", {"middle", "inner\nsecond line"}),
         "Outer\n\nCaused by:\n    0: middle\n    1: inner\n       second line"},
        {base::Error("One", {"first\nsecond"}), "One\n\nCaused by:\n    first\n    second"},
        {base::Error("inner").wrap("mid").wrap("top"), "top\n\nCaused by:\n    0: mid\n    1: inner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.chain_text(), c.text);
    }
    // In contrast to chain_text, this gives the outermost text alone and drops the causes.
    EXPECT_EQ(base::to_error_text(base::Error("inner").wrap("Failed to read directory")),
              "Failed to read directory");
}

TEST(Answer, TextsWithInvalidUtf8AreReplacedNotRefused) {
    // 0xFF can never occur in UTF-8, and the 0xC3 below starts a two-byte character that is cut
    // off. Both turn into U+FFFD, the bytes EF BF BD, so a stray byte does not cost the page its
    // answer.
    EXPECT_EQ(bridge::Answer::of(std::string("a\xff")).dump(), "\"a\xEF\xBF\xBD\"");
    EXPECT_EQ(bridge::Answer::fail(std::string("b\xc3")).dump(), "\"b\xEF\xBF\xBD\"");
    // Raw bytes go out as an array of numbers and not as a text, so 255 arrives unchanged instead
    // of being replaced as above.
    EXPECT_EQ(bridge::Answer::of(bridge::bytes_json({0, 7, 255})).dump(), "[0,7,255]");
}

}  // namespace
