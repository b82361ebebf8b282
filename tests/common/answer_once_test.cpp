#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/answer_once.h"

namespace orvanto {
namespace {

TEST(AnswerOnce, OnlyTheFirstAnswerOfAnyCopyGoesOut) {
    std::vector<std::string> sent;
    {
        AnswerOnce<std::string> reply([&](std::string a) { sent.push_back(a); }, std::string("unanswered"));
        AnswerOnce<std::string> copy = reply;
        copy("first");
        reply("second");
    }
    EXPECT_EQ(sent, std::vector<std::string>{"first"});
}

TEST(AnswerOnce, TheLastCopyToGoAwayUnansweredSendsTheUnansweredAnswer) {
    struct Case {
        const char* name;
        std::optional<std::string> unanswered;
        std::optional<std::string> replaced_by;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"none set: nothing is sent", std::nullopt, std::nullopt, {}},
        {"set at the start", "ended", std::nullopt, {"ended"}},
        {"set later, the later one", "ended", "cancelled", {"cancelled"}},
        {"set only later", std::nullopt, "cancelled", {"cancelled"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> sent;
        {
            AnswerOnce<std::string> reply([&](std::string a) { sent.push_back(a); }, c.unanswered);
            auto copy = reply;
            if (c.replaced_by) copy.set_unanswered(*c.replaced_by);
            { auto moved = std::move(reply); }
            EXPECT_TRUE(sent.empty()) << c.name << ": sent while a copy remained";
        }
        EXPECT_EQ(sent, c.expected) << c.name;
    }
}

TEST(AnswerOnce, AnswersRacingFromThreadsSendOne) {
    std::atomic<int> sent{0};
    {
        AnswerOnce<int> reply([&](int) { sent.fetch_add(1); }, -1);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([reply, i] { reply(i); });
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(sent.load(), 1);
}

}  // namespace
}  // namespace orvanto
