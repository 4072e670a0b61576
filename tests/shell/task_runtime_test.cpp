#include "bridge/task_runtime.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "support/threads.hpp"

namespace {

using testsupport::thread_count;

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
        bridge::TaskPool pool(1);
        bridge::SerialLane lane;
        const auto task = [&] {
            running.count_down();
            gate.wait();
        };
        for (int i = 0; i < busy; ++i) ASSERT_TRUE(pool.submit(task).ok());
        ASSERT_TRUE(lane.submit(task).ok());
        running.wait();
        // Workers beyond the core one (at least three), and the lane.
        EXPECT_GE(thread_count(), before + busy + 1);
        go.set_value();
    }
    EXPECT_EQ(thread_count(), before);

    {
        auto started = bridge::start_thread([] {});
        ASSERT_TRUE(started.ok());
        bridge::OwnedThread moved = std::move(started).value();
    }
    EXPECT_EQ(thread_count(), before);
}

}  // namespace
