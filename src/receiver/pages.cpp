#include "receiver/pages.hpp"

namespace tarnwick::receiver {

// Until the real pages ship, each path says plainly that its page is missing rather than failing.

std::string_view public_page() {
    return R"html(<!doctype html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>Tarnwick 下载与注册</title></head>
<body>
<h1>下载与注册</h1>
<p>此版本尚未提供该页面。</p>
</body>
</html>
)html";
}

std::string_view console_page() {
    return R"html(<!doctype html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>Tarnwick 管理控制台</title></head>
<body>
<h1>管理控制台</h1>
<p>此版本尚未提供该页面。</p>
</body>
</html>
)html";
}

}  // namespace tarnwick::receiver
