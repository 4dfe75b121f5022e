#include "core/http_client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/errors.hpp"

namespace tarnwick::http {
namespace {

struct EasyCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListCleanup {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

void initialise_once() {
    // Thread-safe in the libcurl we build against; doing it here keeps every caller from needing to.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        throw ConnectionError(curl_easy_strerror(code));
    }
}

template <typename Value>
void set(CURL* handle, CURLoption option, Value value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) {
        throw ConnectionError(curl_easy_strerror(code));
    }
}

HeaderList header_list(const std::vector<std::string>& headers) {
    HeaderList list;
    const auto append = [&list](const char* line) {
        // Appending returns the head of the list, which only changes when the list was empty.
        curl_slist* head = curl_slist_append(list.get(), line);
        if (head == nullptr) {
            throw std::bad_alloc();
        }
        if (!list) {
            list.reset(head);
        }
    };
    for (const std::string& line : headers) {
        // libcurl sends header lines as given; a line break would smuggle in further headers.
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw Failure("ValueError", "a header line holds a line break or NUL");
        }
        append(line.c_str());
    }
    // Without this, libcurl holds larger bodies back until the server answers "100 Continue".
    append("Expect:");
    return list;
}

// What one transfer keeps between libcurl's calls.
struct Exchange {
    using Clock = std::chrono::steady_clock;

    Exchange(std::size_t limit, std::chrono::milliseconds wait) : limit(limit), wait(wait) {}

    std::string body;
    const std::size_t limit;
    bool full = false;
    const std::chrono::milliseconds wait;
    Clock::time_point last_activity = Clock::now();
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    bool stalled = false;
};

std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const std::size_t bytes = size * count;
    const std::size_t room = exchange->limit - exchange->body.size();
    if (bytes > room) {
        // Returning short makes libcurl stop reading: the rest of the reply is never taken in.
        exchange->body.append(data, room);
        exchange->full = true;
        return 0;
    }
    exchange->body.append(data, bytes);
    return bytes;
}

std::size_t take_header(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->last_activity = Exchange::Clock::now();
    return size * count;
}

// libcurl's own low-speed limit averages over several seconds, so a request that was just sent quickly
// would wait well past its time-out; this measures the time since a byte last moved instead.
int watch_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* exchange = static_cast<Exchange*>(user);
    const auto now = Exchange::Clock::now();
    if (downloaded != exchange->downloaded || uploaded != exchange->uploaded) {
        exchange->downloaded = downloaded;
        exchange->uploaded = uploaded;
        exchange->last_activity = now;
    } else if (now - exchange->last_activity > exchange->wait) {
        exchange->stalled = true;
        return 1;
    }
    return 0;
}

template <typename Value>
Value info(CURL* handle, CURLINFO what) {
    Value value{};
    curl_easy_getinfo(handle, what, &value);
    return value;
}

[[noreturn]] void fail(CURL* handle, CURLcode code, const char* detail, const Exchange& exchange,
                       std::size_t body_size) {
    const bool stalled = code == CURLE_ABORTED_BY_CALLBACK && exchange.stalled;
    const std::string message = stalled ? "nothing moved for " + std::to_string(exchange.wait.count()) + " ms"
                                : *detail != '\0' ? std::string(detail)
                                                  : std::string(curl_easy_strerror(code));
    const bool sent = info<long>(handle, CURLINFO_REQUEST_SIZE) > 0 &&
                      info<curl_off_t>(handle, CURLINFO_SIZE_UPLOAD_T) == static_cast<curl_off_t>(body_size);
    // Until the whole request is out, any failure means the server could not be reached.
    if (!sent) {
        throw ConnectionError(message);
    }
    if (stalled || code == CURLE_OPERATION_TIMEDOUT) {
        throw Failure("TimeoutError", message);
    }
    switch (code) {
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
            throw Failure("RemoteDisconnected", message);
        case CURLE_PARTIAL_FILE:
            throw Failure("IncompleteRead", message);
        default:
            throw Failure("ProtocolError", message);
    }
}

}  // namespace

Reply post(const Request& request) {
    initialise_once();
    const HeaderList headers = header_list(request.headers);
    const Easy easy(curl_easy_init());
    if (!easy) {
        throw ConnectionError("cannot start an HTTP transfer");
    }
    CURL* handle = easy.get();
    char detail[CURL_ERROR_SIZE] = {};
    Exchange exchange(request.max_reply_bytes, request.timeouts.wait);

    set(handle, CURLOPT_ERRORBUFFER, detail);
    set(handle, CURLOPT_URL, request.url.c_str());
    set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    set(handle, CURLOPT_NOSIGNAL, 1L);
    set(handle, CURLOPT_FOLLOWLOCATION, 0L);
    set(handle, CURLOPT_POST, 1L);
    // A stated size makes libcurl send Content-Length instead of chunks.
    set(handle, CURLOPT_POSTFIELDS, request.body.data());
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(handle, CURLOPT_HTTPHEADER, headers.get());
    set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
    set(handle, CURLOPT_NOPROGRESS, 0L);
    set(handle, CURLOPT_XFERINFOFUNCTION, &watch_progress);
    set(handle, CURLOPT_XFERINFODATA, &exchange);
    set(handle, CURLOPT_HEADERFUNCTION, &take_header);
    set(handle, CURLOPT_HEADERDATA, &exchange);
    set(handle, CURLOPT_WRITEFUNCTION, &take_body);
    set(handle, CURLOPT_WRITEDATA, &exchange);
    // libcurl does not read SSL_CERT_FILE itself; start-up points it at the shipped bundle.
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
        set(handle, CURLOPT_CAINFO, bundle);
    }

    const CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.full)) {
        fail(handle, code, detail, exchange, request.body.size());
    }
    return Reply{info<long>(handle, CURLINFO_RESPONSE_CODE), std::move(exchange.body)};
}

}  // namespace tarnwick::http
