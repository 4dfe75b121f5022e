#include "receiver/admin_routes.hpp"

namespace tarnwick::receiver {
namespace {

// A member that is not text is passed on as empty text: the account checks then refuse it with the same
// message, in the same order, as a text value that breaks them.
std::string text_member(const Json& body, const char* key, const char* fallback = "") {
    const auto found = body.find(key);
    if (found == body.end()) {
        return fallback;
    }
    return found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

Response account_list(const AdminRequest& request) {
    auto statement = request.database.prepare("SELECT * FROM users ORDER BY created_at DESC, rowid DESC");
    Json list = Json::array();
    while (statement.step()) {
        list.push_back(Accounts::public_view(UserRow{statement.text("id"),
                                                     statement.text("username"),
                                                     {},
                                                     statement.text("role"),
                                                     statement.text("participant_id"),
                                                     statement.integer("enabled"),
                                                     statement.real("created_at")}));
    }
    return reply(Status::ok, list);
}

Response create_account(const AdminRequest& request) {
    const Json view = request.accounts.create(
        request.database, text_member(request.body, "username"), text_member(request.body, "password"),
        text_member(request.body, "role", "participant"), request.administrator.id);
    return reply(Status::created, view);
}

Response change_account(const AdminRequest& request, const std::string& account_id) {
    request.accounts.update(request.database, account_id, request.body, request.administrator.id);
    return reply(Status::ok, Json{{"ok", true}});
}

}  // namespace tarnwick::receiver
