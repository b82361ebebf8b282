#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace orvanto {
namespace {

Result<std::unique_ptr<int>> boxed(int value) { return std::make_unique<int>(value); }
Result<std::unique_ptr<int>> refused(std::string text) { return make_error(std::move(text)); }

Result<int> unboxed(Result<std::unique_ptr<int>> source) {
    // A move-only value: this compiles only if the helper moves it out rather than copying.
    std::unique_ptr<int> box = ORVANTO_TRY(std::move(source));
    return *box + 1;
}

Result<void> checked(Result<void> step, int& reached) {
    ORVANTO_TRY(std::move(step));
    ++reached;
    return success();
}

TEST(Try, YieldsTheValueOfASuccess) {
    auto result = unboxed(boxed(41));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, 42);
}

TEST(Try, ReturnsTheErrorTextUnchanged) {
    const std::string text = "open /tmp/x: No such file or directory (os error 2)";
    auto result = unboxed(refused(text));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), text);
}

TEST(Try, OnAResultWithoutValueGoesOnOnlyAfterASuccess) {
    int reached = 0;
    EXPECT_TRUE(checked(success(), reached));
    EXPECT_EQ(reached, 1);
    auto failed = checked(make_error("no socket"), reached);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no socket");
    EXPECT_EQ(reached, 1);
}

TEST(Try, EvaluatesTheExpressionOnce) {
    int calls = 0;
    auto counted = [&]() -> Result<int> {
        ++calls;
        return calls;
    };
    auto twice = [&]() -> Result<int> { return ORVANTO_TRY(counted()) * 10; };
    auto result = twice();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 10);
    EXPECT_EQ(calls, 1);
}

TEST(Result, PassesOnTheFailureOfAnotherType) {
    const std::string text = "proxy read: Connection reset by peer";
    auto as_void = [&]() -> Result<void> { return refused(text); };
    auto as_text = [&]() -> Result<std::string> {
        const Result<void> step = as_void();
        return step;
    };
    auto as_box = [&]() -> Result<std::unique_ptr<int>> { return as_text(); };

    EXPECT_EQ(as_void().error(), text);
    EXPECT_EQ(as_text().error(), text);
    auto boxed_failure = as_box();
    ASSERT_FALSE(boxed_failure);
    EXPECT_EQ(boxed_failure.error(), text);
}

}  // namespace
}  // namespace orvanto
