#pragma once

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace orvanto {

// Hands on the first answer given through any of its copies and drops the others. When the last
// copy goes away unanswered, it sends the `unanswered` answer if one is set, so that nobody is left
// waiting for a call whose work was dropped. Answers may come from any thread.
template <class Answer>
class AnswerOnce {
public:
    using Send = std::function<void(Answer)>;

    AnswerOnce() = default;
    template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, AnswerOnce> && std::invocable<F&, Answer>)
        AnswerOnce(F&& send, std::optional<Answer> unanswered = std::nullopt)
        : m_state(std::make_shared<State>(Send(std::forward<F>(send)), std::move(unanswered))) {}

    void operator()(Answer answer) const {
        if (m_state) m_state->answer(std::move(answer));
    }
    // NB: set it before copies go to other threads; it is read when the last copy goes away.
    void set_unanswered(Answer answer) const {
        if (m_state) m_state->unanswered = std::move(answer);
    }

private:
    struct State {
        State(Send s, std::optional<Answer> u) : send(std::move(s)), unanswered(std::move(u)) {}
        ~State() {
            if (unanswered) answer(std::move(*unanswered));
        }
        State(const State&) = delete;
        State& operator=(const State&) = delete;

        void answer(Answer a) {
            if (!answered.exchange(true) && send) send(std::move(a));
        }

        Send send;
        std::optional<Answer> unanswered;
        std::atomic<bool> answered{false};
    };
    std::shared_ptr<State> m_state;
};

}  // namespace orvanto
