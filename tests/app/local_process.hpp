#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace tarnwick::testing {

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// The whole raw answer to GET path on 127.0.0.1:port (the connection closed by request), or "" while
// nothing listens there. token, when not empty, is sent as a bearer token.
std::string http_get_raw(int port, const std::string& path, const std::string& token = "");

// Waits until GET /health on the port answers, for at most 20 s; false when it never did.
bool wait_for_health(int port);

// A program started with arguments[0] as its path and the test's environment; ended with SIGTERM and
// reaped at scope end.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    pid_t pid_ = 0;
};

}  // namespace tarnwick::testing
