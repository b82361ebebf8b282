// The shell's interface compiles for Windows, so that a Win32 shell can sit beside the GTK one.
#include "platform/desktop_shell.h"

#include <gtest/gtest.h>

namespace orvanto::platform {
namespace {

TEST(Win32ShellInterface, NeedsNothingOfGtk) {
    ManagedState state;
    EXPECT_TRUE(state.insert(std::make_shared<int>(7)));
    EXPECT_EQ(*state.find<int>(), 7);
}

}  // namespace
}  // namespace orvanto::platform
