#pragma once

// What every kind of terminal does alike with its input and its output, written once. A kind's
// test program instantiates the suite in namespace testsupport with a type that opens its
// terminals:
//
//     struct LocalShells {
//         // Opens the harness's first terminal of the kind; a failure or skip of the test when it
//         // cannot.
//         void open(Harness& h);
//         Terminal terminal(Harness& h) const;
//         // Three id texts that name that one terminal ("local_0", "local_00", "local_+0").
//         std::vector<std::string> id_spellings() const;
//     };
//     INSTANTIATE_TYPED_TEST_SUITE_P(Local, TerminalInput, LocalShells);

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "support/harness.hpp"
#include "support/terminal.hpp"
#include "support/wait.hpp"

namespace testsupport {

template <class Kind>
class TerminalInput : public ::testing::Test {
protected:
    void SetUp() override { kind_.open(h_); }

    Terminal terminal() { return kind_.terminal(h_); }

    // Polls until the output holds `marker`; answers what came after it.
    static std::string output_after(const Terminal& t, std::string_view marker) {
        const std::string seen = t.read_until(marker);
        const auto at = seen.find(marker);
        EXPECT_NE(at, std::string::npos) << "no " << marker << " in " << ::testing::PrintToString(seen);
        return at == std::string::npos ? std::string() : seen.substr(at + marker.size());
    }

    // Adds what the terminal prints to `output` until it holds `size` bytes.
    static void read_to_size(const Terminal& t, std::string& output, std::size_t size,
                             std::chrono::milliseconds deadline) {
        wait_until(
            [&] {
                output += t.read();
                return output.size() >= size;
            },
            deadline);
    }

    static void expect_all_null(std::vector<std::future<bridge::Answer>>& answers) {
        for (auto& a : answers) {
            const auto answer = a.get();
            EXPECT_TRUE(answer.ok && answer.value.is_null()) << answer.failure;
        }
    }

    Kind kind_;
    Harness h_;
};

TYPED_TEST_SUITE_P(TerminalInput);

// Dispatched without waiting, as the page does when the user types fast; the lane and the
// terminal's writer keep them in order.
TYPED_TEST_P(TerminalInput, ArrivesInTheOrderSent) {
    const Terminal t = this->terminal();
    // No echo: once the marker is out, the output is cat's alone.
    t.send("stty -echo; echo \"<rea\"\"dy>\"; cat\n");
    std::string output = this->output_after(t, "<ready>\r\n");
    std::vector<std::future<bridge::Answer>> answers;
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        const std::string line = "line " + std::to_string(i);
        expected += line + "\r\n";
        answers.push_back(this->h_.start(t.send_command, {{"connectionId", t.id}, {"command", line + "\n"}}));
    }
    // Read as it comes: cat's echo of a large block would otherwise hold up the writer.
    this->read_to_size(t, output, expected.size(), std::chrono::seconds(10));
    EXPECT_EQ(output, expected);
    this->expect_all_null(answers);
}

TYPED_TEST_P(TerminalInput, KeepsItsOrderWhateverTheIdTextAndSize) {
    const Terminal t = this->terminal();
    // Raw mode: no line limit, so large blocks reach cat whole.
    t.send("stty -icanon -echo; echo \"<rea\"\"dy>\"; cat\n");
    std::string output = this->output_after(t, "<ready>\r\n");
    // Three texts name the one terminal; every sixth block is large, so its arguments take longer
    // to read than those of the small blocks sent behind it.
    const std::vector<std::string> ids = this->kind_.id_spellings();
    std::vector<std::future<bridge::Answer>> answers;
    std::string expected;
    for (int i = 0; i < 60; ++i) {
        const std::string block =
            "<" + std::to_string(i) + (i % 6 == 0 ? std::string(64 << 10, 'x') : "") + ">";
        expected += block;
        answers.push_back(
            this->h_.start(t.send_command, {{"connectionId", ids.at(i % 3)}, {"command", block}}));
    }
    // Read as it comes: cat's echo of a large block would otherwise hold up the writer.
    this->read_to_size(t, output, expected.size(), std::chrono::seconds(60));
    EXPECT_EQ(output, expected);
    this->expect_all_null(answers);
}

// An incomplete sequence at the end of a read waits for the next; ill-formed bytes become U+FFFD.
TYPED_TEST_P(TerminalInput, DecodesUtf8AcrossReads) {
    struct Case {
        const char* name;
        const char* first;     // printed, then the shell waits for a line
        const char* shown;     // what the reads give of it
        const char* second;    // printed once the first has been read
        const char* expected;  // what both give
        std::size_t replaced;  // how many U+FFFD all of the output holds
    };
    const Case cases[] = {
        {"euro sign split", "A\\342\\202", "A", "\\254B\\n", "A\u20ACB\r\n", 0},
        {"cut sequence then ASCII", "C\\342\\202", "C", "D\\n", "C\uFFFDD\r\n", 1},
        {"ill-formed byte", "E\\377F\\n", "F", "", "E\uFFFDF\r\n", 1},
    };
    const Terminal t = this->terminal();
    // No echo and no prompt: a line typed to release the shell adds nothing to the output.
    t.send("PS1=''; stty -echo; echo \"<rea\"\"dy>\"\n");
    const std::string ready = t.read_until("<ready>");
    ASSERT_NE(ready.find("<ready>"), std::string::npos) << ::testing::PrintToString(ready);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t.send(std::string("printf '") + c.first + "'; read go; printf '" + c.second + "'\n");
        std::string seen = t.read_until(c.shown);
        t.send("\n");
        EXPECT_TRUE(wait_until([&] {
            seen += t.read();
            return seen.find(c.expected) != std::string::npos;
        })) << "output: "
            << ::testing::PrintToString(seen);
        std::size_t replaced = 0;
        for (auto at = seen.find("\uFFFD"); at != std::string::npos; at = seen.find("\uFFFD", at + 1))
            ++replaced;
        EXPECT_EQ(replaced, c.replaced) << "output: " << ::testing::PrintToString(seen);
    }
}

REGISTER_TYPED_TEST_SUITE_P(TerminalInput, ArrivesInTheOrderSent, KeepsItsOrderWhateverTheIdTextAndSize,
                            DecodesUtf8AcrossReads);

}  // namespace testsupport
