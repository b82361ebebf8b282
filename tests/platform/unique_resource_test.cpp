#include "platform/unique_resource.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace orvanto::platform {
namespace {

// Values 1, 2, … stand for resources; 0 holds nothing. Every close is recorded.
std::vector<int> closed;

struct CountedTraits {
    using Value = int;
    static int invalid() noexcept { return 0; }
    static void close(int value) noexcept { closed.push_back(value); }
};
using Counted = UniqueResource<CountedTraits>;

class UniqueResourceTest : public ::testing::Test {
protected:
    void SetUp() override { closed.clear(); }
};

TEST_F(UniqueResourceTest, ClosesWhatItHoldsOnceWhoeverHoldsItLast) {
    {
        Counted first(1);
        Counted second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), 1);
        Counted third(2);
        third = std::move(second);  // 2 is closed here, 1 goes on
        EXPECT_EQ(closed, std::vector<int>{2});
        EXPECT_EQ(third.get(), 1);
        Counted empty;
        EXPECT_FALSE(empty.valid());
    }
    EXPECT_EQ(closed, (std::vector<int>{2, 1}));
}

TEST_F(UniqueResourceTest, ResetReleaseAndOut) {
    Counted held(1);
    held.reset(2);
    EXPECT_EQ(closed, std::vector<int>{1});
    EXPECT_EQ(held.release(), 2);
    EXPECT_FALSE(held.valid());
    held.reset(3);
    *held.out() = 4;  // as a call handing a new resource out through a pointer does
    EXPECT_EQ(closed, (std::vector<int>{1, 3}));
    EXPECT_EQ(held.get(), 4);
    held.reset();
    EXPECT_EQ(closed, (std::vector<int>{1, 3, 4}));
}

}  // namespace
}  // namespace orvanto::platform
