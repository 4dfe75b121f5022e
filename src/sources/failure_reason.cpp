/*
 * Must be called inside a catch block: it rethrows the active exception to name its kind.
 */
#include "core/errors.hpp"
#include "sources/catalog_index.hpp"

namespace tarnwick {

std::string current_failure_kind() {
    try {
        throw;
    } catch (const std::exception& failure) {
        return error_kind(failure);
    } catch (...) {
        return "UnknownError";
    }
}

}  // namespace tarnwick
