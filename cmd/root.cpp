#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <iostream>

#include "cmd/cmd.h"
#include "config/config.h"
#include "internal/app/app.h"
#include "internal/global/global.h"
#include "pkg/i18n/i18n.h"
#include "pkg/systemd/systemd.h"
#include "pkg/utils/stdlog.h"

namespace cmd {

using pkg::i18n::T;

namespace {

// The node itself: the agent runs until a signal or a listener failure.
int RunNode(const std::string& configDir) {
  auto cfg = config::NewConfig(configDir);
  if (!cfg.ok()) {
    pkg::utils::StdError("配置文件错误", {{"err", cfg.error().Message()}});
    return 1;
  }
  cfg->SaasURL = internal::global::SaasUrl();
  cfg->Version = std::string(internal::global::Version);
  internal::app::Options opts;
  opts.exitWithHandlersRunning = true;
  return internal::app::Run(*cfg, std::move(opts));
}

}  // namespace

// A failure says why on standard error, on a line of its own, and ends
// with status 1: a script or a service installer must not take it for
// success.
int Install(const std::string& unitDir) {
  if (::geteuid() != 0) {
    std::cout << T("please_use_root") << "\n";
    return 1;
  }
  if (auto err = pkg::systemd::CreateSystemdServiceIn(unitDir)) {
    std::cerr << T("service_install_failed") << ": " << err.Message() << "\n" << std::flush;
    return 1;
  }
  std::cout << T("service_installed") << "\n";
  return 0;
}

int Uninstall(const std::string& unitDir) {
  if (auto err = pkg::systemd::UninstallSystemdServiceIn(unitDir)) {
    pkg::utils::StdError(T("service_uninstall_failed") + ": " + err.Message());
    return 1;
  }
  std::cout << T("service_uninstalled") << "\n";
  return 0;
}

std::string InOrder(const std::string& message, const std::vector<std::string>& args) {
  static constexpr std::string_view kLead[] = {"The following arguments were not expected: ",
                                               "The following argument was not expected: "};
  for (std::string_view lead : kLead) {
    const size_t at = message.find(lead);
    if (at == std::string::npos) continue;
    // The parser joins the arguments with blanks; each is matched to its
    // first unused place among args, and they are listed in that order.
    std::vector<std::string> pieces;
    for (std::string_view r = std::string_view(message).substr(at + lead.size()); !r.empty();) {
      const size_t sp = r.find(' ');
      pieces.emplace_back(r.substr(0, sp));
      r = sp == std::string_view::npos ? std::string_view() : r.substr(sp + 1);
    }
    std::vector<bool> used(args.size(), false);
    std::vector<std::pair<size_t, std::string>> placed;
    for (const auto& p : pieces) {
      for (size_t i = 1; i < args.size(); ++i) {
        if (!used[i] && args[i] == p) {
          used[i] = true;
          placed.emplace_back(i, p);
          break;
        }
      }
    }
    if (placed.size() != pieces.size()) return message;  // not plain arguments: as it is
    std::sort(placed.begin(), placed.end());
    std::string out = message.substr(0, at + lead.size());
    for (size_t i = 0; i < placed.size(); ++i) {
      if (i > 0) out += ' ';
      out += placed[i].second;
    }
    return out;
  }
  return message;
}

int Execute(const std::vector<std::string>& args) {
  const std::string version(internal::global::Version);
  CLI::App app(T("help_long"), "vadarediz");
  app.set_version_flag("-v,--version", "vadarediz version " + version, "version for vadarediz");
  app.set_help_flag("-h,--help", "help for vadarediz");
  app.require_subcommand(0, 1);
  app.fallthrough();

  JoinOptions o;
  app.add_option("-c,--config", o.configDir, T("config_file_path"))->capture_default_str();

  auto* install = app.add_subcommand("install", T("install"));
  auto* uninstall = app.add_subcommand("uninstall", T("uninstall"));
  auto* join = app.add_subcommand("join", T("join"));
  join->footer(T("join_long") + "\n");
  join->add_option("--network-id", o.networkID, T("network_id_help"));
  join->add_option("--token", o.token, T("token_help"));
  join->add_option("--port", o.port, T("port_help"));
  join->add_option("--host", o.host, T("host_help"))->capture_default_str();
  auto* list = app.add_subcommand("list", T("list"));
  list->footer(T("list_long") + "\n");
  list->add_option("--port", o.port, T("port_help"));
  list->add_option("--host", o.host, T("host_help"))->capture_default_str();
  auto* versionCmd = app.add_subcommand("version", T("version"));

  auto* help = app.add_subcommand("help", "Help about any command");
  std::string helpTopic;
  help->add_option("command", helpTopic, "command to describe");
  auto* completion = app.add_subcommand(
      "completion", "Generate the autocompletion script for the specified shell");
  std::string shell;
  completion->add_option("shell", shell, "bash, zsh or fish")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish"}));
  app.footer("\nExamples:\n" + T("help_example") + "\n");

  // The parser takes the arguments last first; it then reports unexpected
  // ones in that order too, so they are put back in the user's order.
  std::vector<std::string> rev(args.rbegin(), args.rend() - 1);
  try {
    app.parse(rev);
  } catch (const CLI::ExtrasError& e) {
    std::cerr << "Error: " << InOrder(e.what(), args) << "\n" << app.help();
    return 1;
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << app.help();
    return 1;
  }

  if (install->parsed()) return Install(std::string(pkg::systemd::kUnitDir));
  if (uninstall->parsed()) return Uninstall(std::string(pkg::systemd::kUnitDir));
  if (join->parsed()) return RunJoin(o, std::cout, std::cerr) ? 0 : 1;
  if (list->parsed()) return RunList(o, std::cout, std::cerr) ? 0 : 1;
  if (versionCmd->parsed()) {
    pkg::utils::StdInfo(T("version") + ": " + version + " ");
    return 0;
  }
  if (help->parsed()) {
    CLI::App* topic = helpTopic.empty() ? &app : nullptr;
    if (topic == nullptr) {
      try {
        topic = app.get_subcommand(helpTopic);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "Unknown help topic \"" << helpTopic << "\"\n";
        topic = &app;
      }
    }
    // App::help hands over to the parsed subcommand, which here is help
    // itself; the formatter describes exactly the command it is given.
    std::cout << topic->get_formatter()->make_help(
        topic, topic == &app ? app.get_name() : app.get_name() + " " + topic->get_name(),
        CLI::AppFormatMode::Normal);
    return 0;
  }
  if (completion->parsed()) {
    std::cout << CompletionScript(shell);
    return 0;
  }
  return RunNode(o.configDir);
}

}  // namespace cmd
