#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "receiver/http.hpp"

namespace tarnwick::receiver {

// A live account session, as the account layer reports it.
struct Account {
    std::string role;  // "admin" or "participant"
    std::string participant_id;
    std::string device_id;  // the device the session was opened for
};

// The account and management layer that sits in front of the version 1 routes: it answers the pages and
// /api/v2/, and knows the account sessions. Called from many threads at once.
class Layer {
public:
    virtual ~Layer() = default;
    // The finished answer when the request is this layer's business, otherwise nullopt.
    virtual std::optional<Response> dispatch(const Request& request) const = 0;
    // The account of a live session opened with this token, otherwise nullopt.
    virtual std::optional<Account> resolve(const std::string& token) const = 0;
};

// The request handler of one data directory. Holds no mutable state: one instance serves every thread,
// and every request opens its own database connection and reads the settings file afresh.
class Receiver {
public:
    // Throws CheckError("请先初始化接收端") when the directory has no settings file. Sets WAL and creates
    // the snapshots table when missing; repeating it leaves existing data untouched. Without a layer, no
    // request is answered before the version 1 routes and only the legacy tokens authenticate.
    explicit Receiver(std::filesystem::path directory, std::shared_ptr<const Layer> layer = nullptr);

    // Answers one request. Never throws: refusals become their error replies and any other failure a
    // generic 500 reply.
    Response handle(const Request& request) const;

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    std::shared_ptr<const Layer> layer_;
};

}  // namespace tarnwick::receiver
