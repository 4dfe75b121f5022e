#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "receiver/accounts.hpp"
#include "receiver/receiver.hpp"

namespace tarnwick::receiver {

// The layer that lets account sessions authenticate the version 1 routes. It answers no routes of its
// own; the management API takes its place once it serves them.
class SessionLayer : public Layer {
public:
    explicit SessionLayer(std::shared_ptr<const Accounts> accounts);

    // Always nullopt: every request goes on to the version 1 routes.
    std::optional<Response> dispatch(const Request& request) const override;
    // The role, participant id and session device of a live session; renews a device session.
    std::optional<Account> resolve(const std::string& token) const override;

private:
    std::shared_ptr<const Accounts> accounts_;
};

// The directory's Receiver with account sessions accepted. Throws CheckError("请先初始化接收端") for a
// directory without settings, before any database file is made.
std::shared_ptr<const Receiver> make_receiver(const std::filesystem::path& directory);

}  // namespace tarnwick::receiver
