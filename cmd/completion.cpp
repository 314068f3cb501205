/*
 * Builds a shell completion script for bash, zsh or fish that offers the subcommand names at the
 * first word and, after a subcommand, the flags that subcommand takes. The three scripts share one
 * list of subcommand names, while each shell's flag lists are written out in its own branch. Any
 * other shell name yields an empty string.
 */
#include "cmd/cmd.h"

namespace cmd {

namespace {
// Space-separated so it can be spliced into each shell's word list as is; a new subcommand also
// needs its flags added to each script's cases below.
constexpr const char* kCommands = "install uninstall join list version help completion";
}

std::string CompletionScript(const std::string& shell) {
  if (shell == "bash") {
    // bash: the second word selects the flags; at the first word the subcommands are offered
    // unless it starts with -, and completion's argument offers the three shell names.
    return std::string(
               "# bash completion for vadarediz\n"
               "_vadarediz() {\n"
               "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmd=\"${COMP_WORDS[1]}\"\n"
               "  local flags=\"--config -c --help -h\"\n"
               "  case \"$cmd\" in\n"
               "    join) flags=\"$flags --network-id --token --port --host\" ;;\n"
               "    list) flags=\"$flags --port --host\" ;;\n"
               "    completion) COMPREPLY=($(compgen -W \"bash zsh fish\" -- \"$cur\")); return "
               ";;\n"
               "  esac\n"
               "  if [[ $COMP_CWORD -eq 1 && \"$cur\" != -* ]]; then\n"
               "    COMPREPLY=($(compgen -W \"") +
           kCommands +
           "\" -- \"$cur\"))\n"
           "  else\n"
           "    COMPREPLY=($(compgen -W \"$flags --version -v\" -- \"$cur\"))\n"
           "  fi\n"
           "}\n"
           "complete -F _vadarediz vadarediz\n";
  }
  if (shell == "zsh") {
    // zsh: words[2] is the subcommand, so CURRENT == 2 is the first argument, where subcommands
    // and global flags are offered together.
    return std::string(
               "#compdef vadarediz\n"
               "_vadarediz() {\n"
               "  if (( CURRENT == 2 )); then\n"
               "    compadd -- ") +
           kCommands +
           " --config -c --help -h --version -v\n"
           "  else\n"
           "    case $words[2] in\n"
           "      join) compadd -- --network-id --token --port --host --config -c --help -h ;;\n"
           "      list) compadd -- --port --host --config -c --help -h ;;\n"
           "      completion) compadd -- bash zsh fish ;;\n"
           "      *) compadd -- --config -c --help -h ;;\n"
           "    esac\n"
           "  fi\n"
           "}\n"
           "compdef _vadarediz vadarediz\n";
  }
  if (shell == "fish") {
    // fish: subcommands are offered only while none has been typed; -r marks flags that take a
    // value, and --config is offered after any word.
    return std::string(
               "# fish completion for vadarediz\n"
               "complete -c vadarediz -f -n __fish_use_subcommand -a '") +
           kCommands +
           "'\n"
           "complete -c vadarediz -s c -l config -r\n"
           "complete -c vadarediz -n '__fish_seen_subcommand_from join' -l network-id -r\n"
           "complete -c vadarediz -n '__fish_seen_subcommand_from join' -l token -r\n"
           "complete -c vadarediz -n '__fish_seen_subcommand_from join list' -l port -r\n"
           "complete -c vadarediz -n '__fish_seen_subcommand_from join list' -l host -r\n"
           "complete -c vadarediz -n '__fish_seen_subcommand_from completion' -a 'bash zsh fish'\n";
  }
  // An empty script stands for an unsupported shell; the tests expect completion tcsh to exit with
  // 1.
  return "";
}

}  // namespace cmd
