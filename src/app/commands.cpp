/*
 * Implements every command the page can invoke and routes invocations to them. dispatch_command
 * finds the entry by name and posts a task. That task reads the arguments through ArgReader, calls
 * the streaming layer on the shared AppState and answers once through a CommandReply with the JSON
 * text or the error text. Commands that change what runs refresh the tray's tooltip, and
 * list_sessions and get_session also mark a page poll for background supervision. test_proxy alone
 * answers later from the blocking pool, and start_streams_at_start_up reuses start_all_streams,
 * printing its failures to stderr.
 */
#include "app/commands.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>

#include "app/command_args.h"
#include "app/folder_browse.h"
#include "platform/app_paths.h"
#include "proxy_tunnel/proxy_test.h"
#include "streaming/preferences.h"
#include "streaming/presets.h"
#include "streaming/records_json.h"
#include "streaming/runner.h"
#include "streaming/store.h"

namespace orvanto::app {

using nlohmann::json;
using streaming::AppState;

namespace {

// Compact output; invalid UTF-8 in a string is replaced rather than making dump throw.
std::string to_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The answer for commands that succeed with no value: JSON null.
const std::string NULL_ANSWER = "null";

// Written directly, not through a generic value, so the fields keep their declared order.
std::string write_batch_outcomes(const std::vector<streaming::BatchOutcome>& outcomes) {
    std::string text = "[";
    for (const auto& outcome : outcomes) {
        // Puts a comma before every object but the first, since "[" alone has size 1.
        if (text.size() > 1) text += ',';
        nlohmann::ordered_json object;
        object["id"] = outcome.id;
        object["ok"] = outcome.ok;
        object["error"] = outcome.error ? json(*outcome.error) : json(nullptr);
        // Example with one started and one failed session:
        // [{"id":"a","ok":true,"error":null},{"id":"b","ok":false,"error":"reason"}].
        text += object.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return text + "]";
}

Result<std::string> encode_sessions(const std::vector<streaming::StreamSession>& sessions) {
    json list = json::array();
    for (const auto& session : sessions) {
        // The first session that fails to encode fails the whole list.
        list.push_back(ORVANTO_TRY(streaming::encode_stream_session(session)));
    }
    return to_text(list);
}

struct Call {
    // Call holds references only; the task that owns the invocation keeps name and args alive
    // while a command runs.
    CommandRuntime& runtime;
    const std::string& name;
    const json& args;

    AppState& state() { return runtime.context().app_state(); }
    void refresh() { runtime.context().refresh_tray_tooltip(); }
};

Result<std::string> get_platforms(Call&) {
    json object = json::object();
    for (const auto& [key, preset] : streaming::build_platform_presets())
        object[key] = streaming::encode_platform_preset(preset);
    return to_text(object);
}

Result<std::string> get_presets(Call&) {
    json list = json::array();
    for (const auto& preset : streaming::build_quality_presets())
        list.push_back(streaming::encode_quality_preset(preset));
    return to_text(list);
}

Result<std::string> ffmpeg_check(Call&) { return to_text(json(ORVANTO_TRY(streaming::probe_ffmpeg_version()))); }

Result<std::string> create_stream_session(Call& call) {
    ArgReader args(call.name, call.args);
    auto name = ORVANTO_TRY(args.optional_text("name"));
    auto video_path = ORVANTO_TRY(args.text("videoPath"));
    auto is_folder = ORVANTO_TRY(args.boolean("isFolder"));
    auto loop_enabled = ORVANTO_TRY(args.boolean("loopEnabled"));
    auto stream_values = ORVANTO_TRY(args.array("streams"));
    auto encoder = ORVANTO_TRY(args.optional_text("encoder"));

    std::vector<streaming::StreamConfig> streams;
    streams.reserve(stream_values->size());
    // Every stream is read before anything is created, so one bad stream rejects the command with
    // no session made.
    for (const auto& value : *stream_values) streams.push_back(ORVANTO_TRY(streaming::read_stream_config(value)));
    streaming::VideoSource source;
    // The page sends UTF-8, and path_from_utf8 turns it into the platform's path.
    source.path = platform::path_from_utf8(video_path);
    source.is_folder = is_folder;
    source.loop_enabled = loop_enabled;
    return to_text(json(ORVANTO_TRY(streaming::create_session(call.state(), std::move(name), std::move(source),
                                                              std::move(streams), std::move(encoder)))));
}

Result<std::string> rename_session(Call& call) {
    ArgReader args(call.name, call.args);
    auto id = ORVANTO_TRY(args.text("sessionId"));
    auto name = ORVANTO_TRY(args.text("name"));
    ORVANTO_TRY(streaming::set_session_name(call.state(), id, name));
    return NULL_ANSWER;
}

Result<std::string> duplicate_session(Call& call) {
    ArgReader args(call.name, call.args);
    auto id = ORVANTO_TRY(args.text("sessionId"));
    return to_text(json(ORVANTO_TRY(streaming::copy_session(call.state(), id))));
}

// A command that acts on the session it names and answers nothing; the tray's tooltip is refreshed
// whatever came of it.
Result<std::string> act_on_session(Call& call, Result<void> (*act)(AppState&, const std::string&)) {
    ArgReader args(call.name, call.args);
    auto id = ORVANTO_TRY(args.text("sessionId"));
    // The result is held so that the tooltip is refreshed before any error is returned.
    auto result = act(call.state(), id);
    call.refresh();
    ORVANTO_TRY(std::move(result));
    return NULL_ANSWER;
}

Result<std::string> start_stream(Call& call) { return act_on_session(call, streaming::start_session); }

Result<std::string> stop_stream(Call& call) { return act_on_session(call, streaming::stop_session); }

Result<std::string> start_all_streams(Call& call) {
    auto outcomes = streaming::start_all_sessions(call.state());
    call.refresh();
    return write_batch_outcomes(outcomes);
}

Result<std::string> stop_all_streams(Call& call) {
    auto outcomes = streaming::stop_all_sessions(call.state());
    call.refresh();
    return write_batch_outcomes(outcomes);
}

Result<std::string> get_session(Call& call) {
    // Marked before the arguments are read, so even a malformed get_session counts as a poll.
    call.runtime.note_page_poll();
    ArgReader args(call.name, call.args);
    auto id = ORVANTO_TRY(args.text("sessionId"));
    auto session = streaming::find_session(call.state(), id);
    // An unknown id answers the not-found error; unlike list_sessions, this command does no tray
    // refresh.
    if (!session) return streaming::session_not_found();
    return to_text(ORVANTO_TRY(streaming::encode_stream_session(*session)));
}

Result<std::string> list_sessions(Call& call) {
    call.runtime.note_page_poll();
    auto sessions = streaming::collect_sessions(call.state());
    // Each poll also refreshes the tray, so while the page polls the tooltip is refreshed on every
    // poll.
    call.refresh();
    return encode_sessions(sessions);
}

Result<std::string> delete_session(Call& call) { return act_on_session(call, streaming::remove_session); }

Result<std::string> get_logs(Call& call) {
    ArgReader args(call.name, call.args);
    auto id = ORVANTO_TRY(args.text("sessionId"));
    return to_text(json(streaming::read_session_log(call.state(), id)));
}

// Answers later, from the blocking pool, once its arguments are read; a failure to read them is
// answered at once.
Result<void> test_proxy(Call& call, CommandReply reply) {
    ArgReader args(call.name, call.args);
    auto proxy = ORVANTO_TRY(args.proxy("proxy"));
    auto target_host = ORVANTO_TRY(args.optional_text("targetHost"));
    auto target_port = ORVANTO_TRY(args.optional_u16("targetPort"));

    // Absent or null target keys fall back to the default host and port.
    std::string host = target_host.value_or(std::string(DEFAULT_PROXY_TEST_HOST));
    std::uint16_t port = target_port.value_or(DEFAULT_PROXY_TEST_PORT);
    // The worker is released here; the blocking pool runs the test and answers.
    reply.set_unanswered(make_error("join: task was cancelled"));
    // The reply is copied into the job and the proxy and host are moved in, so the job uses
    // nothing from the worker's Call after this task returns.
    call.runtime.post_blocking([reply, proxy = std::move(proxy), host = std::move(host), port] {
        try {
            auto elapsed = proxy_tunnel::run_proxy_test_blocking(proxy, host, port);
            if (elapsed) reply(to_text(json(elapsed.value())));
            else reply(std::move(elapsed));
        } catch (const std::exception& e) {
            reply(make_error(std::string("join: task panicked: ") + e.what()));
        } catch (...) {
            reply(make_error("join: task panicked"));
        }
    });
    // Success here means only that the test was queued; the blocking job gives the answer.
    return success();
}

json encode_entries(const std::vector<BrowseEntry>& entries) {
    json list = json::array();
    for (const auto& entry : entries) list.push_back({{"name", entry.name}, {"path", entry.path}});
    return list;
}

Result<std::string> browse_folder(Call& call) {
    ArgReader args(call.name, call.args);
    auto path = ORVANTO_TRY(args.optional_text("path"));
    auto view = ORVANTO_TRY(app::browse_folder(path));
    json answer = {{"path", view.path},
                   {"parent", view.parent ? json(*view.parent) : json(nullptr)},
                   {"folders", encode_entries(view.folders)},
                   {"files", encode_entries(view.files)}};
    return to_text(answer);
}

Result<std::string> get_auto_start(Call& call) {
    return to_text(json(streaming::load_preferences(call.state()).auto_start_streams));
}

Result<std::string> set_auto_start(Call& call) {
    ArgReader args(call.name, call.args);
    auto enabled = ORVANTO_TRY(args.boolean("enabled"));
    ORVANTO_TRY(streaming::set_auto_start_streams(call.state(), enabled));
    return NULL_ANSWER;
}

// The JSON answer or the error text, answered by dispatch_command.
using CommandBody = Result<std::string> (*)(Call&);
// A command that answers later takes the reply, and answers a failure to begin by returning it.
using DeferredCommandBody = Result<void> (*)(Call&, CommandReply);

struct CommandEntry {
    std::string_view name;
    // Exactly one of body and deferred is set in each entry, and test_proxy alone uses deferred.
    CommandBody body = nullptr;
    DeferredCommandBody deferred = nullptr;
};

constexpr CommandEntry COMMANDS[] = {
    {"get_platforms", get_platforms},
    {"get_presets", get_presets},
    {"ffmpeg_check", ffmpeg_check},
    {"create_stream_session", create_stream_session},
    {"rename_session", rename_session},
    {"duplicate_session", duplicate_session},
    {"start_stream", start_stream},
    {"stop_stream", stop_stream},
    {"start_all_streams", start_all_streams},
    {"stop_all_streams", stop_all_streams},
    {"get_session", get_session},
    {"list_sessions", list_sessions},
    {"delete_session", delete_session},
    {"get_logs", get_logs},
    {"test_proxy", nullptr, test_proxy},
    {"browse_folder", browse_folder},
    {"get_auto_start", get_auto_start},
    {"set_auto_start", set_auto_start},
};
// Checks only the count against COMMAND_NAMES, not the names themselves.
static_assert(std::size(COMMANDS) == COMMAND_NAMES.size());

const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : COMMANDS) {
        // Linear search; if a name appeared twice, the first entry would win.
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

bool dispatch_command(CommandRuntime& runtime, Invocation invocation) {
    const CommandEntry* entry = find_command(invocation.command);
    // An unknown name returns false without answering, and the invocation's reply is left
    // untouched.
    if (!entry) return false;

    // The one answer-once of the call. When the runtime stops before the task ran, the dropped task
    // answers the cancellation.
    CommandReply reply(std::move(invocation.reply), make_error("Command " + invocation.command + " was cancelled"));
    runtime.post_task([&runtime, entry, name = std::move(invocation.command),
                       args = std::make_shared<json>(std::move(invocation.args)), reply] {
        Call call{runtime, name, *args};
        try {
            if (entry->deferred) {
                // A deferred command that began answers later by itself; only its failure to begin
                // is answered here.
                if (auto begun = entry->deferred(call, reply); !begun) reply(std::move(begun));
            } else {
                reply(entry->body(call));
            }
        } catch (const std::exception& e) {
            // Any exception from a command becomes an error answer, so every invocation that ran
            // gets an answer.
            reply(make_error(e.what()));
        } catch (...) {
            reply(make_error("Command " + name + " failed"));
        }
    });
    return true;
}

}  // namespace orvanto::app

namespace orvanto::app {
namespace {

// Nobody may be looking at the page (a service after a reboot): the one place left to say it.
void report_start_up_failures(const Result<std::string>& answer) {
    if (!answer) {
        std::fprintf(stderr, "Orvanto: auto-start: %s\n", answer.error().c_str());
        return;
    }
    // Parsed without exceptions: text that is not valid JSON becomes a discarded value, which is
    // not an array and is skipped.
    auto outcomes = json::parse(answer.value(), nullptr, false);
    if (!outcomes.is_array()) return;
    for (const auto& outcome : outcomes) {
        // A missing "ok" counts as success, so only outcomes whose "ok" is explicitly false are
        // printed.
        if (!outcome.is_object() || outcome.value("ok", true)) continue;
        auto error = outcome.find("error");
        // Example: {"id":"s1","ok":false,"error":null} prints "auto-start of session s1: failed".
        const std::string reason = error != outcome.end() && error->is_string() ? error->get<std::string>() : "failed";
        std::fprintf(stderr, "Orvanto: auto-start of session %s: %s\n", outcome.value("id", std::string()).c_str(),
                     reason.c_str());
    }
}

}  // namespace

bool start_streams_at_start_up(CommandRuntime& runtime) {
    // Returns false without dispatching anything when the auto-start preference is off.
    if (!streaming::load_preferences(runtime.context().app_state()).auto_start_streams) return false;
    // The very command of Start All: the same starts, the same tray refresh.
    return dispatch_command(runtime, Invocation{"start_all_streams", json::object(), report_start_up_failures});
}

}  // namespace orvanto::app
