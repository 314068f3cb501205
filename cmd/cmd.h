// The command line: the root command runs the node; the subcommands install
// or remove the service unit and ask a running instance, through its local
// API, to join a network or to list the members.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace cmd {

// Parses args (args[0] is the program name) and runs the chosen command.
// Returns the process exit status: 1 for a command-line error, a
// configuration that cannot be loaded, a node that cannot start, install
// without root, and an install, uninstall, join or list that failed.
int Execute(const std::vector<std::string>& args);

// install and uninstall with the unit file in unitDir: the exit status; a
// failure's reason goes to standard error on a line of its own.
int Install(const std::string& unitDir);
int Uninstall(const std::string& unitDir);

// The parser's message about unexpected arguments with them in the order
// they stand in args (the parser lists them last first); other messages as
// they are.
std::string InOrder(const std::string& message, const std::vector<std::string>& args);

// ---- the pieces behind join and list, printing to out ----------------------

struct JoinOptions {
  std::string configDir = "./data/conf";
  std::string networkID;
  std::string token;
  std::string port;
  std::string host = "http://localhost";  // not used by join
};

// The API port of the running instance: --port, else the configuration's
// port, else "9091".
std::string InstancePort(const JoinOptions& o);

// Each prints its outcome on out, or its failure on err, and tells whether
// it succeeded (the process then ends with 0, else 1).
bool RunJoin(const JoinOptions& o, std::ostream& out, std::ostream& err);
bool RunList(const JoinOptions& o, std::ostream& out, std::ostream& err);

// One member row as the list command reads it.
struct MemberRow {
  std::string OsName, ip, mode, name;
  int64_t rtt = 0;
  std::string status;
};

// Display helpers over terminal cells (a wide character counts 2).
int StringWidth(const std::string& s);
// s when it fits in w cells, else its longest prefix that fits in
// w - width(tail) cells followed by tail.
std::string Truncate(const std::string& s, int w, const std::string& tail);
// s padded with blanks on the right to w cells.
std::string FillRight(const std::string& s, int w);

// The table the list command prints for rows (header, rule, rows).
std::string FormatMemberTable(const std::vector<MemberRow>& rows, const std::string& language);

// A shell completion script for shell ("bash", "zsh" or "fish").
std::string CompletionScript(const std::string& shell);

}  // namespace cmd
