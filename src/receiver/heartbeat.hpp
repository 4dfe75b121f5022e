#pragma once

#include <cstddef>
#include <string>

#include "core/json.hpp"
#include "receiver/accounts.hpp"
#include "receiver/http.hpp"

namespace tarnwick::receiver {

inline constexpr std::size_t max_computer_name_length = 200;

// One heartbeat, in one write transaction with the resolving of its bearer token: renews the device
// session, replaces the device row, applies the command receipt, and answers 200 {ok, interval_seconds,
// command} with the device's oldest active command or null. Refusals, in this order: 401 "请重新登录"
// without a live session, 403 "设备身份不匹配" for a browser session or another device id, 400 "无效状态"
// for an unknown status and 400 "无效指令回执" for a malformed receipt; none of them writes the device row
// or a command.
Response heartbeat(const Accounts& accounts, const std::string& token, const Json& body);

}  // namespace tarnwick::receiver
