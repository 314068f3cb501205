/*
 * Builds the node's configuration from three layers kept in one process-wide store: defaults
 * computed at each load, the top-level keys of config.yaml, and values set at runtime by the
 * setters below. A lookup takes a runtime value first, then a non-empty environment variable named
 * by the key in upper case, then the file, then the default. NewConfig loads the file within size,
 * depth and alias-expansion bounds and decodes the layers into a Config. Every setter replaces the
 * whole file through a temporary file and a rename, writing each key's effective value, all under
 * the store's one mutex. GetAvailablePort and killProcessByPID use the saved pid to end an earlier
 * instance of the same program that still holds the port.
 */
#include "config/config.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "nexmesh2/config/config.h"
#include "pkg/utils/stdlog.h"
#include "pkg/utils/utils.h"

namespace config {

namespace {

namespace fs = std::filesystem;

constexpr const char* kFileName = "config.yaml";

// ASCII only; Upper forms the environment name of a key, so "log_path" is looked up as LOG_PATH.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A deep copy with every mapping key in lower case.
YAML::Node Lowercased(const YAML::Node& n) {
  // Recurses into nested maps and sequences; two keys that differ only in case collapse into one,
  // the later in the file winning.
  if (n.IsMap()) {
    YAML::Node out(YAML::NodeType::Map);
    for (const auto& kv : n) out[Lower(kv.first.as<std::string>())] = Lowercased(kv.second);
    return out;
  }
  if (n.IsSequence()) {
    YAML::Node out(YAML::NodeType::Sequence);
    for (const auto& v : n) out.push_back(Lowercased(v));
    return out;
  }
  // A clone, so the result shares no nodes with the parsed document.
  return YAML::Clone(n);
}

// What a configuration file may cost before it is decoded. A real one is a
// few kilobytes; the bounds stop a file that is huge, nested deep enough to
// exhaust the parser's stack, or built of aliases that expand exponentially
// when the document is copied.
constexpr off_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxDepth = 64;
constexpr uint64_t kMaxNodes = 100000;

// Walks the first document's events (as YAML::Load reads it) and throws when
// it nests deeper than kMaxDepth or has more than kMaxNodes nodes with every
// alias counted as the nodes it stands for. An alias inside its own anchor
// would make the document endless and is refused too.
class DocumentBounds : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                const std::string&) override {
    Leaf(anchor);
  }
  // An alias to an anchor whose collection is still open would include itself. Otherwise it adds
  // the recorded size of the anchored node, or 1 when the anchor is unknown.
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    for (const auto& o : open_) {
      if (o.anchor == anchor && anchor != YAML::NullAnchor)
        throw std::runtime_error("yaml: an alias refers to its own anchor");
    }
    auto it = sizes_.find(anchor);
    Add(it == sizes_.end() ? 1 : it->second);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(anchor);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Level {
    YAML::anchor_t anchor;
    uint64_t size;
  };
  // Counts into the innermost open collection, or the document total at top level. A closed
  // child's size is added to its parent, so an outer count is never below an inner one.
  void Add(uint64_t n) {
    uint64_t& into = open_.empty() ? total_ : open_.back().size;
    into += n;
    if (into > kMaxNodes) {
      throw std::runtime_error(
          fmt::format("yaml: document expands to more than {} nodes", kMaxNodes));
    }
  }
  // A scalar or null counts as one node and, when anchored, records that size for later aliases.
  void Leaf(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) sizes_[anchor] = 1;
    Add(1);
  }
  // Up to kMaxDepth collections may be open at once; opening one more throws. Each collection
  // starts at 1 for itself.
  void Open(YAML::anchor_t anchor) {
    if (open_.size() >= kMaxDepth)
      throw std::runtime_error(fmt::format("yaml: nested deeper than {} levels", kMaxDepth));
    open_.push_back({anchor, 1});
  }
  // Example: &a over a map of three scalars closes with size 1+3=4, so each later *a adds 4; a map
  // holding ten *a then counts 1+40=41, and sizes compound until kMaxNodes throws.
  void Close() {
    const Level n = open_.back();
    open_.pop_back();
    if (n.anchor != YAML::NullAnchor) sizes_[n.anchor] = n.size;
    Add(n.size);
  }

  // Collections still open, innermost last, with the anchor each was opened under.
  std::vector<Level> open_;
  std::map<YAML::anchor_t, uint64_t> sizes_;
  uint64_t total_ = 0;
};

// Reads path within the bounds above and parses it; every failure, whatever
// the parser or the system throws, is an error.
base::Result<YAML::Node> ReadDocument(const std::string& path) {
  // The size check and the reads use this one descriptor, so both see the same file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::string text;
  base::Error err;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = base::Errorf("stat {}: {}", path, std::strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    err = base::Errorf("read {}: is a directory", path);
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Errorf("read {}: not a regular file", path);
  } else if (st.st_size > kMaxFileBytes) {
    err = base::Errorf("read {}: larger than {} bytes", path, kMaxFileBytes);
  } else {
    // The file may grow meanwhile: read one byte past the bound to see it.
    char buf[16 << 10];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried rather than reported.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::Errorf("read {}: {}", path, std::strerror(errno));
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Passing the bound here means the file grew after fstat.
      if (text.size() > static_cast<size_t>(kMaxFileBytes)) {
        err = base::Errorf("read {}: larger than {} bytes", path, kMaxFileBytes);
        break;
      }
    }
  }
  ::close(fd);
  if (err) return err;
  try {
    {
      std::istringstream in(text);
      // A first pass only walks events through DocumentBounds, so an oversized or self-referring
      // document throws before any node tree is built; YAML::Load then parses the same text again.
      YAML::Parser parser(in);
      DocumentBounds bounds;
      parser.HandleNextDocument(bounds);
    }
    return YAML::Load(text);
  } catch (const std::bad_alloc&) {
    return base::New("yaml: out of memory");
  } catch (const std::exception& e) {
    return base::New(e.what());
  }
}

// The process-wide configuration store.
struct Store {
  std::mutex mu;  // guards everything below and every write of the file
  std::string path;
  // Rebuilt by setDefaults on every NewConfig.
  std::map<std::string, YAML::Node> defaults;
  // Top-level file keys, lowercased; cleared and refilled on every NewConfig.
  std::map<std::string, YAML::Node> file;
  // Values set at runtime; NewConfig keeps them, only ResetStoreForTest clears them.
  std::map<std::string, YAML::Node> set;

  // The effective value of key. Keys without a default take the environment
  // only when they stand in the file, unless envAlways.
  std::optional<YAML::Node> Lookup(const std::string& key, bool envAlways = false) const {
    // Example: with PORT=9100 in the environment and port: 9091 in the file, "port" yields "9100",
    // since it has a default. A key like "password_epoch", with neither default nor file entry,
    // ignores the environment unless envAlways.
    if (auto it = set.find(key); it != set.end()) return it->second;
    const bool inFile = file.count(key) != 0;
    if (envAlways || inFile || defaults.count(key) != 0) {
      const char* env = std::getenv(Upper(key).c_str());
      // An empty variable is treated as unset.
      if (env != nullptr && *env != '\0') return YAML::Node(std::string(env));
    }
    if (inFile) return file.at(key);
    if (auto it = defaults.find(key); it != defaults.end()) return it->second;
    return std::nullopt;
  }

  // The union of the three layers, sorted and without duplicates, so the written file lists its
  // keys alphabetically.
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto* m : {&defaults, &file, &set}) {
      for (const auto& [k, v] : *m) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }
};

// A function-local static, built once on first use.
Store& TheStore() {
  static Store s;
  return s;
}

// ---- loose decoding ---------------------------------------------------------

base::Error DecodeText(const std::string& key, const YAML::Node& n, std::string& out) {
  // A missing or null node decodes as an empty string, so an absent key is never an error.
  if (!n || n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsScalar())
    return base::Errorf("'{}' expected type 'string', got unconvertible type", key);
  out = n.Scalar();
  return {};
}

base::Error DecodeBool(const std::string& key, const YAML::Node& n, bool& out) {
  std::string s;
  if (auto err = DecodeText(key, n, s)) return err;
  // An empty string falls under false, so a missing key decodes as false.
  static const std::vector<std::string> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string> kFalse = {"0", "f", "F", "FALSE", "false", "False", ""};
  if (std::find(kTrue.begin(), kTrue.end(), s) != kTrue.end()) {
    out = true;
  } else if (std::find(kFalse.begin(), kFalse.end(), s) != kFalse.end()) {
    out = false;
  } else {
    return base::Errorf(
        "cannot parse '{}' as bool: strconv.ParseBool: parsing \"{}\": invalid syntax", key, s);
  }
  return {};
}

template <class Int>
base::Error DecodeInt(const std::string& key, const YAML::Node& n, Int& out) {
  std::string s;
  if (auto err = DecodeText(key, n, s)) return err;
  // Missing or empty decodes as zero.
  if (s.empty()) {
    out = 0;
    return {};
  }
  const char* b = s.data();
  // std::from_chars takes no leading '+', so it is skipped: "+500" gives 500.
  if (*b == '+') ++b;
  auto [end, ec] = std::from_chars(b, s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range)
    return base::Errorf("cannot parse '{}', {} overflows", key, s);
  // Trailing characters are refused: "12abc" fails instead of giving 12.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return base::Errorf(
        "cannot parse '{}' as int: strconv.ParseInt: parsing \"{}\": invalid syntax", key, s);
  }
  return {};
}

// On error, out keeps the entries decoded before the failing one.
base::Error DecodeNetworks(const YAML::Node& n, std::vector<Network>& out) {
  out.clear();
  if (!n || n.IsNull()) return {};
  if (!n.IsSequence()) return base::New("'networks': source data must be an array or slice");
  for (size_t i = 0; i < n.size(); ++i) {
    const YAML::Node e = n[i];
    const std::string at = "networks[" + std::to_string(i) + "]";
    // A null entry becomes a Network with every field empty or zero.
    if (e.IsNull()) {
      out.emplace_back();
      continue;
    }
    if (!e.IsMap())
      return base::Errorf("'{}' expected a map, got '{}'", at, e.IsScalar() ? "string" : "slice");
    Network net;
    for (const auto& kv : e) {
      // Keys match case-insensitively; unknown keys are ignored, and a repeated key overwrites the
      // earlier one.
      const std::string k = Lower(kv.first.as<std::string>());
      base::Error err;
      if (k == "network_id") err = DecodeText(at + ".network_id", kv.second, net.NetworkID);
      if (k == "client_name") err = DecodeText(at + ".client_name", kv.second, net.ClientName);
      if (k == "area_name") err = DecodeText(at + ".area_name", kv.second, net.AreaName);
      if (k == "last_time") err = DecodeInt(at + ".last_time", kv.second, net.LastTime);
      if (err) return err;
    }
    out.push_back(std::move(net));
  }
  return {};
}

// Decodes the store into a Config; on error, what decoded so far is kept.
base::Error DecodeLocked(const Store& s, Config& c) {
  // Every field is decoded even after a failure, and the errors are joined so all are reported at
  // once.
  std::vector<base::Error> errs;
  // An absent key yields an empty node, which the decoders read as empty, zero or false.
  auto get = [&](const char* key) { return s.Lookup(key).value_or(YAML::Node()); };
  errs.push_back(DecodeBool("log_enable", get("log_enable"), c.LogEnable));
  errs.push_back(DecodeText("node_id", get("node_id"), c.NodeID));
  errs.push_back(DecodeText("client_name", get("client_name"), c.ClientName));
  errs.push_back(DecodeText("private_key", get("private_key"), c.PrivateKey));
  errs.push_back(DecodeText("log_path", get("log_path"), c.LogPath));
  errs.push_back(DecodeText("port", get("port"), c.Port));
  errs.push_back(DecodeNetworks(get("networks"), c.Networks));
  errs.push_back(DecodeText("pprof", get("pprof"), c.PProf));
  errs.push_back(DecodeInt("metric", get("metric"), c.Metric));
  errs.push_back(DecodeText("password", get("password"), c.Password));
  errs.push_back(DecodeText("ipc_socket_path", get("ipc_socket_path"), c.IPCSocketPath));
  errs.push_back(DecodeInt("pid", get("pid"), c.Pid));
  return base::Join(errs);
}

// Emits the same lowercase keys DecodeNetworks reads.
YAML::Node NetworksNode(const std::vector<Network>& nets) {
  YAML::Node seq(YAML::NodeType::Sequence);
  for (const auto& n : nets) {
    YAML::Node m(YAML::NodeType::Map);
    m["network_id"] = n.NetworkID;
    m["client_name"] = n.ClientName;
    m["area_name"] = n.AreaName;
    m["last_time"] = n.LastTime;
    seq.push_back(m);
  }
  return seq;
}

// Writes the whole store to the file: a temporary file in the same
// directory, then a rename, so a crash never leaves a half-written file.
base::Error WriteLocked(const Store& s) {
  // Empty until NewConfig runs, and again after ResetStoreForTest.
  if (s.path.empty()) return base::New("config file not loaded");
  YAML::Emitter out;
  out << YAML::BeginMap;
  // The effective value of each key is written, so defaults and environment overrides become file
  // contents: the first write of a fresh start stores the generated node_id and private_key.
  for (const auto& key : s.Keys()) {
    auto v = s.Lookup(key);
    if (!v) continue;
    out << YAML::Key << key << YAML::Value << *v;
  }
  out << YAML::EndMap;
  if (!out.good()) return base::Errorf("yaml: {}", out.GetLastError());
  std::string text = out.c_str();
  text += '\n';

  // In the same directory, so the rename stays on one filesystem and replaces the file in one
  // step.
  const std::string tmp = s.path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", tmp, std::strerror(errno));
  ::fchmod(fd, 0600);
  size_t done = 0;
  // Loops over short writes and retries EINTR.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Errorf("write {}: {}", tmp, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename makes it the configuration.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("write {}: {}", tmp, std::strerror(e));
  }
  if (::rename(tmp.c_str(), s.path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename {}: {}", s.path, std::strerror(e));
  }
  return {};
}

// For setters that cannot return an error: the failure is only logged.
void WriteLoggedLocked(const Store& s) {
  if (auto err = WriteLocked(s))
    pkg::utils::StdError("写入配置文件失败:", {{"err", err.Message()}});
}

// nullopt when the file cannot be opened; an empty string when it holds only whitespace.
std::optional<std::string> ReadTrimmed(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// An HMAC-SHA256 keyed with the machine id over the program name, so the id is stable for a
// machine across restarts. Without a machine id, a random UUID is drawn, different on every start
// until it is written to the file.
std::string NodeIDDefault() {
  auto id = ReadTrimmed("/var/lib/dbus/machine-id");
  if (!id) id = ReadTrimmed("/etc/machine-id");
  if (!id) {
    pkg::utils::StdError("获取node_id失败",
                         {{"err", "open /etc/machine-id: no such file or directory"}});
    uuid_t u;
    uuid_generate_random(u);
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
  }
  static constexpr std::string_view kApp = "vadarediz";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), id->data(), static_cast<int>(id->size()),
       reinterpret_cast<const unsigned char*>(kApp.data()), kApp.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two lowercase hex digits per byte: 32 bytes of SHA-256 give 64 characters.
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

// Runs on every load and draws a fresh private key each time; a key already in the file wins in
// Lookup.
void setDefaults(Store& s) {
  s.defaults.clear();
  s.defaults["port"] = YAML::Node("9091");
  s.defaults["log_enable"] = YAML::Node(false);
  char host[256] = {};
  // The buffer is zeroed and one byte is held back, so the name always ends in a NUL.
  if (::gethostname(host, sizeof host - 1) != 0) {
    pkg::utils::StdError("获取hostname失败", {{"err", std::strerror(errno)}});
    host[0] = '\0';
  }
  s.defaults["client_name"] = YAML::Node(std::string(host));
  s.defaults["log_path"] = YAML::Node("./data/logs");
  s.defaults["node_id"] = YAML::Node(NodeIDDefault());
  s.defaults["metric"] = YAML::Node(500);
  s.defaults["ipc_socket_path"] = YAML::Node("/tmp/zarvex_p2p_cli.sock");
  auto key = nexmesh2::config::NewPrivateKey();
  if (!key.ok()) {
    // Without an identity the node cannot run at all.
    pkg::utils::StdError(base::Wrap(key.error(), "生成私钥失败").Message());
    std::exit(1);
  }
  s.defaults["private_key"] = YAML::Node((*key)->MarshalText());
}

// pid 0 reads the calling process's own name through /proc/self.
std::string ProcessName(int64_t pid) {
  auto name = ReadTrimmed(
      ("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/comm").c_str());
  return name.value_or("");
}

// Gone, or a zombie with no thread left: either way its sockets are closed.
// The main thread of a multi-threaded program turns zombie first, while the
// other threads still hold the shared file table (and the listener).
bool ProcessGone(int64_t pid) {
  // Any kill failure, EPERM included, counts as gone.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name in parentheses may itself hold ')' or blanks, so the last ')' is used; the state is
  // two characters later: in "1234 (vz) Z" the ')' is at 8 and 'Z' at 10.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z')
    return false;
  // Any task other than the main thread means the process still lives; an unreadable task
  // directory counts as gone.
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(proc + "/task", ec))
    if (t.path().filename() != std::to_string(pid)) return false;
  return true;
}

// Creates dir and its missing parents with mode (existing ones are left as
// they are).
base::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir {}: not a directory", dir);
  }
  const fs::path parent = fs::path(dir).parent_path();
  // Stops at the root, whose parent is itself.
  if (!parent.empty() && parent != fs::path(dir)) {
    if (auto err = MkdirAll(parent.string(), mode)) return err;
  }
  // EEXIST is tolerated when another process made the directory in between.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return base::Errorf("mkdir {}: {}", dir, std::strerror(errno));
  }
  return {};
}

}  // namespace

// ---- public -----------------------------------------------------------------

base::Result<Config> NewConfig(const std::string& dir) {
  if (auto err = MkdirAll(dir, 0755)) return err;
  const std::string path = (fs::path(dir) / kFileName).string();

  struct stat st {};
  bool fresh = false;
  if (::stat(path.c_str(), &st) != 0) {
    // A new installation: that the file can be made is checked now, but it
    // is made by the first write, so a start that fails before it leaves no
    // empty file behind.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
    fresh = true;
  } else if ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
    return base::Errorf("chmod {}: {}", path, std::strerror(errno));
  }

  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  s.path = path;
  setDefaults(s);

  s.file.clear();
  // A fresh installation contributes no file keys; an empty existing file parses as null and is
  // accepted too.
  auto root = fresh ? base::Result<YAML::Node>(YAML::Node()) : ReadDocument(path);
  if (!root.ok()) return base::Wrap(root.error(), "读取配置文件失败");
  try {
    if (root->IsMap()) {
      for (const auto& kv : *root)
        s.file[Lower(kv.first.as<std::string>())] = Lowercased(kv.second);
    } else if (!root->IsNull()) {
      return base::Wrap(base::New("While parsing config: top level is not a mapping"),
                        "读取配置文件失败");
    }
  } catch (const std::exception& e) {
    s.file.clear();
    return base::Wrap(base::New(e.what()), "读取配置文件失败");
  }

  Config c;
  if (auto err = DecodeLocked(s, c)) return base::Wrap(err, "解析配置失败");
  return c;
}

base::Result<std::string> Config::GetAvailablePort() {
  // Empty or "auto" means the default 9091.
  if (Port.empty() || Port == "auto") Port = "9091";
  int port = 0;
  auto [end, ec] = std::from_chars(Port.data(), Port.data() + Port.size(), port);
  if (ec != std::errc() || end != Port.data() + Port.size()) {
    return base::Errorf(
        "strconv.Atoi: parsing \"{}\": {}", Port,
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  if (port < 1 || port > 65535) return base::Errorf("端口 {} 超出范围 1-65535", port);

  // A busy port with a saved pid ends that process if it is this same program; the wait then lasts
  // until it is gone.
  if (!pkg::utils::PortCheck(port) && Pid != 0) {
    if (auto err = killProcessByPID(Pid))
      pkg::utils::StdError("终止进程失败", {{"err", err.Message()}});
  }
  // Records this process only in the Config; WritePid stores it.
  Pid = ::getpid();
  // Scans upward from the requested port: if 9091 is still taken and 9092 is free, Port becomes
  // "9092".
  for (int p = port; p <= 65535; ++p) {
    if (pkg::utils::PortCheck(p)) {
      Port = std::to_string(p);
      return Port;
    }
  }
  return base::Errorf("端口 {} 到 65535 之间没有可用端口", port);
}

void Config::WritePid() {
  if (Pid == 0) return;
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  // In the runtime layer, so it outlives a later NewConfig in this process.
  s.set["pid"] = YAML::Node(Pid);
  WriteLoggedLocked(s);
}

bool PwdExist() { return !GetPwd().empty(); }

namespace {
std::string ScalarLocked(const Store& s, const std::string& key, bool envAlways) {
  auto v = s.Lookup(key, envAlways);
  // A missing or non-scalar value reads as empty.
  if (!v || !v->IsScalar()) return "";
  return v->Scalar();
}

// 128 random bits; should the random source fail, a value that still
// differs from every earlier one of this machine.
std::string NewEpoch() {
  std::string e = pkg::utils::GenerateRandomString(22);
  if (!e.empty()) return e;
  // Time, pid and a per-process counter keep fallback values distinct within and across processes.
  static std::atomic<uint64_t> seq{0};
  return std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(seq.fetch_add(1));
}
}  // namespace

std::string GetPwd() {
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  // envAlways, so a PASSWORD variable counts even with no file entry or default.
  return ScalarLocked(s, "password", /*envAlways=*/true);
}

PwdRecord GetPwdRecord() {
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  return {ScalarLocked(s, "password", /*envAlways=*/true),
          ScalarLocked(s, "password_epoch", /*envAlways=*/false)};
}

void SetPwd(const std::string& hash) {
  // A new epoch on every call, even for the same hash, so two records show whether the password
  // was set in between.
  const std::string epoch = NewEpoch();
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  s.set["password"] = YAML::Node(hash);
  s.set["password_epoch"] = YAML::Node(epoch);
  WriteLoggedLocked(s);
}

namespace {
// Newest LastTime first; stable, so equal times keep their order.
void SortNewestFirst(std::vector<Network>& nets) {
  std::stable_sort(nets.begin(), nets.end(),
                   [](const Network& a, const Network& b) { return a.LastTime > b.LastTime; });
}

std::vector<Network> GetNetworksLocked(const Store& s) {
  Config c;
  std::vector<Network> nets;
  // A decode error is logged and the networks decoded before it are returned.
  if (auto err = DecodeNetworks(s.Lookup("networks").value_or(YAML::Node()), nets)) {
    pkg::utils::StdError("解析配置文件失败:", {{"err", err.Message()}});
  }
  return nets;
}
}  // namespace

void SetNetworks(std::vector<Network>& networks) {
  // Sorts the caller's vector in place.
  SortNewestFirst(networks);
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  s.set["networks"] = NetworksNode(networks);
  WriteLoggedLocked(s);
}

std::vector<Network> GetNetworks() {
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  return GetNetworksLocked(s);
}

void DelNetwork(const std::string& uuid) {
  std::vector<Network> nets = GetNetworks();
  if (nets.empty()) return;
  const size_t before = nets.size();
  std::erase_if(nets, [&](const Network& n) { return n.NetworkID == uuid; });
  // Every entry with that id is removed; the file is rewritten only when one was.
  if (nets.size() != before) SetNetworks(nets);
}

base::Error SetClientName(const std::string& name) {
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  // Also renames the newest network's client. With no networks it returns before writing, so the
  // name reaches the file only with a later write.
  s.set["client_name"] = YAML::Node(name);
  std::vector<Network> nets = GetNetworksLocked(s);
  if (nets.empty()) return {};
  SortNewestFirst(nets);
  nets.front().ClientName = name;
  s.set["networks"] = NetworksNode(nets);
  return WriteLocked(s);
}

base::Error killProcessByPID(int64_t pid) {
  // Nothing to do for no pid or for this process itself.
  if (pid <= 0 || pid == ::getpid()) return {};
  const std::string name = ProcessName(pid);
  // Not running, or a different program that has since taken the pid.
  if (name.empty() || name != ProcessName(0)) return {};
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
    if (errno == ESRCH) return base::Errorf("无法找到进程 {}: {}", pid, std::strerror(errno));
    return base::Errorf("终止进程 {} 失败: {}", pid, std::strerror(errno));
  }
  pkg::utils::StdInfo(fmt::format("已向进程 {} 发送终止信号", pid));
  while (!ProcessGone(pid)) std::this_thread::sleep_for(std::chrono::seconds(1));
  pkg::utils::StdInfo("进程已退出");
  return {};
}

void ResetStoreForTest() {
  Store& s = TheStore();
  std::lock_guard lk(s.mu);
  // With the path cleared, every write fails until NewConfig runs again.
  s.path.clear();
  s.defaults.clear();
  s.file.clear();
  s.set.clear();
}

}  // namespace config
