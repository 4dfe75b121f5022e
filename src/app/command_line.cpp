/*
 * Parses the arguments with CLI11 into Options. Help requests and parse errors are turned into
 * exit codes here. Flags and the port fill Options directly; path options are read as text first
 * and converted with path_from_text only when they were given.
 */
#include "app/command_line.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "core/config.hpp"
#include "core/paths.hpp"

namespace tarnwick {

std::variant<Options, int> parse_command_line(int argc, const char* const* argv) {
    Options options;
    std::string config;
    std::string serve_local;
    std::string render_demo;

    CLI::App app("Tarnwick");
    app.add_option("--config", config)->type_name("PATH");
    app.add_flag("--run", options.run, "静默采集上传一次，然后退出");
    app.add_flag("--export", options.export_project, "导出当前项目");
    app.add_flag("--demo", options.demo, "虚拟数据与本机接收端演示");
    app.add_flag("--agent", options.agent, "运行低占用托盘后台");
    app.add_option("--serve-local", serve_local, "运行指定本机演示接收端")->type_name("DIR");
    app.add_option("--serve-port", options.serve_port, "本机演示端口")
        ->type_name("PORT")
        ->capture_default_str();
    app.add_option("--render-demo", render_demo, "生成虚拟数据界面预览后退出（发布验证）")->type_name("DIR");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& error) {
        // The usage is printed together with the parse error, and exit code 2 separates this case
        // from the help request.
        std::cerr << app.help("", CLI::AppFormatMode::Normal) << "error: " << error.what() << '\n';
        return 2;
    }

    // Without --config, or with an empty value, the default configuration path is used.
    options.config = config.empty() ? default_config_path() : path_from_text(config);
    // Presence is decided by count, so the optional is set whenever the option appeared, even with
    // an empty value.
    if (app.count("--serve-local") > 0) {
        options.serve_local = path_from_text(serve_local);
    }
    if (app.count("--render-demo") > 0) {
        options.render_demo = path_from_text(render_demo);
    }
    return options;
}

}  // namespace tarnwick
