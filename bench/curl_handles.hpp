#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace tarnwick::bench {

struct CurlDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// A write callback that appends the reply to the std::string passed as its data.
inline std::size_t keep_reply(char* data, std::size_t size, std::size_t count, void* reply) {
    static_cast<std::string*>(reply)->append(data, size * count);
    return size * count;
}

}  // namespace tarnwick::bench
