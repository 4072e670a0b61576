#include "base/task_runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "support/threads.hpp"
#include "support/wait.hpp"

namespace {

using testsupport::thread_count;
using testsupport::wait_until;

// Counted at once when the owner is gone: it must have joined every thread it started, the
// workers started for a busy pool among them.
TEST(TaskRuntime, OwnersJoinEveryThreadTheyStarted) {
    const std::size_t before = thread_count();
    {
        // Declared before the pool and the lane: the tasks use them until the owners have joined.
        constexpr int busy = 4;
        std::latch running(busy + 1);
        std::promise<void> go;
        const std::shared_future<void> gate = go.get_future().share();
        base::TaskPool pool(1);
        base::InputLane lane;
        const auto task = [&] {
            running.count_down();
            gate.wait();
        };
        for (int i = 0; i < busy; ++i) ASSERT_TRUE(pool.submit(task).ok());
        const auto place = lane.enter();
        ASSERT_TRUE(place.ok());
        lane.name(place.value(), "terminal");
        lane.ready(place.value(), task);
        running.wait();
        // Workers beyond the core one (at least three), and the lane.
        EXPECT_GE(thread_count(), before + busy + 1);
        go.set_value();
    }
    EXPECT_EQ(thread_count(), before);

    {
        auto started = base::start_thread([] {});
        ASSERT_TRUE(started.ok());
        base::OwnedThread moved = std::move(started).value();
    }
    EXPECT_EQ(thread_count(), before);
}

// The lane's order rules, step by step: a call waits for every earlier call of its terminal and
// for every earlier call whose terminal is not known yet, and for nothing else.
TEST(InputLane, KeepsDispatchOrderPerTerminalOnly) {
    std::mutex m;
    std::vector<std::string> ran;
    const auto runs = [&](std::string what) {
        return [&, what] {
            std::lock_guard<std::mutex> l(m);
            ran.push_back(what);
        };
    };
    const auto seen = [&] {
        std::lock_guard<std::mutex> l(m);
        return ran;
    };
    using Runs = std::vector<std::string>;
    base::InputLane lane;
    const auto enter = [&] { return lane.enter().value(); };
    const auto p1 = enter(), b1 = enter(), a1 = enter(), c1 = enter(), b2 = enter();

    lane.name(b1, "b");
    lane.ready(b1, runs("b1"));
    lane.name(a1, "a");
    lane.name(b2, "b");
    lane.ready(b2, runs("b2"));
    // A call that leaves without work holds up nothing.
    lane.leave(c1);
    // p1, not named yet, might be for b's terminal: b1 must not have passed it. It is.
    lane.name(p1, "b");
    lane.ready(p1, runs("p1"));
    // a1, named but not ready, holds up its own terminal only.
    EXPECT_TRUE(wait_until([&] { return seen().size() == 3; }));
    EXPECT_EQ(seen(), (Runs{"p1", "b1", "b2"}));
    lane.ready(a1, runs("a1"));
    EXPECT_TRUE(wait_until([&] { return seen().size() == 4; }));
    EXPECT_EQ(seen().back(), "a1");

    // A named call that leaves lets its terminal's next call go.
    const auto a3 = enter(), a4 = enter();
    lane.name(a3, "a");
    lane.name(a4, "a");
    lane.ready(a4, runs("a4"));
    lane.leave(a3);
    EXPECT_TRUE(wait_until([&] { return seen().size() == 5; }));
    EXPECT_EQ(seen().back(), "a4");
}

}  // namespace
