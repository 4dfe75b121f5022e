#pragma once

#include "core/json.hpp"
#include "receiver/accounts.hpp"
#include "receiver/http.hpp"

namespace tarnwick::receiver {

inline constexpr std::size_t max_computer_name_length = 200;

// One heartbeat of the session's device, in one write transaction: replaces the device row, applies the
// command receipt, and answers 200 {ok, interval_seconds, command} with the device's oldest active
// command or null. Throws Refusal 403 "设备身份不匹配" for a browser session or another device id,
// CheckError("无效状态") for an unknown status and CheckError("无效指令回执") for a malformed receipt;
// a refused heartbeat changes nothing.
Response heartbeat(const Accounts& accounts, const SessionAccount& session, const Json& body);

}  // namespace tarnwick::receiver
