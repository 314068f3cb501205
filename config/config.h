// The agent's configuration file, config.yaml in the configuration directory.
//
// One process-wide store backs it. Lookup order for a key: a value set during
// this run, then a non-empty environment variable named as the key in upper
// case (PORT, LOG_ENABLE, ...), then the file, then the built-in default.
// The keys without a default (password, password_epoch, pid, pprof,
// networks) take an environment value only when they stand in the file or
// were set during this run; PwdExist/GetPwd read PASSWORD in any case. Keys match without regard
// to letter case; decoding converts loosely (a number where text is expected
// becomes its decimal text, "true"/"false" become flags).
//
// Every writer writes the whole file (mode 0600) from the store: the
// effective value of every key that has a default, stands in the file or was
// set during this run. One lock serialises every store access and file
// write. Nothing else in the program writes the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace config {

// One saved network.
struct Network {
  std::string NetworkID;   // network_id
  std::string ClientName;  // client_name
  std::string AreaName;    // area_name
  int64_t LastTime = 0;    // last_time, Unix seconds of the last successful join

  friend bool operator==(const Network&, const Network&) = default;
};

struct Config {
  std::string SaasURL;  // control-plane address; never from the file
  bool LogEnable = false;
  std::string NodeID;
  std::string ClientName;
  std::string PrivateKey;
  std::string Version;  // never from the file
  std::string LogPath;
  std::string Port;
  std::vector<Network> Networks;
  std::string PProf;
  uint32_t Metric = 0;
  std::string Password;
  std::string IPCSocketPath;
  int64_t Pid = 0;

  // Chooses the API port: Port (empty or "auto" meaning 9091) when free;
  // when it is busy and Pid names another running instance of this program,
  // that instance is ended first; otherwise the first free port above it, up
  // to 65535. Sets Pid to the own process id and Port to the chosen port.
  base::Result<std::string> GetAvailablePort();
  // When Pid is not 0: stores it under pid and writes the file.
  void WritePid();
};

// Creates the directory and an empty config.yaml when missing, makes the file
// mode 0600, registers the defaults, reads the file and decodes it.
base::Result<Config> NewConfig(const std::string& dir);

bool PwdExist();
std::string GetPwd();
// Stores the password hash (empty clears it) and writes the file. Each call
// also stores a new random password_epoch beside it.
void SetPwd(const std::string& hash);
// The stored password hash and its epoch, read together. The epoch changes
// with every SetPwd, also to a password used before, so what is derived from
// the pair (the login token key) never comes back; it is empty in a file
// written before it existed, until the next SetPwd.
struct PwdRecord {
  std::string hash;
  std::string epoch;
};
PwdRecord GetPwdRecord();
// Sorts networks newest first (in place), stores and writes them.
void SetNetworks(std::vector<Network>& networks);
std::vector<Network> GetNetworks();
// Removes the saved entries for uuid; writes only when one was removed.
void DelNetwork(const std::string& uuid);
// Sets client_name; when a network is saved, also renames the newest one and
// writes the file (returning the write's error). Without saved networks the
// name reaches the file with the next write.
base::Error SetClientName(const std::string& name);

// Ends the agent instance with process id pid: only when that process is
// another running instance of this program (checked by its process name, as
// the executable file may have been replaced since); waits until it is gone.
base::Error killProcessByPID(int64_t pid);

// For tests: forgets every value of the store (as at process start).
void ResetStoreForTest();

}  // namespace config
