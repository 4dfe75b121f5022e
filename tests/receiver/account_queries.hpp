#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/accounts.hpp"

namespace tarnwick::receiver::testing {

// The column n of the first row of the query, e.g. "SELECT count(*) AS n FROM users".
inline std::int64_t count_rows(const Accounts& accounts, const std::string& sql) {
    return accounts.db([&](sqlite::Database& database) {
        auto statement = database.prepare(sql);
        statement.step();
        return statement.integer("n");
    });
}

// (actor, action, target) of every audit event, oldest first.
inline std::vector<std::vector<std::string>> audit_trail(const Accounts& accounts) {
    return accounts.db([](sqlite::Database& database) {
        std::vector<std::vector<std::string>> rows;
        auto statement = database.prepare("SELECT actor, action, target FROM audit_events ORDER BY id");
        while (statement.step()) {
            rows.push_back({statement.text("actor"), statement.text("action"), statement.text("target")});
        }
        return rows;
    });
}

}  // namespace tarnwick::receiver::testing
