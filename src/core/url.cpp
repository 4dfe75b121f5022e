/*
 * Splits an address into scheme, user info, host, port, path, query and fragment, and applies the
 * receiver address rules. split_url takes a scheme only if the text before the first colon looks
 * like one. The authority after "//" goes to split_netloc, then the fragment is cut off before the
 * query, and the rest is the path. validate_url runs split_url and throws CheckError for
 * credentials, a query or fragment, any scheme other than https (http is allowed on loopback), or
 * an empty host.
 */
#include "core/url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/errors.hpp"

namespace tarnwick {
namespace {

// std::tolower works byte by byte, so only single-byte letters change.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

bool scheme_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

void split_netloc(std::string_view netloc, UrlParts& parts) {
    std::string_view host_port = netloc;
    // The last '@' separates the user info, so earlier '@' characters stay in the user info.
    if (const auto at = netloc.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = netloc.substr(0, at);
        host_port = netloc.substr(at + 1);
        // Only the first colon splits, so a password may itself contain colons.
        if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            parts.username = std::string(userinfo.substr(0, colon));
            parts.password = std::string(userinfo.substr(colon + 1));
        } else {
            parts.username = std::string(userinfo);
        }
    }
    std::string_view port_text;
    bool has_port = false;
    // A bracketed host may contain colons, so only a colon right after ']' starts the port:
    // "[::1]:8080" gives host "::1" and port 8080.
    if (host_port.starts_with('[')) {
        const auto close = host_port.find(']');
        if (close == std::string_view::npos) {
            throw CheckError("服务器地址无效：IPv6 地址缺少 \"]\"");
        }
        parts.host = lower(host_port.substr(1, close - 1));
        const std::string_view rest = host_port.substr(close + 1);
        if (rest.starts_with(':')) {
            has_port = true;
            port_text = rest.substr(1);
        }
    } else {
        if (host_port.find(']') != std::string_view::npos) {
            throw CheckError("服务器地址无效：IPv6 地址缺少 \"[\"");
        }
        // The first colon splits host from port, so "a:b:c" leaves port text "b:c", which fails
        // the number check.
        const auto colon = host_port.find(':');
        parts.host = lower(host_port.substr(0, colon));
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = host_port.substr(colon + 1);
        }
    }
    // A colon with nothing after it, as in "host:", leaves port unset.
    if (has_port && !port_text.empty()) {
        int port = -1;
        const auto [end, error] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The whole text must parse: "80x" stops early, "+80" is not accepted by from_chars, and
        // "-1" parses but is out of range.
        if (error != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
            throw CheckError("服务器地址无效：端口必须是 0 到 65535 之间的数字");
        }
        parts.port = port;
    }
}

}  // namespace

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    std::string_view rest = url;
    // A scheme needs a leading letter and only scheme characters before the colon, so
    // "localhost:8080" yields scheme "localhost" and path "8080".
    if (const auto colon = rest.find(':');
        colon != std::string_view::npos && colon > 0 &&
        std::isalpha(static_cast<unsigned char>(rest[0])) != 0 &&
        std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(colon), scheme_character)) {
        parts.scheme = lower(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // The authority ends at the first '/', '?' or '#', or at the end of the text.
        const auto end = std::min(rest.find_first_of("/?#"), rest.size());
        split_netloc(rest.substr(0, end), parts);
        rest.remove_prefix(end);
    }
    // The fragment is cut off first, so a '?' inside it stays in the fragment.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    parts.path = std::string(rest);
    return parts;
}

void validate_url(std::string_view url) {
    const UrlParts parts = split_url(url);
    if (parts.username || parts.password || !parts.query.empty() || !parts.fragment.empty()) {
        throw CheckError("服务器地址不能包含密码、查询参数或锚点");
    }
    // Only these literal hosts count as loopback; the IPv6 host is compared without brackets.
    const bool loopback = parts.host == "localhost" || parts.host == "127.0.0.1" || parts.host == "::1";
    if (!(parts.scheme == "https" || (parts.scheme == "http" && loopback))) {
        throw CheckError("公网服务器请使用 HTTPS；本机演示允许 HTTP");
    }
    if (parts.host.empty()) {
        throw CheckError("服务器地址无效");
    }
}

}  // namespace tarnwick
