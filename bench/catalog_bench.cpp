// The Codex catalog over generated Codex homes of 5 000 and 20 000 sessions: construction (index,
// global state, continued threads), discover() and choices(). The complexity fit shows whether the
// cost per session stays flat as the home grows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/sqlite.hpp"
#include "sources/discovery.hpp"

namespace {

using tarnwick::Json;

// Sessions map to project s % 50, so every project id and root is shared by many sessions.
constexpr int projects = 50;

// Escapes a value as an SQL string literal by doubling single quotes, so a value such as O'Neil
// becomes 'O''Neil'. The statements are built by concatenation, so every text value must pass
// through here.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return out + "'";
}

std::string line(const Json& record) {
    return tarnwick::to_line(record) + "\n";
}

// A home shaped like years of use: dated session folders, a state index listing most sessions, native
// projects with roots, a global state with assignments, and a history database with a few continued
// threads, so that every step of construction has work to do.
class GeneratedHome {
public:
    // The folder name takes a random suffix, so concurrent runs do not share a home.
    explicit GeneratedHome(int sessions)
        : home_(std::filesystem::temp_directory_path() /
                ("tarnwick-catalog-bench-" + tarnwick::random_hex(6))) {
        std::filesystem::create_directories(home_);
        auto state = tarnwick::sqlite::Database::open_own(home_ / "state_5.sqlite", std::chrono::seconds(5));
        // The schema and BEGIN go in one call, so every project and thread insert up to the COMMIT
        // below runs in a single transaction.
        state.execute(
            "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, title TEXT, project_id "
            "TEXT,"
            " source TEXT, thread_source TEXT, creator_user_id TEXT, creator_account_id TEXT, created_at "
            "INTEGER,"
            " created_at_ms INTEGER);"
            "CREATE TABLE projects (id TEXT, name TEXT);"
            "CREATE TABLE project_roots (project_id TEXT, path TEXT, position INTEGER);"
            "BEGIN");
        for (int p = 0; p < projects; ++p) {
            const std::string id = "project-" + std::to_string(p);
            state.execute("INSERT INTO projects VALUES (" + quoted(id) + ", " +
                          quoted("Project " + std::to_string(p)) + "); INSERT INTO project_roots VALUES (" +
                          quoted(id) + ", " + quoted("/bench/work/project-" + std::to_string(p)) + ", 0);");
        }
        Json assignments = Json::object();
        Json projectless = Json::array();
        std::string history =
            "CREATE TABLE thread_items (thread_id TEXT, turn_id TEXT, item_id TEXT, item_type TEXT,"
            " item_json TEXT, created_at_ms INTEGER, rollout_ordinal INTEGER); BEGIN;";
        for (int s = 0; s < sessions; ++s) {
            // The number 100000000000 + s always has twelve digits for these counts, so ids keep
            // one fixed shape. Session 5 ends in 100000000005.
            const std::string id = "0199a000-0000-7000-8000-" + std::to_string(100000000000 + s);
            // Spreads logs over 12 month and 28 day folders. For example, s = 13 goes to
            // sessions/2025/2/14.
            const std::string folder =
                "sessions/2025/" + std::to_string(1 + s % 12) + "/" + std::to_string(1 + s % 28);
            const std::string relative = folder + "/rollout-2025-01-01T00-00-00_" + id + ".jsonl";
            // A third in native projects, a third in project folders, a third in folders of their own.
            const std::string cwd = s % 3 == 0
                                        ? "/bench/work/project-" + std::to_string(s % projects) + "/src"
                                    : s % 3 == 1 ? "/bench/work/project-" + std::to_string(s % projects)
                                                 : "/bench/scratch/folder-" + std::to_string(s);
            std::filesystem::create_directories(home_ / folder);
            std::ofstream log(home_ / relative, std::ios::binary);
            log << line(
                {{"timestamp", "2025-01-01T00:00:00Z"},
                 {"type", "session_meta"},
                 {"payload", {{"id", id}, {"cwd", cwd}, {"cli_version", "0.9.1"}, {"source", "cli"}}}});
            // Four completed items per log, alternating between user and agent messages.
            for (int i = 0; i < 4; ++i) {
                log << line(
                    {{"timestamp", "2025-01-01T00:00:01Z"},
                     {"type", "event_msg"},
                     {"payload",
                      {{"type", "item_completed"},
                       {"item",
                        {{"type", i % 2 == 0 ? "userMessage" : "agentMessage"},
                         {"id", id + "-" + std::to_string(i)},
                         {"content", {{{"type", "text"}, {"text", "message " + std::to_string(i)}}}}}}}}});
            }
            // This skip also leaves these sessions without an assignment and out of the
            // projectless list.
            if (s % 10 == 9) {
                continue;  // found only by walking the folders
            }
            // Only sessions with s % 3 == 0 carry a project_id. The other rows store NULL and
            // leave the project to be derived from cwd.
            state.execute(
                "INSERT INTO threads (id, rollout_path, cwd, title, project_id, created_at_ms) VALUES (" +
                quoted(id) + ", " + quoted(relative) + ", " + quoted(cwd) + ", " +
                quoted("Session " + std::to_string(s)) + ", " +
                (s % 3 == 0 ? quoted("project-" + std::to_string(s % projects)) : "NULL") +
                ", 1735689600000)");
            // Every seventh session gets an explicit assignment. Some of them also land in the
            // projectless list below: s = 0 and s = 77 are multiples of both 7 and 11.
            if (s % 7 == 0) {
                assignments[id] = {{"projectKind", "local"},
                                   {"projectId", "project-" + std::to_string(s % projects)}};
            }
            if (s % 11 == 0) {
                projectless.push_back(id);
            }
        }
        // A few continued threads: their logs carry the parent's id in the header.
        for (int c = 0; c < 20; ++c) {
            // Parents are sessions 0, 3, …, 57, each a multiple of 3, so all of them are in native
            // projects and, except those with s % 10 == 9, in the index.
            const std::string parent = "0199a000-0000-7000-8000-" + std::to_string(100000000000 + c * 3);
            const std::string target = "continued-" + std::to_string(c);
            // These logs go into the 1/1 folder under a name unlike the dated session logs.
            std::ofstream log(home_ / ("sessions/2025/1/1/rollout_" + target + ".jsonl"), std::ios::binary);
            log << line(
                {{"type", "session_meta"}, {"payload", {{"id", parent}, {"cwd", "/bench/scratch/c"}}}});
            for (int i = 0; i < 2; ++i) {
                const std::string item = target + "-" + std::to_string(i);
                const Json shown = {
                    {"type", "userMessage"}, {"id", item}, {"text", "continued " + std::to_string(i)}};
                log << line(
                    {{"type", "event_msg"}, {"payload", {{"type", "item_completed"}, {"item", shown}}}});
                // History inserts build up in one script, which runs once after the state database
                // is committed.
                history += "INSERT INTO thread_items VALUES (" + quoted(target) + ", 't', " + quoted(item) +
                           ", 'userMessage', " + quoted(tarnwick::to_line(shown)) + ", 1, " +
                           std::to_string(i) + ");";
            }
        }
        // Closes the transaction opened together with the schema.
        state.execute("COMMIT");
        auto history_database =
            tarnwick::sqlite::Database::open_own(home_ / "thread_history_1.sqlite", std::chrono::seconds(5));
        // The script began with BEGIN, so appending COMMIT makes the history load one transaction.
        history_database.execute(history + "COMMIT");
        // Written last, after both databases are complete.
        std::ofstream(home_ / ".codex-global-state.json", std::ios::binary) << tarnwick::to_line(
            {{"thread-project-assignments", assignments}, {"projectless-thread-ids", projectless}});
    }
    ~GeneratedHome() {
        // Teardown ignores removal errors, so a destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }
    // Copying is deleted because two copies would remove the same folder.
    GeneratedHome(const GeneratedHome&) = delete;
    GeneratedHome& operator=(const GeneratedHome&) = delete;

    const std::filesystem::path& path() const { return home_; }

private:
    std::filesystem::path home_;
};

// Generates each home only the first time its size is asked for, before any timed loop. Later
// benchmarks with the same argument reuse it, and the static map removes the homes at program
// exit.
const GeneratedHome& home_of(int sessions) {
    static std::map<int, std::unique_ptr<GeneratedHome>> homes;
    auto& home = homes[sessions];
    if (!home) {
        home = std::make_unique<GeneratedHome>(sessions);
    }
    return *home;
}

void Construct(benchmark::State& state) {
    const auto& home = home_of(static_cast<int>(state.range(0)));
    std::size_t threads = 0;
    for (auto _ : state) {
        // Construction itself is the timed work. The thread count kept is the one from the last
        // iteration.
        const tarnwick::Catalog catalog(home.path());
        threads = catalog.threads().size();
    }
    state.counters["threads"] = static_cast<double>(threads);
    // Passing the session count lets the oN fit compare the cost at 5 000 and at 20 000.
    state.SetComplexityN(state.range(0));
}

void Discover(benchmark::State& state) {
    const auto& home = home_of(static_cast<int>(state.range(0)));
    std::size_t logs = 0;
    for (auto _ : state) {
        // Construction runs untimed on every iteration, so each discover() starts from a fresh
        // catalog. Pausing and resuming adds a small overhead to each iteration.
        state.PauseTiming();
        tarnwick::Catalog catalog(home.path());
        state.ResumeTiming();
        logs = catalog.discover().size();
    }
    state.counters["logs"] = static_cast<double>(logs);
    state.SetComplexityN(state.range(0));
}

void Choices(benchmark::State& state) {
    const auto& home = home_of(static_cast<int>(state.range(0)));
    std::size_t choices = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // As in Discover, only choices() is timed, each time on a newly built catalog.
        tarnwick::Catalog catalog(home.path());
        state.ResumeTiming();
        choices = catalog.choices().size();
    }
    state.counters["choices"] = static_cast<double>(choices);
    state.SetComplexityN(state.range(0));
}

// Both sizes for each benchmark; the homes are built lazily by home_of.
BENCHMARK(Construct)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(Discover)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(Choices)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
