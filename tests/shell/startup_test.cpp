#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "app/startup.h"
#include "app/tray.h"

namespace orvanto::app {
namespace {

TEST(TrayTooltip, CountsLiveStreamsWithoutPluralOrSeparators) {
    struct Case {
        std::uint32_t live;
        const char* text;
    };
    const Case cases[] = {
        {0, "Orvanto"},
        {1, "Orvanto \xE2\x80\x94 1 live"},
        {12, "Orvanto \xE2\x80\x94 12 live"},
        {1234, "Orvanto \xE2\x80\x94 1234 live"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_tooltip_text(c.live), c.text) << c.live;
}

TEST(TrayTooltip, OnlyAChangedTextIsSetAndOneThatCouldNotBeSetIsTriedAgain) {
    struct Step {
        const char* text;
        bool tray_there;  // whether set finds the tray icon
        bool set;         // whether set was called
    };
    const Step steps[] = {
        {"Orvanto", true, false},                      // the text the icon was made with
        {"Orvanto \xE2\x80\x94 1 live", false, true},  // no icon yet: not taken
        {"Orvanto \xE2\x80\x94 1 live", true, true},
        {"Orvanto \xE2\x80\x94 1 live", true, false},
        {"Orvanto", true, true},
        {"Orvanto", true, false},
    };
    TrayTooltip tooltip;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        bool called = false;
        bool answered = tooltip.set_if_changed(steps[i].text, [&](const std::string& text) {
            called = true;
            EXPECT_EQ(text, steps[i].text);
            return steps[i].tray_there;
        });
        EXPECT_EQ(called, steps[i].set) << "step " << i;
        EXPECT_EQ(answered, steps[i].set && steps[i].tray_there) << "step " << i;
    }
}

TEST(QuitQuestion, SaysHowManyStreamsAQuitStops) {
    struct Case {
        std::uint32_t running;
        const char* text;
    };
    const Case cases[] = {
        {1,
         "1 stream is running. Quitting stops it; Keep Running leaves it going in the background, the window "
         "minimized where the desktop allows."},
        {3,
         "3 streams are running. Quitting stops them; Keep Running leaves them going in the background, the window "
         "minimized where the desktop allows."},
    };
    for (const auto& c : cases) {
        const auto question = quit_question(c.running);
        EXPECT_EQ(question.title, "Quit Orvanto?");
        EXPECT_EQ(question.text, c.text);
        ASSERT_EQ(question.answers.size(), 2u);
        EXPECT_EQ(question.answers[QUIT_ANSWER_INDEX], ANSWER_QUIT);
        EXPECT_EQ(question.answers.back(), ANSWER_KEEP_RUNNING);  // the default keeps the streams
    }
}

TEST(ContextThread, BuildsOnAThreadOfItsOwnAndHandsTheContextBack) {
    const auto caller = std::this_thread::get_id();
    std::thread::id builder;
    auto context = build_context_on_thread([&] {
        builder = std::this_thread::get_id();
        config::AppContext built;
        built.identity.product_name = "built";
        return built;
    });
    EXPECT_EQ(context.identity.product_name, "built");
    EXPECT_NE(builder, caller);
}

TEST(ContextThreadDeathTest, APanicWritesOneLineAndEndsWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build_context_on_thread([]() -> config::AppContext { throw std::runtime_error("bad\nicon"); }),
                testing::ExitedWithCode(CONTEXT_PANIC_EXIT_CODE),
                "^Orvanto: the generated application context panicked during creation: bad icon\n$");
}

}  // namespace
}  // namespace orvanto::app
