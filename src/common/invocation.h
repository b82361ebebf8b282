#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/answer_once.h"
#include "common/result.h"
#include "common/utf8.h"

namespace orvanto {

// The answer to one command call: its value as JSON text (already serialized, "null" for
// nothing), or the error text for the page.
using CommandAnswer = std::function<void(Result<std::string>)>;
// The dispatcher's guard around the caller's CommandAnswer: it answers once, and answers a call
// whose work was dropped.
using CommandReply = AnswerOnce<Result<std::string>>;

// One command call from the page, as a shell or the test host hands it to the dispatcher. The
// dispatcher calls reply once; a caller whose handler refuses the call answers it itself.
struct Invocation {
    std::string command;
    nlohmann::json args;  // an object as a rule; null when the page gave none, and counts as empty
    CommandAnswer reply;
};

// The rejection of a call whose name is no command.
inline std::string command_not_found_text(std::string_view name) {
    return "Command " + shorten_for_message(name) + " not found";
}

}  // namespace orvanto
