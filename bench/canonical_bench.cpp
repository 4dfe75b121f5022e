// Throughput of canonical + digest over a snapshot-like value of about 50 MB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>

#include "core/crypto.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"

namespace {

// Builds the input once per call: 60 000 messages, each holding eight copies of the paragraph,
// with roles alternating by parity. The values mix an integer sequence, a fractional score (0.1 ×
// i) and text with quotes, newlines and multibyte characters, so canonical form has numbers and
// escapes to write.
tarnwick::Json large_snapshot() {
    tarnwick::Json messages = tarnwick::Json::array();
    const std::string paragraph =
        "The participant asked about the build; 助手回答了关于构建的问题。 \"quoted\" text\nwith lines. ";
    for (int i = 0; i < 60000; ++i) {
        std::string text;
        for (int k = 0; k < 8; ++k) {
            text += paragraph;
        }
        messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"},
                            {"text", text},
                            {"timestamp", "2025-01-02T03:04:05.123000+00:00"},
                            {"sequence", i},
                            {"score", 0.1 * i},
                            {"attachments", tarnwick::Json::array()}});
    }
    return {{"schema", "tarnwick-chat/v1"}, {"session_id", "s"}, {"messages", messages}};
}

void canonical_and_digest(benchmark::State& state) {
    const tarnwick::Json snapshot = large_snapshot();
    // The size comes from one canonical call made before the timed loop, so the reported
    // throughput is in canonical bytes while the loop times digest alone.
    const std::size_t bytes = tarnwick::canonical(snapshot).size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tarnwick::digest(snapshot));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    state.counters["canonical_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(canonical_and_digest)->Unit(benchmark::kMillisecond);

// The physical reference: hashing the same canonical bytes without writing them.
void sha256_of_canonical_bytes(benchmark::State& state) {
    // Built outside the timed loop, so neither building nor canonical form is measured here.
    const std::string text = tarnwick::canonical(large_snapshot());
    if (const char* dump = std::getenv("CANONICAL_BENCH_DUMP"); dump != nullptr) {
        // The dump happens before timing starts, so writing the file never counts towards the
        // result.
        std::ofstream(dump, std::ios::binary) << text;  // for comparing with sha256sum
    }
    for (auto _ : state) {
        // Only the hash of ready-made bytes is timed, which gives a lower bound to set the digest
        // benchmark against.
        benchmark::DoNotOptimize(tarnwick::sha256_hex(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(sha256_of_canonical_bytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
