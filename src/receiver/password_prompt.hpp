#pragma once

#include <string>
#include <string_view>

namespace tarnwick::receiver {

// Writes the prompt to standard error and reads one line from standard input without echoing it when
// the input is a terminal (piped input is read as it comes). The line ends are not part of the answer;
// end of input gives what was read so far. Echo is restored however the read ends.
std::string read_password(std::string_view prompt);

}  // namespace tarnwick::receiver
