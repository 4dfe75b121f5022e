#include "receiver/admin_views.hpp"

namespace tarnwick::receiver {

// Not built yet: every administrator view is answered 404 until it lands.
std::optional<Response> answer_admin_view(const AdminRequest& /*request*/) {
    return std::nullopt;
}

}  // namespace tarnwick::receiver
