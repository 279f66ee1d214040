#pragma once

#include <string_view>

namespace brindle::test {

// The usage text the program prints for -h and after an undefined option, in both builds.
inline constexpr std::string_view kUsageText =
    "用法：brindle [命令]\n"
    "  brindle              运行代理程序：由服务管理器启动时作为服务运行，否则在前台运行，按 Ctrl+C 停止\n"
    "  brindle service      同上\n"
    "  brindle install      把本程序安装为 Windows 服务 Brindle（需要管理员权限）\n"
    "  brindle uninstall    删除 Windows 服务 Brindle\n"
    "  brindle start        启动已安装的服务\n"
    "  brindle stop         停止正在运行的服务\n"
    "本程序没有命令行选项；设置写在 conf 文件夹中的 app.conf 里\n";

}  // namespace brindle::test
