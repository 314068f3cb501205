/*
 * Looks up command-line interface text by key in an English or a Chinese table. Both tables are
 * function-local statics built on first use, so lookups hand back references that stay valid until
 * the program exits. T picks the table from a language code worked out once from environment
 * variables; TIn takes the code from the caller instead. Only the code "en" selects English, and
 * every other value, including an empty environment, selects Chinese. A key missing from the
 * chosen table yields a shared empty string rather than an error.
 */
#include "pkg/i18n/i18n.h"

#include <cstdlib>
#include <map>

namespace pkg::i18n {

namespace {

using Texts = std::map<std::string, std::string, std::less<>>;

// Keys here must match the Chinese table's keys, since TIn gives no fallback between tables and a
// key present in only one yields an empty string in the other language.
const Texts& English() {
  // The std::less<> comparator allows find to take a std::string_view key directly, without
  // building a temporary std::string.
  static const Texts t = {
      {"version", "Show version information"},
      {"install", "Install system service"},
      {"uninstall", "Uninstall system service"},
      {"join", "Join P2P network"},
      {"list", "List network connections"},
      {"help", "Zarvex Network CLI"},
      {"config", "Config"},
      {"network_id", "Network ID"},
      {"token", "Token"},
      {"port", "Port"},
      {"host", "Host"},
      {"client_name", "Client Name"},
      {"area_name", "Area Name"},
      {"last_time", "Last Time"},
      {"status", "Status"},
      {"mode", "Mode"},
      {"rtt", "RTT(ms)"},
      {"ip", "IP Address"},
      {"os", "Operating System"},
      {"name", "Name"},
      {"success", "Success"},
      {"error", "Error"},
      {"failed", "Failed"},
      {"please_use_root", "Please run this command with root privileges"},
      {"service_installed", "System service installed successfully"},
      {"service_uninstalled", "System service uninstalled successfully"},
      {"service_install_failed", "Failed to install system service"},
      {"service_uninstall_failed", "Failed to uninstall system service"},
      {"joining_network", "Joining network..."},
      {"join_network_success", "Successfully joined network"},
      {"join_network_failed", "Failed to join network"},
      {"getting_network_list", "Getting network list..."},
      {"get_network_list_failed", "Failed to get network list"},
      {"network_list", "Network List"},
      {"no_network_connections", "No network connections"},
      {"help_long",
       "Zarvex Network is a powerful networking tool that helps you establish secure P2P "
       "connections.\n\n"
       "Features:\n  - Create and manage P2P networks\n  - Join existing networks with network ID "
       "or token\n"
       "  - Monitor network connections and status\n  - Automatic system service management\n\n"
       "Supports multiple network protocols and configuration options to help users quickly "
       "establish secure "
       "network connections."},
      {"help_example",
       "Start with default configuration\n  vadarediz\nSpecify configuration file\n  zarvexnet -c "
       "/path/to/config\n"
       "Show help information\n  zarvexnet --help\nShow version information\n  zarvexnet version\n"
       "Install service\n  zarvexnet install\nUninstall service\n  zarvexnet uninstall"},
      {"config_file_path", "Configuration file path"},
      {"join_long",
       "The join command is used to connect to a specified P2P network.\n\n"
       "You can join a specific network by providing either:\n  - A network ID\n  - A network "
       "token\n\n"
       "Example:\n  zarvexnet join --network-id=123456\n  zarvexnet join --token=ABCD"},
      {"list_long",
       "The list command displays all current P2P network connections.\n\n"
       "Shows detailed information for each connection:\n  - Client name and IP address\n  - "
       "Operating system\n"
       "  - Connection mode\n  - Network latency (RTT)\n  - Connection status"},
      {"network_id_help", "Network ID to join"},
      {"token_help", "Network token to join"},
      {"port_help", "Specify service port, default uses port from config file"},
      {"host_help", "Specify service address"},
      {"serialize_request_failed", "Failed to serialize request data"},
      {"create_http_request_failed", "Failed to create HTTP request"},
      {"send_http_request_failed", "Failed to send HTTP request"},
      {"read_response_failed", "Failed to read response"},
      {"server_error", "Server returned error"},
      {"start_failed", "The node could not start"},
  };
  return t;
}

// Uses the same key set as English, so switching languages changes only the text returned.
const Texts& Chinese() {
  static const Texts t = {
      {"version", "显示版本信息"},
      {"install", "安装系统服务"},
      {"uninstall", "卸载系统服务"},
      {"join", "加入P2P网络"},
      {"list", "列出网络连接"},
      {"help", "扎维网络命令行工具"},
      {"config", "配置"},
      {"network_id", "网络ID"},
      {"token", "令牌"},
      {"port", "端口"},
      {"host", "主机"},
      {"client_name", "客户端名称"},
      {"area_name", "区域名称"},
      {"last_time", "最后时间"},
      {"status", "状态"},
      {"mode", "模式"},
      {"rtt", "延时(ms)"},
      {"ip", "IP地址"},
      {"os", "操作系统"},
      {"name", "名称"},
      {"success", "成功"},
      {"error", "错误"},
      {"failed", "失败"},
      {"please_use_root", "请使用root权限运行此命令"},
      {"service_installed", "成功设置系统服务"},
      {"service_uninstalled", "成功卸载系统服务"},
      {"service_install_failed", "设置系统服务失败"},
      {"service_uninstall_failed", "卸载系统服务失败"},
      {"joining_network", "正在执行加入网络操作..."},
      {"join_network_success", "加入网络成功"},
      {"join_network_failed", "加入网络失败"},
      {"getting_network_list", "正在获取网络列表..."},
      {"get_network_list_failed", "获取网络列表失败"},
      {"network_list", "网络列表"},
      {"no_network_connections", "暂无网络连接"},
      {"help_long",
       "扎维网络是一个强大的组网工具，帮助您建立安全的P2P连接。\n\n主要功能：\n  - "
       "创建和管理P2P网络\n"
       "  - 使用网络ID或令牌加入现有网络\n  - 监控网络连接和状态\n  - 自动系统服务管理\n\n"
       "支持多种网络协议和配置选项，帮助用户快速建立安全的网络连接。"},
      {"help_example",
       "使用默认配置启动\n  vadarediz\n指定配置文件\n  zarvexnet -c /path/to/config\n显示帮助信息\n"
       "  zarvexnet --help\n显示版本信息\n  zarvexnet version\n安装服务\n  zarvexnet "
       "install\n卸载服务\n"
       "  zarvexnet uninstall"},
      {"config_file_path", "配置文件路径"},
      {"join_long",
       "加入网络命令用于连接到指定的P2P网络。\n\n您可以通过以下方式加入特定网络：\n  - 提供网络ID\n"
       "  - 提供网络令牌\n\n示例：\n  zarvexnet join --network-id=123456\n  zarvexnet join "
       "--token=ABCD"},
      {"list_long",
       "列出网络信息命令用于显示当前所有P2P网络连接。\n\n显示每个连接的详细信息：\n  - "
       "客户端名称和IP地址\n"
       "  - 操作系统\n  - 连接模式\n  - 网络延时(RTT)\n  - 连接状态"},
      {"network_id_help", "要加入的网络ID"},
      {"token_help", "要加入的网络令牌"},
      {"port_help", "指定服务端口，默认使用配置文件中的端口"},
      {"host_help", "指定服务地址"},
      {"serialize_request_failed", "序列化请求数据失败"},
      {"create_http_request_failed", "创建HTTP请求失败"},
      {"send_http_request_failed", "发送HTTP请求失败"},
      {"read_response_failed", "读取响应失败"},
      {"server_error", "服务器返回错误"},
      {"start_failed", "节点无法启动"},
  };
  return t;
}

// Turns an unset variable into an empty view, so ChooseLanguage treats "unset" and "set to empty"
// the same way.
std::string_view EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  // The view points into the environment's own storage, and Language copies it into a std::string
  // straight away.
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

// Reduces locale-style strings to a two-value code, "en" or "zh", so TIn only ever has to choose
// between two tables.
std::string ChooseLanguage(std::string_view lang, std::string_view lcAll,
                           std::string_view lcMessages) {
  // The first non-empty argument wins, in the order lang, lcAll, lcMessages; if all three are
  // empty, v is empty and the result is "zh".
  std::string_view v = !lang.empty() ? lang : !lcAll.empty() ? lcAll : lcMessages;
  // Keeps the text before the first underscore. For "en_US.UTF-8", find returns 2 and part becomes
  // "en". With no underscore, npos keeps the whole string, so "en.UTF-8" stays "en.UTF-8" and does
  // not match.
  std::string part(v.substr(0, v.find('_')));
  // Casting to unsigned char before tolower keeps bytes above 127 from being passed as negative
  // values. This lowercasing makes "EN_GB" match as "en".
  for (auto& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Anything that is not exactly "en" falls to Chinese. For example, "C.UTF-8" becomes "c.utf-8"
  // and gives "zh".
  return part == "en" ? "en" : "zh";
}

// Reads the environment only once, on the first call. Later changes to LANG and the other
// variables have no effect on the returned code.
const std::string& Language() {
  static const std::string lang =
      ChooseLanguage(EnvOrEmpty("LANG"), EnvOrEmpty("LC_ALL"), EnvOrEmpty("LC_MESSAGES"));
  return lang;
}

// Any language value other than "en" selects the Chinese table. The returned reference stays valid
// because both tables and kEmpty are statics.
const std::string& TIn(std::string_view language, std::string_view key) {
  static const std::string kEmpty;
  const Texts& t = language == "en" ? English() : Chinese();
  auto it = t.find(key);
  // An unknown key returns the same empty string each time, so callers can print the result
  // without a null check.
  return it == t.end() ? kEmpty : it->second;
}

// Convenience form that uses the process-wide language chosen by Language.
const std::string& T(std::string_view key) { return TIn(Language(), key); }

}  // namespace pkg::i18n
