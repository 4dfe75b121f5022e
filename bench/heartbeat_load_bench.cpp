// Heartbeats under load: 200 participant devices, each signed in with its own device id, send a heartbeat
// every 5 s over loopback to a tarnwick-receiver process for a fixed time (30 s, or
// TARNWICK_BENCH_SECONDS), while one administrator lists the sync commands and the stored conversations
// in a loop and asks a device to sync now and then. Devices report the commands they get as completed.
// Reports heartbeat p50/p99/max latency and errors, and the administrator's request latency.
// Argument 0 spreads the devices evenly over the period, as devices started at different times do;
// argument 1 sends them in 5 waves of 40 at the same instant, as after a network outage or a lab that
// switches on together.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_package.hpp"
#include "core/crypto.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "curl_handles.hpp"
#include "receiver/accounts.hpp"
#include "receiver/settings.hpp"
#include "receiver_process.hpp"

namespace {

using tarnwick::bench::CurlDeleter;
using tarnwick::bench::keep_reply;
using tarnwick::bench::ListDeleter;

using Clock = std::chrono::steady_clock;
using tarnwick::Json;

// 200 devices split into waves of 40 gives 5 waves.
constexpr int device_count = 200;
constexpr std::size_t wave_size = 40;
// Conversations uploaded once, so the administrator's session list has data to read.
constexpr int stored_conversations = 1000;
constexpr auto heartbeat_period = std::chrono::seconds(5);
const std::string password = "bench password 0123";

// A value atoi cannot read gives 0 seconds, and then no heartbeat is sent because the first time
// is not before the end.
std::chrono::seconds run_time() {
    const char* seconds = std::getenv("TARNWICK_BENCH_SECONDS");
    return std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 30);
}

// One client connection setting; each request opens a new connection, as the server closes it.
class Client {
public:
    // The handle is reused for every request, with replies appended to reply_. NOSIGNAL keeps
    // libcurl from using signals, which matters with hundreds of threads each running its own
    // client.
    Client() : curl_(curl_easy_init()) {
        curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, keep_reply);
        curl_easy_setopt(curl_.get(), CURLOPT_WRITEDATA, &reply_);
        curl_easy_setopt(curl_.get(), CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl_.get(), CURLOPT_NOSIGNAL, 1L);
    }

    struct Outcome {
        long status = 0;
        double milliseconds = 0;
        std::string body;
    };

    // GET without body, POST with a JSON body; token empty sends no Authorization.
    Outcome send(const std::string& url, const std::optional<std::string>& body, const std::string& token) {
        // An empty Expect header stops libcurl from waiting for a 100-continue before sending a
        // POST body. The list is released and re-adopted around each append so the unique_ptr
        // keeps owning its head.
        std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "Expect:"));
        if (!token.empty()) {
            headers.reset(curl_slist_append(headers.release(), ("Authorization: Bearer " + token).c_str()));
        }
        if (body) {
            headers.reset(curl_slist_append(headers.release(), "Content-Type: application/json"));
            // libcurl reads the body in place, so the caller's string must outlive the call to
            // curl_easy_perform below.
            curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        } else {
            // Needed because the reused handle may still be set to POST from the previous request.
            curl_easy_setopt(curl_.get(), CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(curl_.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, headers.get());
        // Cleared on each call because the handle and buffer are shared across requests.
        reply_.clear();
        const auto start = Clock::now();
        const CURLcode code = curl_easy_perform(curl_.get());
        Outcome outcome;
        outcome.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // On a transport failure the status stays 0, which callers count as an error since it
        // never equals an expected code.
        if (code == CURLE_OK) {
            curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
        }
        outcome.body = reply_;
        return outcome;
    }

private:
    std::unique_ptr<CURL, CurlDeleter> curl_;
    std::string reply_;
};

// Takes its argument by value so nth_element can reorder the copy. The index is fraction × (n −
// 1), truncated: for 200 values, 0.99 gives 197.01, so index 197, and 1.0 gives the largest value.
double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    const auto at =
        values.begin() + static_cast<std::ptrdiff_t>(fraction * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// Stored conversations for the administrator's list to read, uploaded once through the legacy token.
void upload_conversations(const ReceiverProcess& server, const std::string& upload_token) {
    // Each package has sequence i + 1, a 500-letter user message and a 1500-letter reply. Any
    // status other than 201 aborts the run.
    Client client;
    for (int i = 0; i < stored_conversations; ++i) {
        const std::string session = "bench-session-" + std::to_string(i);
        const std::string body =
            tarnwick::bench::package_text("bench-uploader", session, i + 1, 500, std::string(1500, 'a'));
        if (client.send(server.url("/api/v1/snapshots"), body, upload_token).status != 201) {
            throw std::runtime_error("the conversations could not be uploaded");
        }
    }
}

struct Device {
    std::string user_id;
    std::string device_id;
    std::string token;
};

// Accounts are made in the data directory directly; signing in goes through the server, like a client.
std::vector<Device> sign_in_devices(const std::filesystem::path& folder, const ReceiverProcess& server) {
    const tarnwick::receiver::Accounts accounts(folder);
    // Pre-sized so each worker writes only its own slot.
    std::vector<Device> devices(device_count);
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 4; ++worker) {
        workers.emplace_back([&] {
            Client client;
            // The atomic counter hands each index to exactly one of the four workers, and each
            // worker stops once the counter passes device_count.
            for (int i = next++; i < device_count; i = next++) {
                const std::string name = "participant" + std::to_string(i);
                accounts.create(name, password);
                Device& device = devices[static_cast<std::size_t>(i)];
                device.device_id = "device-" + std::to_string(i);
                const auto answer = client.send(
                    server.url("/api/v2/auth/login"),
                    tarnwick::to_line(
                        Json{{"username", name}, {"password", password}, {"device_id", device.device_id}}),
                    "");
                // Takes the user id and token from the login reply. A failed login throws here,
                // when a missing field cannot be read as a string.
                const Json result = tarnwick::parse_json(answer.body);
                device.user_id = result["user"]["id"].get<std::string>();
                device.token = result["token"].get<std::string>();
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return devices;
}

struct DeviceResult {
    std::vector<double> latencies_ms;
    std::int64_t errors = 0;
    std::int64_t commands_completed = 0;
};

DeviceResult beat_until(const ReceiverProcess& server, const Device& device, Clock::time_point first,
                        Clock::time_point end) {
    DeviceResult result;
    Client client;
    Json receipt = nullptr;
    // Slots advance by a fixed 5 s from first rather than from the last reply, so a slow request
    // does not delay the next one. If a request overruns its slot, the next sleep returns at once.
    for (auto next = first; next < end; next += heartbeat_period) {
        std::this_thread::sleep_until(next);
        const Json body{
            {"device_id", device.device_id},
            {"computer_name", "bench-" + device.device_id},
            {"status", "idle"},
            {"version", tarnwick::VERSION},
            {"pending", 0},
            {"last_error", ""},
            {"last_run", Json{{"status", "ok"}, {"sessions", 3}, {"uploaded", 0}, {"pending", 0}}},
            {"command_receipt", receipt}};
        const auto answer =
            client.send(server.url("/api/v2/devices/heartbeat"), tarnwick::to_line(body), device.token);
        // Latency is kept even for failed heartbeats, so the percentiles include errors.
        result.latencies_ms.push_back(answer.milliseconds);
        if (answer.status != 200) {
            ++result.errors;
            // On a failure the receipt is kept and sent again with the next heartbeat.
            continue;
        }
        // A receipt object means the previous heartbeat reported a command, and this 200 reply
        // counts it as completed.
        if (receipt.is_object()) {
            ++result.commands_completed;
        }
        // A command handed out is reported done in the next heartbeat.
        const Json command = tarnwick::parse_json(answer.body)["command"];
        receipt =
            command.is_object()
                ? Json{{"id", command["id"]}, {"status", "completed"}, {"result", Json{{"uploaded", 0}}}}
                : Json(nullptr);
    }
    return result;
}

struct AdministratorResult {
    std::vector<double> latencies_ms;
    std::int64_t errors = 0;
    std::int64_t sync_requests = 0;
};

AdministratorResult administer_until(const ReceiverProcess& server, const std::string& token,
                                     const std::vector<Device>& devices, Clock::time_point start,
                                     Clock::time_point end) {
    AdministratorResult result;
    Client client;
    // A sync request expecting 201 also accepts 200. Every other status counts as one error.
    const auto record = [&](const Client::Outcome& outcome, long expected) {
        result.latencies_ms.push_back(outcome.milliseconds);
        result.errors += outcome.status == expected || (expected == 201 && outcome.status == 200) ? 0 : 1;
    };
    // Requests go back to back with no pause, so the request rate follows the server's speed.
    for (std::size_t round = 0; Clock::now() < end; ++round) {
        record(client.send(server.url("/api/v2/commands"), std::nullopt, token), 200);
        record(client.send(server.url("/api/v1/sessions"), std::nullopt, token), 200);
        // Sync requests begin once every device has sent its first heartbeat, and so has a device row.
        if (round % 4 == 0 && Clock::now() > start + heartbeat_period) {
            // Spreads sync targets over the devices. Round 4 picks device 148 (4 × 37 = 148), and
            // round 8 picks device 96 (296 mod 200).
            const Device& device = devices[(round * 37) % devices.size()];
            record(client.send(
                       server.url("/api/v2/commands"),
                       tarnwick::to_line(Json{{"user_id", device.user_id}, {"device_id", device.device_id}}),
                       token),
                   201);
            ++result.sync_requests;
        }
    }
    return result;
}

void heartbeats_with_administrator(benchmark::State& state) {
    const bool waves = state.range(0) == 1;
    // Global libcurl setup happens before any thread makes a handle.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto folder =
        std::filesystem::temp_directory_path() / ("tarnwick-bench-" + tarnwick::random_hex(8));
    const Json tokens = tarnwick::receiver::initialize(folder, "P001");
    for (auto _ : state) {
        // A new receiver process runs on the same data folder for each iteration. Iterations(1)
        // means this happens once.
        const ReceiverProcess server(tarnwick::path_text(folder));
        upload_conversations(server, tokens["upload_token"].get<std::string>());
        const std::vector<Device> devices = sign_in_devices(folder, server);
        // The administrator account is created after the devices have signed in, and it logs in
        // through the server like they do.
        tarnwick::receiver::Accounts(folder).create("bench-admin", password, "admin");
        Client admin_client;
        const std::string admin_token =
            tarnwick::parse_json(
                admin_client
                    .send(server.url("/api/v2/auth/login"),
                          tarnwick::to_line(Json{{"username", "bench-admin"}, {"password", password}}), "")
                    .body)["token"]
                .get<std::string>();

        const auto start = Clock::now();
        const auto end = start + run_time();
        std::vector<DeviceResult> results(devices.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            // With waves, devices 0–39 take slot 0, devices 40–79 take slot 40, and so on. Without
            // waves, each device takes its own index.
            const long slot = waves ? static_cast<long>(i / wave_size * wave_size) : static_cast<long>(i);
            // The first heartbeat is at start + 5 s × slot / 200. Slot 40 starts at 1 s, so the
            // waves fire at 0, 1, 2, 3 and 4 s. In spread mode, device 1 starts at 25 ms.
            const auto first = start + std::chrono::duration_cast<Clock::duration>(heartbeat_period) * slot /
                                           static_cast<long>(devices.size());
            // Each thread writes only results[i]. The server, devices and end are shared read-only
            // through the reference capture.
            threads.emplace_back([&, i, first] { results[i] = beat_until(server, devices[i], first, end); });
        }
        // The administrator runs on this thread while the device threads beat.
        AdministratorResult administrator = administer_until(server, admin_token, devices, start, end);
        for (auto& thread : threads) {
            thread.join();
        }

        std::vector<double> latencies;
        std::int64_t errors = 0;
        std::int64_t completed = 0;
        for (const auto& result : results) {
            // Pools every device's latencies before taking percentiles, so the figures cover all
            // heartbeats together.
            latencies.insert(latencies.end(), result.latencies_ms.begin(), result.latencies_ms.end());
            errors += result.errors;
            completed += result.commands_completed;
        }
        state.counters["heartbeats"] = static_cast<double>(latencies.size());
        state.counters["hb_p50_ms"] = percentile(latencies, 0.50);
        state.counters["hb_p99_ms"] = percentile(latencies, 0.99);
        state.counters["hb_max_ms"] = percentile(latencies, 1.0);
        state.counters["hb_errors"] = static_cast<double>(errors);
        state.counters["commands_done"] = static_cast<double>(completed);
        state.counters["admin_requests"] = static_cast<double>(administrator.latencies_ms.size());
        state.counters["admin_p50_ms"] = percentile(administrator.latencies_ms, 0.50);
        state.counters["admin_p99_ms"] = percentile(administrator.latencies_ms, 0.99);
        state.counters["admin_errors"] = static_cast<double>(administrator.errors);
        state.counters["sync_requests"] = static_cast<double>(administrator.sync_requests);
        // Peak resident memory of the receiver process, read as VmHWM.
        state.counters["rss_peak_MB"] = server.memory_kb("VmHWM") / 1024;
    }
    // Removed after the loop, once the process from each iteration has ended.
    std::filesystem::remove_all(folder);
    curl_global_cleanup();
}
// The benchmark is run once in real time, since the work happens in other threads and another
// process.
BENCHMARK(heartbeats_with_administrator)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
