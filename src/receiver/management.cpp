#include "receiver/management.hpp"

#include <array>
#include <stdexcept>
#include <utility>

#include "core/errors.hpp"
#include "receiver/admin_views.hpp"
#include "receiver/heartbeat.hpp"
#include "receiver/pages.hpp"
#include "receiver/query.hpp"
#include "receiver/request_body.hpp"
#include "receiver/session_routes.hpp"
#include "receiver/settings.hpp"
#include "receiver/sync_commands.hpp"
#include "receiver/sync_interval.hpp"
#include "receiver/unicode.hpp"

namespace tarnwick::receiver {
namespace {

// device: a device session, resolved by the route inside its own transaction.
enum class Who { anyone, device, session, administrator };

// What a route handler gets: session for session and administrator routes, database (the administrator
// request's open write transaction) for administrator routes.
struct Call {
    const Accounts& accounts;
    const Request& request;
    const Json& body;
    const SessionAccount* session;
    sqlite::Database* database;
};

struct Route {
    std::string_view method;
    std::string_view path;
    Who who;
    Response (*answer)(const Call&);
};

// Routes 1 to 10 in their order; the administrator's views follow behind the gate, anything else is 404.
constexpr std::array routes{
    Route{"POST", "/api/v2/auth/register", Who::anyone,
          [](const Call& call) { return register_participant(call.accounts, call.body); }},
    Route{"POST", "/api/v2/auth/login", Who::anyone,
          [](const Call& call) { return sign_in(call.accounts, call.body, call.request.peer); }},
    Route{"GET", "/api/v2/me", Who::session,
          [](const Call& call) { return who_am_i(call.accounts, *call.session); }},
    Route{"POST", "/api/v2/auth/logout", Who::session,
          [](const Call& call) { return sign_out(call.accounts, *call.session); }},
    Route{"POST", "/api/v2/auth/password", Who::session,
          [](const Call& call) { return change_password(call.accounts, *call.session, call.body); }},
    Route{"POST", "/api/v2/devices/heartbeat", Who::device,
          [](const Call& call) { return heartbeat(call.accounts, bearer_token(call.request), call.body); }},
    Route{"GET", "/api/v2/settings/sync", Who::administrator,
          [](const Call& call) {
              return reply(Status::ok, Json{{"interval_seconds", sync_interval(*call.database)}});
          }},
    Route{"PATCH", "/api/v2/settings/sync", Who::administrator,
          [](const Call& call) {
              return reply(Status::ok, change_sync_interval(*call.database, call.accounts,
                                                            call.session->user.id, call.body));
          }},
    Route{"GET", "/api/v2/commands", Who::administrator,
          [](const Call& call) { return reply(Status::ok, command_list(*call.database)); }},
    Route{"POST", "/api/v2/commands", Who::administrator,
          [](const Call& call) {
              return request_sync(*call.database, call.accounts, call.session->user.id, call.body);
          }},
};

const Route* find_route(std::string_view method, std::string_view path) {
    for (const Route& route : routes) {
        if (route.method == method && route.path == path) {
            return &route;
        }
    }
    return nullptr;
}

// The message of a failure that means a bad value in the request (our checks, JSON type and missing-key
// errors, unreadable or overflowing numbers); nullopt for failures of the server itself.
std::optional<std::string> bad_value_message(const std::exception& failure) {
    if (dynamic_cast<const CheckError*>(&failure) != nullptr ||
        dynamic_cast<const nlohmann::json::type_error*>(&failure) != nullptr ||
        dynamic_cast<const nlohmann::json::out_of_range*>(&failure) != nullptr ||
        dynamic_cast<const std::invalid_argument*>(&failure) != nullptr ||
        dynamic_cast<const std::out_of_range*>(&failure) != nullptr) {
        return failure.what();
    }
    if (const auto* known = dynamic_cast<const Failure*>(&failure); known && known->kind() == "ValueError") {
        return failure.what();
    }
    return std::nullopt;
}

}  // namespace

Management::Management(std::filesystem::path directory, Clock clock)
    : directory_(std::move(directory)), accounts_(directory_, std::move(clock)) {}

std::optional<Response> Management::dispatch(const Request& request) const {
    if (request.method == "GET") {
        if (request.path == "/" || request.path == "/register" || request.path == "/download") {
            return reply(Status::ok, std::string(public_page()), html_content_type);
        }
        if (request.path == "/admin" || request.path == "/admin/") {
            return reply(Status::ok, std::string(console_page()), html_content_type);
        }
    }
    if (!request.path.starts_with("/api/v2/")) {
        return std::nullopt;
    }
    try {
        return handle(request, request.path, request.method);
    } catch (const Refusal& refusal) {
        return reply(refusal.status(), refusal.body());
    } catch (const std::exception& failure) {
        const auto message = bad_value_message(failure);
        if (!message) {
            throw;
        }
        // Parse messages may quote the request's bytes; the answer must still be well-formed UTF-8.
        return reply(Status::bad_request, Json{{"error", readable_prefix(*message, max_error_characters)}});
    }
}

std::optional<Account> Management::resolve(const std::string& token) const {
    const auto session = accounts_.resolve(token);
    if (!session) {
        return std::nullopt;
    }
    return Account{session->user.role, session->user.participant_id, session->device_id};
}

Response Management::handle(const Request& request, std::string_view path, std::string_view method) const {
    // The body is judged before the token, so an oversized request is refused without a database look-up.
    const Json body = method == "POST" || method == "PATCH" ? read_request_body(request) : Json::object();
    const Route* route = find_route(method, path);
    if (route != nullptr && (route->who == Who::anyone || route->who == Who::device)) {
        return route->answer(Call{accounts_, request, body, nullptr, nullptr});
    }
    const auto session = accounts_.resolve(bearer_token(request));
    if (!session) {
        throw Refusal(Status::unauthorized, "请重新登录");
    }
    if (route != nullptr && route->who == Who::session) {
        return route->answer(Call{accounts_, request, body, &*session, nullptr});
    }
    if (session->user.role != "admin") {
        throw Refusal(Status::forbidden, "需要管理员账号");
    }
    // One write transaction per administrator request: taken before the first read, committed with the
    // route's audit event when the answer is made, rolled back by any throw.
    return accounts_.db([&](sqlite::Database& database) {
        if (route != nullptr) {
            return route->answer(Call{accounts_, request, body, &*session, &database});
        }
        const QueryParameters query = parse_query(request.query);
        auto answer = answer_admin_view(
            AdminRequest{database, accounts_, session->user, directory_, method, path, query, body});
        if (!answer) {
            throw Refusal(Status::not_found, "not_found");
        }
        return std::move(*answer);
    });
}

std::shared_ptr<const Receiver> make_receiver(const std::filesystem::path& directory) {
    // Checked here too so the account tables are never created in a folder that is not a receiver's.
    if (!is_initialised(directory)) {
        throw CheckError("请先初始化接收端");
    }
    return std::make_shared<const Receiver>(directory, std::make_shared<const Management>(directory));
}

}  // namespace tarnwick::receiver
