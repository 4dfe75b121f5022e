/*
 * Turns URL query text into a key map. Each "&"-separated pair is split at its first "=", and both
 * halves are decoded. The first occurrence of a key wins, and keys whose value is empty are
 * dropped only once every pair has been read.
 */
#include "receiver/query.hpp"

#include "core/crypto.hpp"

namespace tarnwick::receiver {
namespace {

std::string decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
            continue;
        }
        // "i + 2 < size" needs both hex digits to be present: "a%2Bb" gives "a+b", but a trailing
        // "a%2" or "%zz" keeps the "%" as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // Any byte can come out of an escape, "%00" included.
                decoded += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        decoded += text[i];
    }
    return decoded;
}

}  // namespace

QueryParameters parse_query(std::string_view query) {
    QueryParameters parameters;
    while (!query.empty()) {
        const auto end = query.find('&');
        const std::string_view pair = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view{} : query.substr(end + 1);
        const auto equals = pair.find('=');
        std::string key = decode(pair.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string{} : decode(pair.substr(equals + 1));
        parameters.emplace(std::move(key), std::move(value));  // emplace keeps the first value
    }
    // Because erasing happens after the loop, an empty first value still blocks later ones:
    // "a=&a=x" leaves no "a" at all.
    std::erase_if(parameters, [](const auto& entry) { return entry.second.empty(); });
    return parameters;
}

}  // namespace tarnwick::receiver
