#include "platform/thread.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace orvanto::platform {
namespace {

// Uses about depth * 64 KiB of stack, more than a thread has by default on Windows (1 MiB).
std::size_t use_stack(int depth) {
    volatile char block[64 * 1024];
    block[0] = static_cast<char>(depth);
    block[sizeof block - 1] = 1;
    return depth == 0 ? block[0] : use_stack(depth - 1) + block[sizeof block - 1];
}

TEST(Win32Thread, RunsTheBodyWithTheStackItAskedFor) {
    std::size_t used = 0;
    auto result = run_on_thread_and_wait("orvanto-context", 8 * 1024 * 1024, [&] { used = use_stack(100); });
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(used, 100u);  // 6.25 MiB deep, and back
}

}  // namespace
}  // namespace orvanto::platform
