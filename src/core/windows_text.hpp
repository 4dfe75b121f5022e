/*
 * Converts between UTF-8 and UTF-16 strings through the Win32 conversion calls, two calls each.
 * The first call, with no buffer, returns the needed length; the second fills a string of exactly
 * that size.
 */
#pragma once

// UTF-8 <-> UTF-16 for the Windows layers only; include after <windows.h>.

#include <string>
#include <string_view>

namespace tarnwick {

inline std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // The input length is passed explicitly, so the count holds no terminator and none is written.
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

inline std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    // As in widen, the output is sized to the byte count from the first call.
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr,
                        nullptr);
    return out;
}

}  // namespace tarnwick
