// parse_session over a generated Codex log (200 MB by default, TARNWICK_BENCH_LOG_MB to change), side by
// side with `jq -c .` (the reference peer) and `wc -l` (plain line reading) on the same file.
// Peak memory: VmHWM of this process after the parse runs; ru_maxrss of the jq child.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "sources/parser.hpp"

namespace {

using tarnwick::Json;

// Appends randomly chosen words until the text reaches at least bytes, so it can overshoot by one
// word and a space. The words carry quotes, backslashes, tabs, newlines and multibyte text so the
// parser has escapes to decode.
std::string filler_text(std::mt19937& random, std::size_t bytes) {
    static const std::string words[] = {"src/main.cpp:42: warning: unused variable",
                                        "\"quoted\"",
                                        "\\path\\to",
                                        "构建成功",
                                        "tab\tseparated",
                                        "PASS",
                                        "line\nbreak",
                                        "0x7ffd",
                                        "FAIL: expected 3, got 4",
                                        "✓ test_parser"};
    std::string text;
    while (text.size() < bytes) {
        text += words[random() % std::size(words)];
        text += ' ';
    }
    return text;
}

std::string line(const Json& record) {
    return tarnwick::to_line(record) + "\n";
}

// A log shaped like a long working session: most bytes are tool calls, tool outputs and reasoning.
std::filesystem::path generate_log(std::size_t megabytes) {
    const auto path =
        std::filesystem::temp_directory_path() / ("tarnwick-bench-" + tarnwick::random_hex(6) + ".jsonl");
    std::ofstream out(path, std::ios::binary);
    std::mt19937 random(42);
    const char* time = "2025-01-02T03:04:05.123Z";
    out << line({{"timestamp", time},
                 {"type", "session_meta"},
                 {"payload",
                  {{"id", "bench"},
                   {"cwd", "C:\\Work\\App"},
                   {"cli_version", "0.9.1"},
                   {"source", "cli"},
                   {"base_instructions", {{"text", filler_text(random, 12000)}}}}}});
    std::size_t written = 0;
    // Only turn blocks are counted, and a whole block is added before the check, so the file ends
    // somewhat over the target. A target of 0 leaves only the header line.
    for (int turn = 0; written < megabytes * 1024 * 1024; ++turn) {
        const std::string id = "turn-" + std::to_string(turn);
        const std::string ask = "Please look at step " + std::to_string(turn) + " of the build.";
        std::string block;
        block += line({{"timestamp", time},
                       {"type", "turn_context"},
                       {"payload", {{"turn_id", id}, {"cwd", "C:\\Work\\App"}}}});
        block += line({{"timestamp", time},
                       {"type", "event_msg"},
                       {"payload", {{"type", "task_started"}, {"turn_id", id}}}});
        block += line({{"timestamp", time},
                       {"type", "response_item"},
                       {"payload",
                        {{"type", "message"},
                         {"role", "user"},
                         {"content", {{{"type", "input_text"}, {"text", ask}}}}}}});
        block += line({{"timestamp", time},
                       {"type", "event_msg"},
                       {"payload", {{"type", "user_message"}, {"message", ask}}}});
        // Six steps per turn. Each has a reasoning item whose 3000 random bytes become 4000 base64
        // characters, a function call, and the same output twice, once as a command end and once
        // as a call output.
        for (int step = 0; step < 6; ++step) {
            block += line({{"timestamp", time},
                           {"type", "response_item"},
                           {"payload",
                            {{"type", "reasoning"},
                             {"summary", {{{"type", "summary_text"}, {"text", filler_text(random, 300)}}}},
                             {"encrypted_content", tarnwick::base64_encode(tarnwick::random_bytes(3000))}}}});
            block += line(
                {{"timestamp", time},
                 {"type", "response_item"},
                 {"payload",
                  {{"type", "function_call"},
                   {"name", "shell"},
                   {"arguments", "{\"command\":[\"bash\",\"-lc\",\"ninja -C build\"],\"timeout_ms\":120000}"},
                   {"call_id", "call_" + std::to_string(step)}}}});
            // Output sizes range from 4 000 to 19 999 bytes.
            const std::string output = filler_text(random, 4000 + random() % 16000);
            block += line({{"timestamp", time},
                           {"type", "event_msg"},
                           {"payload",
                            {{"type", "exec_command_end"},
                             {"call_id", "call"},
                             {"stdout", output},
                             {"exit_code", 0}}}});
            block += line(
                {{"timestamp", time},
                 {"type", "response_item"},
                 {"payload", {{"type", "function_call_output"}, {"call_id", "call"}, {"output", output}}}});
            block +=
                line({{"timestamp", time},
                      {"type", "event_msg"},
                      {"payload",
                       {{"type", "token_count"}, {"info", {{"total_tokens", 123456}, {"rate", 0.25}}}}}});
        }
        const std::string answer = filler_text(random, 600);
        block += line({{"timestamp", time},
                       {"type", "response_item"},
                       {"payload",
                        {{"type", "message"},
                         {"role", "assistant"},
                         {"phase", "final_answer"},
                         {"content", {{{"type", "output_text"}, {"text", answer}}}}}}});
        block +=
            line({{"timestamp", time},
                  {"type", "event_msg"},
                  {"payload", {{"type", "agent_message"}, {"message", answer}, {"phase", "final_answer"}}}});
        block += line({{"timestamp", time},
                       {"type", "event_msg"},
                       {"payload",
                        {{"type", "item_completed"},
                         {"turn_id", id},
                         {"item",
                          {{"type", "AgentMessage"},
                           {"id", "msg-" + id},
                           {"text", answer},
                           {"phase", "final_answer"}}}}}});
        // A block is written in one go, and its size is what drives the loop's byte count.
        out << block;
        written += block.size();
    }
    return path;
}

const std::filesystem::path& log_file() {
    // Generated once on the first call. A TARNWICK_BENCH_LOG_MB that strtoul cannot read gives 0.
    static const std::filesystem::path path = [] {
        const char* size = std::getenv("TARNWICK_BENCH_LOG_MB");
        return generate_log(size != nullptr ? std::strtoul(size, nullptr, 10) : 200);
    }();
    return path;
}

struct RemoveLog {
    // Runs when main returns and ignores removal errors.
    ~RemoveLog() {
        std::error_code ignored;
        std::filesystem::remove(log_file(), ignored);
    }
};

// Reads the process's peak resident size, listed in kB, from /proc/self/status. It returns 0 when
// the key is absent.
double process_peak_mb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            double kilobytes = 0;
            status >> kilobytes;
            return kilobytes / 1024;
        }
    }
    return 0;
}

// Reports the largest peak among all child processes waited for so far, not just the most recent
// one.
double children_peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

// Bytes processed equal the log size times the iteration count, the same for all three benchmarks
// so their rates compare.
void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(
        static_cast<std::int64_t>(std::filesystem::file_size(log_file()) * state.iterations()));
}

void parse_session_log(benchmark::State& state) {
    const Json project = {{"id", "p"}, {"name", "App"}, {"roots", {"C:\\Work\\App"}}};
    // Read before parsing, but after the log was generated in main. Comparing it with peak_MB
    // shows whether parsing raised the high-water mark.
    const double before_mb = process_peak_mb();
    std::size_t messages = 0;
    for (auto _ : state) {
        // Each iteration parses the whole file, and the message count from the last one is
        // reported.
        const auto result = tarnwick::parse_session(log_file(), project);
        messages = result.snapshot ? result.snapshot->messages.size() : 0;
    }
    set_bytes(state);
    state.counters["messages"] = static_cast<double>(messages);
    state.counters["peak_MB"] = process_peak_mb();
    state.counters["peak_before_MB"] = before_mb;
}

void run_peer(benchmark::State& state, const std::string& command) {
    // The path goes into single quotes for the shell, as the command runs through std::system.
    const std::string quoted = "'" + tarnwick::path_text(log_file()) + "'";
    for (auto _ : state) {
        // For wc, the appended path follows "<", so wc counts lines read from standard input. A
        // nonzero exit stops the benchmark with an error.
        if (std::system((command + " " + quoted + " >/dev/null").c_str()) != 0) {
            state.SkipWithError(("failed: " + command).c_str());
            return;
        }
    }
    set_bytes(state);
    state.counters["child_peak_MB"] = children_peak_mb();
}

void jq_peer(benchmark::State& state) {
    run_peer(state, "jq -c .");
}
void wc_lines(benchmark::State& state) {
    run_peer(state, "wc -l <");
}

// Iteration counts are fixed because each run reads the whole file. jq runs only once.
BENCHMARK(parse_session_log)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(jq_peer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(wc_lines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Declared before the log is made, so the file is removed when main returns.
    const RemoveLog remove_log;
    // Generates the log before any benchmark runs, so its generation is never inside a timed loop.
    log_file();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
