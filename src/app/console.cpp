/*
 * Reports whether a standard stream exists: on Windows by its standard handle, where every stream
 * other than stderr maps to stdout, and elsewhere by whether fcntl accepts its descriptor.
 */
#include "app/console.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#endif

namespace tarnwick {

bool has_stream(std::FILE* stream) {
#if defined(_WIN32)
    const DWORD id = stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
    const HANDLE handle = GetStdHandle(id);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
#else
    return fcntl(fileno(stream), F_GETFD) != -1;
#endif
}

}  // namespace tarnwick
