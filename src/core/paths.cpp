/*
 * Turns path text into one comparable form and tests whether a working folder lies in a set of
 * project roots. normpath first strips a "\\?\" prefix and turns a leading "UNC\" into "\\". It
 * then sends drive-letter and double-backslash texts to a text-only Windows normaliser, which
 * splits off the drive or share, collapses separators, "." and "..", and lower-cases the result.
 * All other texts go to a filesystem-based normaliser that expands "~", makes the path absolute,
 * resolves links and trims trailing separators. in_project compares these normalised texts, and
 * path_text and path_from_text carry UTF-8 bytes across std::filesystem::path.
 */
#include "core/paths.hpp"

#include <algorithm>
#include <cctype>

namespace tarnwick {
namespace {

// Tests by ASCII range only, so the current locale never changes the answer.
bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Splits "c:rest" or "\\server\share\rest" into drive and rest; a share needs both names.
std::pair<std::string, std::string> split_windows_drive(const std::string& path) {
    // Two backslashes not followed by a third start a share. For "\\srv\share\a\b", server_end is
    // 5 and share_end is 11, giving {"\\srv\share", "\a\b"}. Three backslashes fall through to the
    // drive check and come back undivided.
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\' && (path.size() == 2 || path[2] != '\\')) {
        const auto server_end = path.find('\\', 2);
        // "\\srv" has no share name, so it is treated as having no drive at all.
        if (server_end == std::string::npos) {
            return {"", path};
        }
        auto share_end = path.find('\\', server_end + 1);
        // An empty share name, as in "\\srv\\x", also counts as no drive.
        if (share_end == server_end + 1) {
            return {"", path};
        }
        // "\\srv\share" with nothing after it makes the whole text the drive, with an empty rest.
        if (share_end == std::string::npos) {
            share_end = path.size();
        }
        return {path.substr(0, share_end), path.substr(share_end)};
    }
    // Any character before ":" is a drive here: "c:x" gives {"c:", "x"}, a path relative to that
    // drive's folder.
    if (path.size() >= 2 && path[1] == ':') {
        return {path.substr(0, 2), path.substr(2)};
    }
    return {"", path};
}

// Slashes become backslashes first, so "/" and "\" separate components alike. Leading separators
// of the rest collapse into one backslash moved onto the prefix, which marks the path as rooted:
// "C:\\\\a" gives prefix "C:\" and rest "a".
std::string normalize_windows(std::string text) {
    std::replace(text.begin(), text.end(), '/', '\\');
    auto [prefix, rest] = split_windows_drive(text);
    if (rest.starts_with('\\')) {
        prefix += '\\';
        rest.erase(0, rest.find_first_not_of('\\') == std::string::npos ? rest.size()
                                                                        : rest.find_first_not_of('\\'));
    }
    std::vector<std::string> components;
    std::size_t start = 0;
    // The loop runs while start <= size, so the text after the last separator is also visited; end
    // turns npos into the size.
    while (start <= rest.size()) {
        const auto end = std::min(rest.find('\\', start), rest.size());
        const std::string component = rest.substr(start, end - start);
        if (component.empty() || component == ".") {
            // dropped
        } else if (component == "..") {
            // ".." cancels the previous real component. At a root it is dropped, so "c:\..\a"
            // becomes "c:\a". In a relative path it is kept, so "a\..\..\b" becomes "..\b".
            if (!components.empty() && components.back() != "..") {
                components.pop_back();
            } else if (!(components.empty() && prefix.ends_with('\\'))) {
                components.push_back(component);
            }
        } else {
            components.push_back(component);
        }
        start = end + 1;
    }
    // Components are joined with single backslashes. A rooted path with no components keeps the
    // prefix's backslash, so "C:/" gives "c:\".
    std::string result = prefix;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) {
            result += '\\';
        }
        result += components[i];
    }
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return result;
}

std::string normalize_native(std::string_view text) {
    std::filesystem::path path = path_from_text(text);
    // Only "~" and "~/..." are expanded, and substr(2) of "~" is "". A form like "~user" stays a
    // relative name and is resolved against the current folder.
    if (text == "~" || text.starts_with("~/")) {
        path = home_folder() / path_from_text(text.substr(std::min<std::size_t>(2, text.size())));
    }
    // Relative paths are made absolute against the current folder. weakly_canonical resolves links
    // in the part that exists and normalises the rest lexically.
    path = std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    std::string result = path_text(path);
    // Only a path's root keeps its trailing separator.
    while (result.size() > 1 && (result.back() == '/' || result.back() == '\\') &&
           path_text(path.root_path()) != result) {
        result.pop_back();
    }
    return result;
}

}  // namespace

bool is_windows_path(std::string_view text) {
    return (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') || text.starts_with("\\\\");
}

// "\\?\C:\x" becomes "C:\x", and "\\?\UNC\srv\share" becomes "\\srv\share". A text that itself
// begins with "UNC\" is rewritten the same way.
std::string normpath(std::string_view path) {
    std::string text(path);
    if (text.starts_with("\\\\?\\")) {
        text.erase(0, 4);
    }
    if (text.starts_with("UNC\\")) {
        text.replace(0, 4, "\\\\");
    }
    if (is_windows_path(text)) {
        return normalize_windows(std::move(text));
    }
    // Empty text returns "" here, before the filesystem path could turn it into the current
    // folder.
    if (text.empty()) {
        return "";
    }
    return normalize_native(text);
}

std::string normpath(const std::string& path) {
    return normpath(std::string_view(path));
}

std::string normpath(const char* path) {
    return normpath(std::string_view(path));
}

// Any JSON value other than a string, null included, normalises to "".
std::string normpath(const Json& value) {
    if (value.is_string()) {
        return normpath(std::string_view(value.get_ref<const std::string&>()));
    }
    return "";
}

// An exact match counts even when include_subdirs is false. Each root is normalised again on every
// call.
bool in_project(const Json& cwd, const std::vector<std::string>& roots, bool include_subdirs) {
    const std::string current = normpath(cwd);
    for (const auto& root : roots) {
        std::string normalized = normpath(root);
        if (current == normalized) {
            return true;
        }
        // The separator follows the root's own form. Trailing separators are stripped and exactly
        // one is added, so root "/a/b" becomes "/a/b/". That matches "/a/b/c" but not "/a/bc", and
        // "c:\" stays "c:\".
        const char separator = is_windows_path(normalized) ? '\\' : '/';
        while (!normalized.empty() && normalized.back() == separator) {
            normalized.pop_back();
        }
        normalized += separator;
        if (include_subdirs && current.starts_with(normalized)) {
            return true;
        }
    }
    return false;
}

// u8string gives UTF-8 on every platform, including Windows, where the native form is wide
// characters. Its bytes are copied into a plain std::string.
std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// The inverse of path_text: the bytes are read as UTF-8, whatever the native encoding.
std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace tarnwick
