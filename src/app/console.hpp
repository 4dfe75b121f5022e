#pragma once

#include <cstdio>

namespace tarnwick {

// False when the process was started without that stream (a windowed build, a detached worker).
bool has_stream(std::FILE* stream);

}  // namespace tarnwick
