#include "demo/fixture_database.hpp"

#include <chrono>

#include "core/errors.hpp"
#include "core/paths.hpp"

namespace tarnwick::demo {

sqlite::Database create_fixture_database(const std::filesystem::path& path) {
    if (std::filesystem::exists(path)) {
        throw Failure("FileExistsError", "already exists: " + path_text(path));
    }
    std::filesystem::create_directories(path.parent_path());
    auto database = sqlite::Database::open_own(path, std::chrono::seconds(5));
    // Readers open these files read-only; a WAL file left beside them would need write access.
    database.execute("PRAGMA journal_mode = DELETE");
    return database;
}

}  // namespace tarnwick::demo
