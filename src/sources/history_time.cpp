#include "core/timestamps.hpp"
#include "sources/history.hpp"

namespace tarnwick {

Json milliseconds(const Json& value) {
    if (!value.is_number_integer()) {
        return nullptr;  // booleans are not numbers here; integers beyond 64 bits are out of range anyway
    }
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return nullptr;
    }
    const auto text = format_epoch_millis(value.get<std::int64_t>());
    return text ? Json(*text) : Json();
}

}  // namespace tarnwick
