#include "shell/page_channel.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/page_channel_frame.hpp"
#include "support/wait.hpp"

namespace {

using shell::PageChannel;
namespace frame = shell::page_channel;

std::string frame_of(std::uint32_t id, const std::string& body) {
    std::string bytes(frame::head_bytes, '\0');
    frame::write_head({id, static_cast<std::uint32_t>(body.size())}, bytes.data());
    return bytes + body;
}

// The web process's end of the channel, played by the test: writes calls, reads answers.
class PageEnd {
public:
    PageEnd() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        program_end = platform::UniqueFd(ends[0]);
        fd_ = platform::UniqueFd(ends[1]);
    }

    void write(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd_.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            at += static_cast<std::size_t>(n);
        }
    }

    // The next answer, waiting up to `wait` for it; none when nothing whole came.
    std::optional<std::pair<std::uint32_t, std::string>> answer(
        std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            if (const auto head = frame::read_head(buffer_);
                head && buffer_.size() - frame::head_bytes >= head->length) {
                std::pair<std::uint32_t, std::string> got{head->id,
                                                          buffer_.substr(frame::head_bytes, head->length)};
                buffer_.erase(0, frame::head_bytes + head->length);
                return got;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char piece[65536];
            const ssize_t n = ::recv(fd_.get(), piece, sizeof piece, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(piece, static_cast<std::size_t>(n));
        }
    }

    // True once the program's end has closed, anything it sent before read and dropped.
    bool sees_close(std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char piece[65536];
            if (::recv(fd_.get(), piece, sizeof piece, 0) <= 0) return true;
        }
    }

    void close() { fd_.reset(); }

    platform::UniqueFd program_end;

private:
    platform::UniqueFd fd_;
    std::string buffer_;
};

// Collects the calls the channel hands over, and the starts of documents among them (as id 0).
struct Calls {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::string>> seen;
    std::shared_ptr<PageChannel::Outbox> outbox;

    PageChannel::OnCall handler() {
        return
            [this](std::uint32_t id, std::string message, const std::shared_ptr<PageChannel::Outbox>& out) {
                const std::lock_guard lock(mutex);
                seen.emplace_back(id, std::move(message));
                outbox = out;
            };
    }
    PageChannel::OnDocument documents() {
        return [this] {
            const std::lock_guard lock(mutex);
            seen.emplace_back(0, "new document");
        };
    }
    std::size_t count() {
        const std::lock_guard lock(mutex);
        return seen.size();
    }
};

// A channel that has been handed one call, id 1: its outbox is then known.
struct OneCall {
    PageEnd page;
    Calls calls;
    std::unique_ptr<PageChannel> channel;

    OneCall() {
        auto started = PageChannel::start(std::move(page.program_end), calls.handler(), calls.documents());
        EXPECT_TRUE(started) << started.error().chain_text();
        if (!started) return;
        channel = std::move(started).value();
        page.write(frame_of(1, "x"));
        EXPECT_TRUE(testsupport::wait_until([&] { return calls.count() == 1; }));
    }
};

TEST(PageChannel, CallsAndNewDocumentsComeInOrderHoweverTheBytesAreCutAndAnswersGoBackFromAnyThread) {
    PageEnd page;
    Calls calls;
    auto channel = PageChannel::start(std::move(page.program_end), calls.handler(), calls.documents());
    ASSERT_TRUE(channel) << channel.error().chain_text();

    // Three calls in one write, a new document, then one call cut inside its head and one cut
    // inside its body, then an empty one.
    const std::string big(300'000, 'x');
    page.write(frame_of(1, R"({"cmd":"a"})") + frame_of(2, R"({"cmd":"b"})") + frame_of(3, R"({"cmd":"c"})") +
               frame_of(0, ""));
    const std::string fourth = frame_of(4, R"({"cmd":"d"})");
    page.write(fourth.substr(0, 5));
    page.write(fourth.substr(5));
    const std::string fifth = frame_of(7, big);
    page.write(fifth.substr(0, 100'000));
    page.write(fifth.substr(100'000));
    page.write(frame_of(9, ""));
    ASSERT_TRUE(testsupport::wait_until([&] { return calls.count() == 7; }, std::chrono::seconds(20)));
    const std::vector<std::pair<std::uint32_t, std::string>> expected = {{1, R"({"cmd":"a"})"},
                                                                         {2, R"({"cmd":"b"})"},
                                                                         {3, R"({"cmd":"c"})"},
                                                                         {0, "new document"},
                                                                         {4, R"({"cmd":"d"})"},
                                                                         {7, big},
                                                                         {9, ""}};
    EXPECT_EQ(calls.seen, expected);

    // Answers from eight threads at once, each whole and under its own id.
    std::vector<std::thread> answering;
    for (std::uint32_t t = 0; t < 8; ++t) {
        answering.emplace_back([&calls, t] {
            for (std::uint32_t i = 0; i < 50; ++i)
                calls.outbox->send(t * 100 + i,
                                   "answer " + std::to_string(t * 100 + i) + std::string(i * 97, '.'));
        });
    }
    for (auto& t : answering) t.join();
    std::map<std::uint32_t, std::string> got;
    while (got.size() < 400) {
        const auto answer = page.answer();
        ASSERT_TRUE(answer) << "after " << got.size() << " answers";
        got.emplace(answer->first, answer->second);
    }
    for (std::uint32_t t = 0; t < 8; ++t)
        for (std::uint32_t i = 0; i < 50; ++i)
            EXPECT_EQ(got[t * 100 + i], "answer " + std::to_string(t * 100 + i) + std::string(i * 97, '.'));
}

TEST(PageChannel, AnAnswerThePageDoesNotReadYetNeverHoldsUpTheSender) {
    OneCall open;
    ASSERT_TRUE(open.calls.outbox);
    // Far more than a socket holds, while the page reads nothing: send() still comes back.
    const std::string large(64u << 20, 'L');
    auto sent = std::async(std::launch::async, [&] {
        open.calls.outbox->send(1, large);
        open.calls.outbox->send(2, "after it");
    });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto first = open.page.answer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 1u);
    EXPECT_TRUE(first->second == large);
    const auto second = open.page.answer();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (std::pair<std::uint32_t, std::string>{2, "after it"}));
}

TEST(PageChannel, EndsWhenThePageGoesAndDropsAnswersSentAfterwards) {
    for (const bool page_gone : {true, false}) {
        SCOPED_TRACE(page_gone ? "page gone" : "answer still queued when the channel ends");
        OneCall open;
        ASSERT_TRUE(open.calls.outbox);
        if (page_gone) {
            open.page.close();
        } else {
            open.calls.outbox->send(1, std::string(16u << 20, 'q'));  // more than the socket takes
        }
        // The channel's thread ends and is joined, whether or not anything is left to send.
        auto ended = std::async(std::launch::async, [&] { open.channel.reset(); });
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        open.calls.outbox->send(2, "too late");  // dropped, no crash
    }
}

// A head no call of the page's could carry (a broken or hostile web process): the channel ends at
// once instead of gathering gigabytes, so the extension falls back to the script messages.
TEST(PageChannel, EndsOnAHeadClaimingMoreThanAnyCall) {
    OneCall open;
    ASSERT_TRUE(open.calls.outbox);
    std::string head(frame::head_bytes, '\0');
    frame::write_head({2, 0xFFFF'FFFFu}, head.data());
    open.page.write(frame_of(3, "before it") + head + std::string(1000, 'x'));
    EXPECT_TRUE(open.page.sees_close());
    EXPECT_EQ(open.calls.count(), 2u);       // the call before it, in the same write, was handed over
    open.calls.outbox->send(3, "too late");  // dropped, no crash
}

}  // namespace
