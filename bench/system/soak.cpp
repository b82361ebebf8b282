// Soak: many sessions with several destinations each streaming to a local nginx-rtmp for a long
// time, the test host as the application and a page-like poll (list_sessions every 3 s, one
// session's log in turn). Samples the application's memory, threads and descriptors and its
// ffmpeg children, so that a leak or a drift shows in the table and the summary.
//
//   system_soak <testhost> [minutes = 30] [sessions = 10] [destinations = 3] [sample seconds = 30]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/nginx_rtmp.h"
#include "system/host_fixture.h"

using namespace orvanto::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// One line of the table: host holds the application's own memory, thread, descriptor and CPU
// figures, while the ffmpeg fields describe its child processes.
struct Row {
    double minute = 0;
    ProcessSample host;
    int ffmpeg = 0;
    // Summed over the children alive at this sample only, so it drops when one ends.
    long ffmpeg_rss_kib = 0;
    double ffmpeg_cpu = 0;  // every ffmpeg of the run, ended ones included
    int streaming = 0;
    // Log lines over all sessions that start with "ffmpeg crashed", as read at this sample; it is
    // a running total, not the change since the previous row.
    int crashes = 0;
};

// CPU seconds of one process as sample_process reads it at the moment of the call.
double cpu_of(int pid) { return sample_process(pid).cpu_seconds; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: system_soak <testhost> [minutes] [sessions] [destinations] [sample seconds]\n");
        return 2;
    }
    const std::filesystem::path program = argv[1];
    const double minutes = argc > 2 ? std::atof(argv[2]) : 30;
    const int sessions = argc > 3 ? std::atoi(argv[3]) : 10;
    const int destinations = argc > 4 ? std::atoi(argv[4]) : 3;
    const int sample_seconds = argc > 5 ? std::atoi(argv[5]) : 30;
    // Any non-positive argument, including one atoi or atof could not read and so gave 0, ends the
    // run with exit code 2 and nothing printed.
    if (minutes <= 0 || sessions <= 0 || destinations <= 0 || sample_seconds <= 0) return 2;

    TempDir home("orvanto-soak");
    auto clip = make_test_clip(home.path(), 10);
    NginxRtmp ingest;
    TestHostProcess host(program, home.path());

    std::vector<std::string> ids;
    for (int s = 0; s < sessions; ++s) {
        std::vector<std::string> urls, keys;
        for (int d = 0; d < destinations; ++d) {
            urls.push_back(ingest.application_url());
            keys.push_back("soak-" + std::to_string(s) + "-" + std::to_string(d));
        }
        // create_stream_session answers the new session's id, kept for the log requests in the
        // poll and at each sample.
        ids.push_back(host.call("create_stream_session", session_args("Soak " + std::to_string(s), clip, urls, keys))
                          .get<std::string>());
    }
    // Taken before any stream starts; it is the summary's idle figure.
    ProcessSample idle = sample_process(host.pid());
    auto outcomes = host.call("start_all_streams");
    // A failed start is only reported on stderr and the soak goes on, so the live column simply
    // shows fewer sessions.
    for (const auto& outcome : outcomes) {
        if (!outcome.at("ok").get<bool>()) std::fprintf(stderr, "start failed: %s\n", outcome.dump().c_str());
    }

    // Kept across the whole run, so an ffmpeg that ended still counts with its last figure. The
    // max keeps the highest CPU reading seen for a pid, so a later lower reading cannot shrink it.
    std::map<int, double> ffmpeg_cpu;  // pid -> CPU seconds last seen
    std::vector<Row> rows;
    const auto start = Clock::now();
    // minutes is a double, so 0.5 gives a 30 s run. It is converted to the clock's own duration
    // for the comparison in the loop.
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    // Starting at start makes the very first pass take a sample.
    auto next_sample = start;
    std::size_t log_turn = 0;
    std::printf("%7s %9s %7s %5s %6s %11s %8s %9s %9s %7s\n", "minute", "rss_kib", "threads", "fds", "ffmpeg",
                "ffmpeg_rss", "live", "host_cpu", "ffm_cpu", "crashes");
    // Each pass mimics the page's poll. It lists sessions, reads one session's log in turn (with
    // 10 sessions, the 12th pass reads ids[1]), then reads the CPU of every current child. A 3 s
    // sleep closes the pass, so samples fall on the first pass at or after each mark.
    while (Clock::now() < end) {
        json list = host.call("list_sessions");
        host.call("get_logs", {{"sessionId", ids[log_turn++ % ids.size()]}});
        auto children = children_of(host.pid());
        for (const auto& child : children) ffmpeg_cpu[child.pid] = std::max(ffmpeg_cpu[child.pid], cpu_of(child.pid));

        if (Clock::now() >= next_sample) {
            Row row;
            row.minute = std::chrono::duration<double>(Clock::now() - start).count() / 60;
            row.host = sample_process(host.pid());
            // Every child of the host counts as an ffmpeg here.
            row.ffmpeg = static_cast<int>(children.size());
            for (const auto& child : children) row.ffmpeg_rss_kib += sample_process(child.pid).rss_kib;
            for (const auto& [pid, cpu] : ffmpeg_cpu) row.ffmpeg_cpu += cpu;
            // The status is compared with the text "Streaming"; the bool adds as 0 or 1.
            for (const auto& session : list) row.streaming += session.at("status") == "Streaming";
            // Reads every session's full log at each sample, on top of the one log the poll reads.
            for (const auto& id : ids) {
                for (const auto& line : host.call("get_logs", {{"sessionId", id}}))
                    row.crashes += line.get<std::string>().starts_with("ffmpeg crashed");
            }
            std::printf("%7.1f %9ld %7d %5d %6d %11ld %8d %9.1f %9.1f %7d\n", row.minute, row.host.rss_kib,
                        row.host.threads, row.host.descriptors, row.ffmpeg, row.ffmpeg_rss_kib, row.streaming,
                        row.host.cpu_seconds, row.ffmpeg_cpu, row.crashes);
            std::fflush(stdout);
            rows.push_back(row);
            // Steps from the previous mark, not from now, so a late sample does not shift later
            // marks. After a long stall several marks are due and are taken one per pass.
            next_sample += std::chrono::seconds(sample_seconds);
        }
        std::this_thread::sleep_for(3s);
    }

    host.call("stop_all_streams");
    std::this_thread::sleep_for(2s);  // the reader threads drain their pipes and end
    host.call("list_sessions");
    ProcessSample stopped = sample_process(host.pid());
    // Children still present after stop-all and the wait, printed as the after stop-all count.
    int left = static_cast<int>(children_of(host.pid()).size());

    // With fewer than two rows there is neither a warm baseline nor a span for the CPU rates.
    if (rows.size() < 2) {
        std::printf("too short for a summary\n");
        return 0;
    }
    // The first sample is taken right after start-all; the second is the warm baseline.
    const Row& base = rows.size() > 2 ? rows[1] : rows[0];
    const Row& last = rows.back();
    // Both helpers take a getter for one field and scan from rows[1] on, leaving out the sample
    // taken right after start-all; rows[1] exists since at least two rows are held.
    auto max_of = [&](auto field) {
        auto value = field(rows[1]);
        for (std::size_t i = 1; i < rows.size(); ++i) value = std::max(value, field(rows[i]));
        return value;
    };
    auto min_of = [&](auto field) {
        auto value = field(rows[1]);
        for (std::size_t i = 1; i < rows.size(); ++i) value = std::min(value, field(rows[i]));
        return value;
    };
    // Span and CPU deltas run from the first row, not the warm base. With rows at 0.1 and 30.1
    // minutes the span is 1800 s, and 36 s of host CPU prints as 2.00% of one core.
    double span = (last.minute - rows[0].minute) * 60;
    double host_cpu = last.host.cpu_seconds - rows[0].host.cpu_seconds;
    double ffm_cpu = last.ffmpeg_cpu - rows[0].ffmpeg_cpu;
    std::printf("\nsummary: %d sessions x %d destinations, %.1f minutes\n", sessions, destinations, minutes);
    std::printf("  host RSS: idle %ld KiB, warm %ld KiB, end %ld KiB, max %ld KiB (drift %+ld KiB)\n", idle.rss_kib,
                base.host.rss_kib, last.host.rss_kib, max_of([](const Row& r) { return r.host.rss_kib; }),
                last.host.rss_kib - base.host.rss_kib);
    std::printf("  host threads: idle %d, streaming %d..%d, after stop-all %d\n", idle.threads,
                min_of([](const Row& r) { return r.host.threads; }),
                max_of([](const Row& r) { return r.host.threads; }), stopped.threads);
    std::printf("  host descriptors: idle %d, streaming %d..%d, after stop-all %d\n", idle.descriptors,
                min_of([](const Row& r) { return r.host.descriptors; }),
                max_of([](const Row& r) { return r.host.descriptors; }), stopped.descriptors);
    // The pid count covers every ffmpeg seen by any poll, ended ones included; the crash figure is
    // the last row's total.
    std::printf(
        "  ffmpeg children: %d..%d while streaming, %d after stop-all; %zu ffmpeg pids in all; %d crash lines\n",
        min_of([](const Row& r) { return r.ffmpeg; }), max_of([](const Row& r) { return r.ffmpeg; }), left,
        ffmpeg_cpu.size(), last.crashes);
    std::printf("  live sessions: %d..%d of %d\n", min_of([](const Row& r) { return r.streaming; }),
                max_of([](const Row& r) { return r.streaming; }), sessions);
    // Guards the divisions by span.
    if (span > 0) {
        std::printf("  CPU over %.0f s: host %.2f s (%.2f%% of one core), ffmpeg %.2f s (%.1f%%), host/ffmpeg %.4f\n",
                    span, host_cpu, 100 * host_cpu / span, ffm_cpu, 100 * ffm_cpu / span,
                    ffm_cpu > 0 ? host_cpu / ffm_cpu : 0.0);
    }
    return 0;
}
