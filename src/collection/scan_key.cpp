#include "collection/scan_key.hpp"

#include "collection/store.hpp"
#include "core/digest.hpp"
#include "core/version.hpp"

namespace tarnwick {

std::string scan_key(const Json& config) {
    const Json project = config.is_object() ? config.value("project", Json()) : Json();
    return digest(Json::array({owner_key(config), project, VERSION}));
}

}  // namespace tarnwick
