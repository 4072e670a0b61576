#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "ssh/ssh_config.hpp"

namespace {

// The bytes of a string's own buffer, its unused part too: what a move leaves there is what a
// later look at the heap or the stack would find.
bool buffer_is_blank(const std::string& text) {
    const std::string_view buffer(text.data(), text.capacity());
    return buffer.find_first_not_of('\0') == std::string_view::npos;
}

// A short text sits inside the string itself, so moving it copies it: the copy left behind must go.
TEST(SecretText, LeavesNoCopyWhereItCameFrom) {
    const std::string texts[] = {"hunter2", std::string(200, 'k')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        std::string given = text;
        ssh::SecretText secret(std::move(given));
        EXPECT_EQ(secret.str(), text);
        EXPECT_TRUE(given.empty());
        EXPECT_TRUE(buffer_is_blank(given));

        ssh::SecretText moved(std::move(secret));
        EXPECT_EQ(moved.str(), text);
        EXPECT_TRUE(buffer_is_blank(secret.str()));  // moved from: what it still holds is the point

        ssh::SecretText assigned(std::string("an earlier secret"));
        assigned = std::move(moved);
        EXPECT_EQ(assigned.str(), text);
        EXPECT_TRUE(buffer_is_blank(moved.str()));
    }
}

}  // namespace
