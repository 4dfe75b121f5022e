#pragma once

#include <stdexcept>
#include <string>

#include "core/json.hpp"

namespace tarnwick::receiver {

// A package that breaks the package rules; what() is the reason code sent back ("unsupported_schema", ...).
class PackageRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Returns when the parsed upload package is acceptable; throws PackageRefused with the reason of the
// first rule it breaks, the snapshot id check against the recomputed digest coming last.
void validate_package(const Json& package);

// The observer of a validated package: the digest of ["collector-observer/v1", device_id, computer_id,
// os_user_id or null] when the collection identity names a computer, else the package's device_id.
std::string observation_device_key(const Json& package);

// True for exactly 64 lowercase hexadecimal digits.
bool is_snapshot_id(const Json& value);

// Python-style truth of a JSON value: null, false, 0, "" and empty containers are false.
bool truthy(const Json& value);

}  // namespace tarnwick::receiver
