#include "receiver/session_layer.hpp"

#include <utility>

#include "core/errors.hpp"
#include "receiver/settings.hpp"

namespace tarnwick::receiver {

SessionLayer::SessionLayer(std::shared_ptr<const Accounts> accounts) : accounts_(std::move(accounts)) {}

std::optional<Response> SessionLayer::dispatch(const Request& /*request*/) const {
    return std::nullopt;
}

std::optional<Account> SessionLayer::resolve(const std::string& token) const {
    const auto session = accounts_->resolve(token);
    if (!session) {
        return std::nullopt;
    }
    return Account{session->user.role, session->user.participant_id, session->device_id};
}

std::shared_ptr<const Receiver> make_receiver(const std::filesystem::path& directory) {
    // Checked here too so the account tables are never created in a folder that is not a receiver's.
    if (!is_initialised(directory)) {
        throw CheckError("请先初始化接收端");
    }
    auto accounts = std::make_shared<const Accounts>(directory);
    return std::make_shared<const Receiver>(directory,
                                            std::make_shared<const SessionLayer>(std::move(accounts)));
}

}  // namespace tarnwick::receiver
