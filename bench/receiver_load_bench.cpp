// Load on the stand-alone receiver: N concurrent uploaders send distinct 20 KB packages for a fixed time
// (30 s, or TARNWICK_BENCH_SECONDS) to a tarnwick-receiver process on 127.0.0.1. Reports accepted
// uploads per second, p50/p99 latency, acknowledgements against stored rows, and the server's memory.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_package.hpp"
#include "core/crypto.hpp"
#include "core/paths.hpp"
#include "curl_handles.hpp"
#include "receiver/settings.hpp"
#include "receiver/store.hpp"
#include "receiver_process.hpp"

namespace {

using tarnwick::bench::CurlDeleter;
using tarnwick::bench::keep_reply;
using tarnwick::bench::ListDeleter;

using Clock = std::chrono::steady_clock;
using tarnwick::Json;

// Reads the variable on every call, so the halfway sleep and the end time both use the current
// value; text that std::atoi cannot read as a number gives 0, which makes a run of zero seconds.
std::chrono::seconds run_time() {
    const char* seconds = std::getenv("TARNWICK_BENCH_SECONDS");
    return std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 30);
}

// A distinct package of about 20 KB for one uploader and sequence number.
std::string package_body(const std::string& device, std::int64_t sequence) {
    // The session joins device and sequence, so "bench-8-3" with sequence 5 gives "bench-8-3-5";
    // that session followed by 10000 'a' characters is the text, which keeps every body distinct.
    const std::string session = device + "-" + std::to_string(sequence);
    return tarnwick::bench::package_text(device, session, sequence, 10000, session + std::string(10000, 'a'));
}

// Tallies for one uploader thread; each thread fills only its own slot, and the slots are merged
// after all threads are joined.
struct UploaderResult {
    std::vector<double> latencies_ms;
    std::int64_t acknowledged = 0;
    std::int64_t failed = 0;
};

// Posts packages in sequence on one reused curl handle until the deadline passes. The deadline is
// checked only before each request, so the last one may finish after it. Every attempt's latency
// is recorded, failed ones included.
UploaderResult upload_until(const std::string& url, const std::string& token, const std::string& device,
                            Clock::time_point end) {
    UploaderResult result;
    const std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, ListDeleter> headers(
        curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str()));
    // Each append goes through release and reset so that the unique_ptr always owns the current
    // head of the list.
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json; charset=utf-8"));
    // A header with an empty value stops curl from sending its own Expect header on these POSTs.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    std::string reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, keep_reply);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
    // Several threads each run their own handle, and this keeps curl's timeout handling away from
    // process signals.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    for (std::int64_t sequence = 1; Clock::now() < end; ++sequence) {
        const std::string body = package_body(device, sequence);
        // curl does not copy POSTFIELDS, so body must outlive curl_easy_perform; it lives until
        // the end of this loop pass.
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // Clearing the reply ensures the "stored" check sees only this request's reply, since
        // keep_reply writes into it.
        reply.clear();
        const auto start = Clock::now();
        const CURLcode code = curl_easy_perform(curl.get());
        result.latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        long status = 0;
        curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
        // Only HTTP 201 with "stored" in the reply counts as acknowledged; transport errors and
        // any other status count as failed.
        const bool stored =
            code == CURLE_OK && status == 201 && reply.find("\"stored\"") != std::string::npos;
        (stored ? result.acknowledged : result.failed) += 1;
    }
    return result;
}

// Picks the element at index fraction × (n − 1), rounded down, and reorders values in place. With
// 101 values, 0.99 picks index 99 and 0.50 picks index 50. An empty vector gives 0.
double percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const auto at =
        values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// state.range(0) is the number of uploaders (1, 8 or 32). Each call creates its own data folder
// and upload token. The loop starts a receiver and runs the timed load on it.
void concurrent_uploads(benchmark::State& state) {
    const int uploaders = static_cast<int>(state.range(0));
    const auto folder =
        std::filesystem::temp_directory_path() / ("tarnwick-bench-" + tarnwick::random_hex(8));
    const Json tokens = tarnwick::receiver::initialize(folder, "P001");
    const std::string token = tokens["upload_token"].get<std::string>();
    for (auto _ : state) {
        // The server is created inside the iteration so that its destructor stops it only after
        // the final memory readings below.
        const ReceiverProcess server(tarnwick::path_text(folder));
        const double rss_start = server.memory_kb("VmRSS");
        const auto start = Clock::now();
        const auto end = start + run_time();
        std::vector<UploaderResult> results(static_cast<std::size_t>(uploaders));
        std::vector<std::thread> threads;
        for (int i = 0; i < uploaders; ++i) {
            // Threads capture by reference; results was sized in advance, so each thread writes
            // its own element and the vector never reallocates while they run.
            threads.emplace_back([&, i] {
                results[static_cast<std::size_t>(i)] =
                    upload_until(server.url("/api/v1/snapshots"), token,
                                 "bench-" + std::to_string(uploaders) + "-" + std::to_string(i), end);
            });
        }
        // Memory halfway and at the end tell growth apart from a steady working set.
        std::this_thread::sleep_until(start + run_time() / 2);
        const double rss_half = server.memory_kb("VmRSS");
        for (auto& thread : threads) {
            thread.join();
        }
        // Elapsed time runs until the last thread has joined, so uploads_per_s divides by the real
        // span, including any overrun past the deadline.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        std::vector<double> latencies;
        std::int64_t acknowledged = 0;
        std::int64_t failed = 0;
        for (auto& result : results) {
            latencies.insert(latencies.end(), result.latencies_ms.begin(), result.latencies_ms.end());
            acknowledged += result.acknowledged;
            failed += result.failed;
        }
        // Rows are counted from the store after all uploads have returned, while the receiver is
        // still running.
        auto database = tarnwick::receiver::open_store(folder);
        auto count = database.prepare("SELECT count(*) AS n FROM snapshots");
        count.step();
        const auto rows = count.integer("n");

        state.counters["uploads_per_s"] = static_cast<double>(acknowledged) / seconds;
        state.counters["p50_ms"] = percentile(latencies, 0.50);
        state.counters["p99_ms"] = percentile(latencies, 0.99);
        state.counters["acknowledged"] = static_cast<double>(acknowledged);
        state.counters["failed"] = static_cast<double>(failed);
        state.counters["rows"] = static_cast<double>(rows);
        // Acknowledged uploads with no matching row in snapshots; 0 means every acknowledgement
        // has a stored row.
        state.counters["lost"] = static_cast<double>(acknowledged - rows);
        state.counters["rss_start_MB"] = rss_start / 1024;
        state.counters["rss_half_MB"] = rss_half / 1024;
        state.counters["rss_end_MB"] = server.memory_kb("VmRSS") / 1024;
        // VmHWM is the peak resident set of the receiver process since it started.
        state.counters["rss_peak_MB"] = server.memory_kb("VmHWM") / 1024;
    }
    std::filesystem::remove_all(folder);
}
// One iteration per argument. Real time is used because the work runs on other threads and in
// another process.
BENCHMARK(concurrent_uploads)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
