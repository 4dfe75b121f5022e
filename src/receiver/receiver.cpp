/*
 * Dispatches each request of the version 1 interface through a fixed route table matched on method
 * and path. route_request answers open routes first, then offers the request to the optional
 * layer, then identifies the caller from the bearer token and checks the role the route needs
 * before calling its handler. Handlers open the store for each request. Receiver::handle turns
 * thrown refusals, and any other exception, into replies.
 */
#include "receiver/receiver.hpp"

#include <array>
#include <string_view>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/version.hpp"
#include "receiver/conversations.hpp"
#include "receiver/intake.hpp"
#include "receiver/settings.hpp"
#include "receiver/store.hpp"

namespace tarnwick::receiver {
namespace {

// The least a caller must be for a route.
enum class Who { anyone, participant, administrator };

// With legacy tokens a caller can be both administrator and participant at once, when the one
// token hash matches both.
struct Caller {
    bool administrator = false;
    std::optional<Uploader> participant;
};

using Handler = Response (*)(const std::filesystem::path& directory, const Request& request,
                             const Caller& caller);

// Routes are tried in table order and the first match wins.
struct Route {
    std::string_view method;
    std::string_view path;
    bool prefix;  // the path is a prefix, the rest of the request path is the route's argument
    Who who;
    Handler handler;
};

Response health(const std::filesystem::path&, const Request&, const Caller&) {
    return reply(Status::ok, Json{{"status", "ok"}, {"schema", SCHEMA}});
}

// route_request has already refused callers without a participant, so the optional is set here.
Response upload(const std::filesystem::path& directory, const Request& request, const Caller& caller) {
    return intake(directory, request, *caller.participant);
}

Response sessions(const std::filesystem::path& directory, const Request&, const Caller&) {
    auto database = open_store(directory);
    return reply(Status::ok, session_list(database));
}

Response conversations(const std::filesystem::path& directory, const Request&, const Caller&) {
    auto database = open_store(directory);
    return reply(Status::ok, conversation_groups(database));
}

Response snapshot(const std::filesystem::path& directory, const Request& request, const Caller&) {
    // The id is whatever follows the last "/"; its form is not checked, an unknown one is simply not found.
    const std::string id = request.path.substr(request.path.rfind('/') + 1);
    auto database = open_store(directory);
    const auto package = stored_package(database, id);
    if (!package) {
        throw Refusal(Status::not_found, "not_found");
    }
    return reply(Status::ok, *package);
}

// Every route the version 1 interface has; anything else is denied.
constexpr std::array routes{
    Route{"GET", "/health", false, Who::anyone, health},
    Route{"POST", "/api/v1/snapshots", false, Who::participant, upload},
    Route{"GET", "/api/v1/sessions", false, Who::administrator, sessions},
    Route{"GET", "/api/v1/conversations", false, Who::administrator, conversations},
    Route{"GET", "/api/v1/snapshots/", true, Who::administrator, snapshot},
};

// "GET /api/v1/snapshots" matches neither the prefix "/api/v1/snapshots/" nor any exact path, so
// it finds no route.
const Route* find_route(const Request& request) {
    for (const Route& route : routes) {
        if (request.method == route.method &&
            (route.prefix ? request.path.starts_with(route.path) : request.path == route.path)) {
            return &route;
        }
    }
    return nullptr;
}

// The settings file is read afresh for each call. A missing token gives a caller with no role, and
// the token is compared only through its hash.
Caller authenticate(const std::filesystem::path& directory, const Request& request, const Layer* layer) {
    const Settings settings = read_settings(directory);
    const std::string token = bearer_token(request);
    Caller caller;
    if (token.empty()) {
        return caller;
    }
    const std::string hash = token_hash(token);
    caller.administrator = constant_time_equal(hash, settings.admin_token_hash);
    if (const auto client = settings.clients.find(hash); client != settings.clients.end()) {
        caller.participant = Uploader{client->second, std::nullopt};
    }
    if (layer != nullptr) {
        // A live session decides alone, whatever the legacy tokens say.
        if (const auto account = layer->resolve(token)) {
            // A session role other than "admin" or "participant" clears both roles, so that caller
            // is refused as invalid_token.
            caller.administrator = account->role == "admin";
            caller.participant.reset();
            if (account->role == "participant") {
                caller.participant = Uploader{account->participant_id, account->device_id};
            }
        }
    }
    return caller;
}

Response route_request(const std::filesystem::path& directory, const Layer* layer, const Request& request) {
    const Route* route = find_route(request);
    // Open routes are answered before the layer, so the layer never sees /health.
    if (route != nullptr && route->who == Who::anyone) {
        return route->handler(directory, request, Caller{});
    }
    // The layer gets every other request, unknown paths included, before any authentication here,
    // and its answer is final.
    if (layer != nullptr) {
        if (auto answer = layer->dispatch(request)) {
            return std::move(*answer);
        }
    }
    const Caller caller = authenticate(directory, request, layer);
    if (!caller.administrator && !caller.participant) {
        throw Refusal(Status::unauthorized, "invalid_token");
    }
    // A path with no route demands an administrator, so a non-administrator gets 401 or 403 and
    // only an administrator gets 404.
    const Who needed = route != nullptr ? route->who : Who::administrator;
    if (needed == Who::participant && !caller.participant) {
        throw Refusal(Status::forbidden, "upload_token_required");
    }
    if (needed == Who::administrator && !caller.administrator) {
        throw Refusal(Status::forbidden, "admin_token_required");
    }
    if (route == nullptr) {
        throw Refusal(Status::not_found, "not_found");
    }
    return route->handler(directory, request, caller);
}

}  // namespace

// The initialisation check comes first, so an uninitialised directory is refused before any
// database is opened.
Receiver::Receiver(std::filesystem::path directory, std::shared_ptr<const Layer> layer)
    : directory_(std::move(directory)), layer_(std::move(layer)) {
    if (!is_initialised(directory_)) {
        throw CheckError("请先初始化接收端");
    }
    auto database = open_store(directory_);
    create_snapshot_table(database);
}

Response Receiver::handle(const Request& request) const {
    // The one place where failures become status codes.
    try {
        return route_request(directory_, layer_.get(), request);
    } catch (const Refusal& refusal) {
        return reply(refusal.status(), refusal.body());
    } catch (...) {
        // The exception's own text is not passed on; every such failure gives the same reply.
        return error_reply(Status::internal_error, "internal_error");
    }
}

}  // namespace tarnwick::receiver
