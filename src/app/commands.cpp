#include "app/commands.h"

#include <exception>
#include <filesystem>
#include <memory>

#include "app/command_args.h"
#include "platform/app_paths.h"
#include "proxy_tunnel/proxy_test.h"
#include "streaming/presets.h"
#include "streaming/records_json.h"
#include "streaming/runner.h"
#include "streaming/store.h"

namespace orvanto::app {

using nlohmann::json;
using streaming::AppState;

namespace {

std::string to_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

const std::string NULL_ANSWER = "null";

Result<std::string> answer_of(const Result<void>& result) {
    if (!result) return make_error(result.error());
    return NULL_ANSWER;
}

Result<std::string> answer_of(const Result<std::string>& result) {
    if (!result) return make_error(result.error());
    return to_text(json(result.value()));
}

// Written directly, not through a generic value, so the fields keep their declared order.
std::string write_batch_outcomes(const std::vector<streaming::BatchOutcome>& outcomes) {
    std::string text = "[";
    for (const auto& outcome : outcomes) {
        if (text.size() > 1) text += ',';
        nlohmann::ordered_json object;
        object["id"] = outcome.id;
        object["ok"] = outcome.ok;
        object["error"] = outcome.error ? json(*outcome.error) : json(nullptr);
        text += object.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return text + "]";
}

Result<std::string> encode_sessions(const std::vector<streaming::StreamSession>& sessions) {
    json list = json::array();
    for (const auto& session : sessions) {
        list.push_back(ORVANTO_TRY(streaming::encode_stream_session(session)));
    }
    return to_text(list);
}

struct Call {
    CommandRuntime& runtime;
    const std::string& name;
    const json& args;
    CommandReply reply;

    AppState& state() { return runtime.context().app_state(); }
    void refresh() { runtime.context().refresh_tray_tooltip(); }
};

// A failed read answers the call and ends the command before any work is done.
#define READ_ARG(variable, expression)                   \
    auto variable##_read = (expression);                 \
    if (!variable##_read) {                              \
        call.reply(make_error(variable##_read.error())); \
        return;                                          \
    }                                                    \
    auto variable = std::move(variable##_read).value()

void get_platforms(Call& call) {
    json object = json::object();
    for (const auto& [key, preset] : streaming::build_platform_presets())
        object[key] = streaming::encode_platform_preset(preset);
    call.reply(to_text(object));
}

void get_presets(Call& call) {
    json list = json::array();
    for (const auto& preset : streaming::build_quality_presets())
        list.push_back(streaming::encode_quality_preset(preset));
    call.reply(to_text(list));
}

void ffmpeg_check(Call& call) { call.reply(answer_of(streaming::probe_ffmpeg_version())); }

void create_stream_session(Call& call) {
    ArgReader args(call.name, call.args);
    READ_ARG(name, args.optional_text("name"));
    READ_ARG(video_path, args.text("videoPath"));
    READ_ARG(is_folder, args.boolean("isFolder"));
    READ_ARG(loop_enabled, args.boolean("loopEnabled"));
    READ_ARG(stream_values, args.array("streams"));
    READ_ARG(encoder, args.optional_text("encoder"));

    std::vector<streaming::StreamConfig> streams;
    streams.reserve(stream_values->size());
    for (const auto& value : *stream_values) {
        auto stream = streaming::read_stream_config(value);
        if (!stream) {
            call.reply(make_error(stream.error()));
            return;
        }
        streams.push_back(std::move(stream).value());
    }
    streaming::VideoSource source;
    source.path = platform::path_from_utf8(video_path);
    source.is_folder = is_folder;
    source.loop_enabled = loop_enabled;
    call.reply(answer_of(streaming::create_session(call.state(), std::move(name), std::move(source), std::move(streams),
                                                   std::move(encoder))));
}

void rename_session(Call& call) {
    ArgReader args(call.name, call.args);
    READ_ARG(id, args.text("sessionId"));
    READ_ARG(name, args.text("name"));
    call.reply(answer_of(streaming::set_session_name(call.state(), id, name)));
}

void duplicate_session(Call& call) {
    ArgReader args(call.name, call.args);
    READ_ARG(id, args.text("sessionId"));
    call.reply(answer_of(streaming::copy_session(call.state(), id)));
}

void start_stream(Call& call) {
    ArgReader args(call.name, call.args);
    READ_ARG(id, args.text("sessionId"));
    auto result = streaming::start_session(call.state(), id);
    call.refresh();
    call.reply(answer_of(result));
}

void stop_stream(Call& call) {
    ArgReader args(call.name, call.args);
    READ_ARG(id, args.text("sessionId"));
    auto result = streaming::stop_session(call.state(), id);
    call.refresh();
    call.reply(answer_of(result));
}

void start_all_streams(Call& call) {
    auto outcomes = streaming::start_all_sessions(call.state());
    call.refresh();
    call.reply(write_batch_outcomes(outcomes));
}

void stop_all_streams(Call& call) {
    auto outcomes = streaming::stop_all_sessions(call.state());
    call.refresh();
    call.reply(write_batch_outcomes(outcomes));
}

void get_session(Call& call) {
    ArgReader args(call.name, call.args);
    READ_ARG(id, args.text("sessionId"));
    auto session = streaming::find_session(call.state(), id);
    if (!session) {
        call.reply(make_error("Session not found"));
        return;
    }
    auto value = streaming::encode_stream_session(*session);
    if (!value) {
        call.reply(make_error(value.error()));
        return;
    }
    call.reply(to_text(value.value()));
}

void list_sessions(Call& call) {
    auto sessions = streaming::collect_sessions(call.state());
    call.refresh();
    call.reply(encode_sessions(sessions));
}

void delete_session(Call& call) {
    ArgReader args(call.name, call.args);
    READ_ARG(id, args.text("sessionId"));
    auto result = streaming::remove_session(call.state(), id);
    call.refresh();
    call.reply(answer_of(result));
}

void get_logs(Call& call) {
    ArgReader args(call.name, call.args);
    READ_ARG(id, args.text("sessionId"));
    call.reply(to_text(json(streaming::read_session_log(call.state(), id))));
}

void test_proxy(Call& call) {
    ArgReader args(call.name, call.args);
    READ_ARG(proxy, args.proxy("proxy"));
    READ_ARG(target_host, args.optional_text("targetHost"));
    READ_ARG(target_port, args.optional_u16("targetPort"));

    std::string host = target_host.value_or(std::string(DEFAULT_PROXY_TEST_HOST));
    std::uint16_t port = target_port.value_or(DEFAULT_PROXY_TEST_PORT);
    // The worker is released here; the blocking pool runs the test and answers.
    call.reply.set_unanswered(make_error("join: task was cancelled"));
    call.runtime.post_blocking([reply = call.reply, proxy = std::move(proxy), host = std::move(host), port] {
        try {
            auto elapsed = proxy_tunnel::run_proxy_test_blocking(proxy, host, port);
            if (!elapsed) {
                reply(make_error(elapsed.error()));
                return;
            }
            reply(to_text(json(elapsed.value())));
        } catch (const std::exception& e) {
            reply(make_error(std::string("join: task panicked: ") + e.what()));
        } catch (...) {
            reply(make_error("join: task panicked"));
        }
    });
}

#undef READ_ARG

using CommandBody = void (*)(Call&);

struct CommandEntry {
    std::string_view name;
    CommandBody body;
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
    {"test_proxy", test_proxy},
};
static_assert(std::size(COMMANDS) == COMMAND_NAMES.size());

const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : COMMANDS) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

}  // namespace

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

bool dispatch_command(CommandRuntime& runtime, Invocation invocation) {
    const CommandEntry* entry = find_command(invocation.command);
    if (!entry) return false;

    // When the runtime stops before the task ran, the dropped task answers this.
    CommandReply reply = std::move(invocation.reply);
    reply.set_unanswered(make_error("Command " + invocation.command + " was cancelled"));
    runtime.post_task([&runtime, body = entry->body, name = std::move(invocation.command),
                       args = std::make_shared<json>(std::move(invocation.args)), reply] {
        Call call{runtime, name, *args, reply};
        try {
            body(call);
        } catch (const std::exception& e) {
            reply(make_error(e.what()));
        } catch (...) {
            reply(make_error("Command " + name + " failed"));
        }
    });
    return true;
}

}  // namespace orvanto::app
