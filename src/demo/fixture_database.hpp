#pragma once

#include <filesystem>

#include "core/sqlite.hpp"

namespace tarnwick::demo {

// A new SQLite file for a synthetic store of another application, with a rollback journal so that the
// folder holds nothing but the file once it is closed. Throws Failure("FileExistsError", ...) when the file
// exists already (it is left untouched), Failure("DatabaseError", ...) for engine errors.
sqlite::Database create_fixture_database(const std::filesystem::path& path);

}  // namespace tarnwick::demo
