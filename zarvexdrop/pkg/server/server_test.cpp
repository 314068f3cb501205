/*
 * Exercises the drop server's HTTP API end to end on loopback, plus two of its file helpers
 * directly. Each DropTest case gets a fresh directory named after the process and the test. Start
 * mounts the drop routes under /api on an ephemeral port, with the store file and the uploads
 * directory inside that directory, and connects a test client. Stop tears it down in reverse, so a
 * Stop followed by a Start acts as a process restart over the same files. The helpers create
 * tasks, upload one chunk as a multipart field, fetch JSON, and send a whole file as 1 MiB chunks.
 */
#include "zarvexdrop/pkg/server/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "pkg/httpserver/client_testing.h"
#include "pkg/httpserver/server.h"

namespace zarvexdrop::server {
namespace {

namespace fs = std::filesystem;
namespace httpc = pkg::httpserver::httptest;
using nlohmann::json;

// Uses OpenSSL's one-shot EVP digest and writes each byte as two lowercase hex digits, high nibble
// first (byte 0xa5 becomes "a5"). The lowercase form is what the server accepts, which is why the
// upper-case test must change it to get a refused hash.
std::string Md5Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// The output is fixed for a given seed, so every run sends the same payload. Each byte is the low
// 8 bits of one mt19937 draw.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads in binary so the bytes compare exactly with the data that was sent. A missing file gives
// an empty string, because the failed stream copies nothing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file drop on a real HTTP server on loopback, as the agent mounts it.
class DropTest : public ::testing::Test {
 protected:
  // The process id and the test name keep concurrent runs and separate tests out of each other's
  // directories. The first remove_all clears leftovers from an earlier run that died before
  // TearDown.
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("zdrop-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    Start();
  }
  // The server stops before the directory goes, so no handler is still writing into it.
  void TearDown() override {
    Stop();
    fs::remove_all(root);
  }
  // Restart tests call this again after Stop. It reopens the same store file and uploads
  // directory, which is what lets tasks and chunks survive. Port "0" asks the OS for a free port,
  // and ListeningPort reads back the one it chose.
  void Start() {
    auto s = NewServer("", 0, (root / "server_tasks.json").string(), (root / "uploads").string());
    ASSERT_TRUE(s.ok()) << s.error().Message();
    drop = std::move(*s);
    http = pkg::httpserver::New({pkg::httpserver::Port("0")});
    auto api = http->App->Group("/api");
    drop->RegisterAPIRoutes(api);
    http->Start();
    int port = http->ListeningPort();
    ASSERT_GT(port, 0);
    client = std::make_unique<httpc::Client>("127.0.0.1", port);
  }
  // Teardown order: the client first, then the HTTP server so no handler runs, then the drop
  // server. Shutdown's error is dropped here; only the shutdown test checks it.
  void Stop() {
    client.reset();
    if (http) (void)http->Shutdown();
    http.reset();
    drop.reset();
  }

  // Returns the status together with the parsed body. Every route answers with JSON, so a non-JSON
  // answer makes json::parse throw and fails the test.
  std::pair<int, json> Create(const json& body) {
    auto r = client->Post("/api/tasks", body.dump(), "application/json");
    return {r->status, json::parse(r->body)};
  }
  // The field name defaults to "chunk", the one the route reads. Tests pass another name to reach
  // the "No chunk file provided" branch.
  std::pair<int, json> Upload(const std::string& id, const std::string& index,
                              const std::string& data, const char* field = "chunk") {
    httpc::MultipartItems items = {{field, data, "blob", "application/octet-stream"}};
    auto r = client->Post(("/api/tasks/" + id + "/chunks/" + index).c_str(), items);
    return {r->status, json::parse(r->body)};
  }
  // The status is checked, but the body is still returned so callers can read the error text of a
  // refused request.
  json Get(const std::string& path, int want = 200) {
    auto r = client->Get(path.c_str());
    EXPECT_EQ(r->status, want) << path;
    return json::parse(r->body);
  }
  // Creates a task for data and uploads all its chunks in order.
  std::string SendFile(const std::string& name, const std::string& data, const std::string& hash) {
    auto [st, created] =
        Create({{"file_name", name}, {"file_size", data.size()}, {"file_hash", hash}});
    EXPECT_EQ(st, 200);
    std::string id = created["task_id"];
    // Chunk i is bytes [i MiB, (i+1) MiB), so 10 MiB goes as indices 0 through 9 and 5 bytes as
    // index 0 alone. Empty data uploads nothing. The last upload is the one that completes the set
    // and triggers the merge.
    for (size_t off = 0, i = 0; off < data.size(); off += 1 << 20, ++i) {
      auto [us, ur] = Upload(id, std::to_string(i), data.substr(off, 1 << 20));
      EXPECT_EQ(us, 200) << ur.dump();
    }
    return id;
  }

  fs::path root;
  std::unique_ptr<Server> drop;
  std::unique_ptr<pkg::httpserver::Server> http;
  std::unique_ptr<httpc::Client> client;
};

TEST_F(DropTest, CreateBuildsTheChunkTableAndDerivesTheId) {
  // 2621440 bytes is 2.5 MiB, so the table should hold two full 1048576-byte chunks and a
  // 524288-byte tail at offset 2097152.
  auto [st, r] = Create({{"file_name", "big.iso"}, {"file_size", 2621440}});
  ASSERT_EQ(st, 200);
  EXPECT_EQ(r["message"], "Task created successfully");
  std::string id = r["task_id"];
  EXPECT_EQ(id.size(), 32u);
  // A server-made id is 32 lowercase hex characters.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  json chunks = Get("/api/tasks/" + id + "/chunks")["chunks"];
  ASSERT_EQ(chunks.size(), 3u);
  const int64_t sizes[] = {1048576, 1048576, 524288}, offsets[] = {0, 1048576, 2097152};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i]["index"], i);
    EXPECT_EQ(chunks[i]["offset"], offsets[i]);
    EXPECT_EQ(chunks[i]["size"], sizes[i]);
    EXPECT_EQ(chunks[i]["uploaded"], false);
  }
  json task = Get("/api/tasks/" + id);
  EXPECT_EQ(task["status"], "pending");
  // Until a task ends, its end time is the zero time in RFC 3339 form, and the error key is absent
  // rather than empty.
  EXPECT_EQ(task["end_time"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(task.contains("error"));

  // An explicit id is kept; an unknown id is 404.
  auto [st2, r2] = Create({{"id", "mine"}, {"file_name", "a.txt"}, {"file_size", 0}});
  // A task with file_size 0 is accepted, and so is a caller-chosen id.
  EXPECT_EQ(r2["task_id"], "mine");
  Get("/api/tasks/nope", 404);
  EXPECT_EQ(Get("/api/tasks")["tasks"].size(), 2u);
}

// The refusals are a negative size, a slash in the name, ".." as the id, an empty name, a size
// sent as a string, one chunk over the default per-task limit, and a size near INT64_MAX. All of
// them get the same 400 text.
TEST_F(DropTest, RefusedCreateBodies) {
  const json cases[] = {
      {{"file_name", "x"}, {"file_size", -1}},
      {{"file_name", "a/b"}, {"file_size", 1}},
      {{"file_name", "ok"}, {"file_size", 1}, {"id", ".."}},
      {{"file_name", ""}, {"file_size", 1}},
      {{"file_name", "x"}, {"file_size", "12"}},
      {{"file_name", "x"}, {"file_size", (kDefaultMaxChunks + 1) << 20}},
      {{"file_name", "x"}, {"file_size", INT64_MAX}},
  };
  for (const auto& body : cases) {
    auto [st, r] = Create(body);
    EXPECT_EQ(st, 400) << body.dump();
    EXPECT_EQ(r["error"], "Invalid request body") << body.dump();
  }
  // A body that is not JSON is refused, and none of the refused bodies leaves a task behind.
  auto r = client->Post("/api/tasks", "{not json", "application/json");
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Get("/api/tasks")["tasks"], json::array());
}

// The registry's limits come from the environment at start; past them a new
// task is refused with a clear answer, a replacement or a deletion still works.
TEST_F(DropTest, FullRegistryRefusesNewTasks) {
  // The limits are read when the server is built, so it is restarted with the variables set. They
  // are unset right away so later tests get the defaults.
  Stop();
  setenv("VZ_DROP_MAX_TASKS", "2", 1);
  setenv("VZ_DROP_MAX_TOTAL_CHUNKS", "5", 1);
  Start();
  unsetenv("VZ_DROP_MAX_TASKS");
  unsetenv("VZ_DROP_MAX_TOTAL_CHUNKS");
  // With 2 tasks and 5 chunks allowed: a takes 3 chunks, so b at 3 chunks would make 6 and gets
  // 507. b at 2 chunks brings the total to exactly 5 and fits.
  EXPECT_EQ(Create({{"id", "a"}, {"file_name", "a"}, {"file_size", 3 << 20}}).first, 200);
  auto [st, r] = Create({{"id", "b"}, {"file_name", "b"}, {"file_size", 3 << 20}});
  EXPECT_EQ(st, 507);
  EXPECT_EQ(r["error"], "Too many chunks");
  EXPECT_EQ(Create({{"id", "b"}, {"file_name", "b"}, {"file_size", 2 << 20}}).first, 200);
  // A third task is refused by count even though it has zero chunks.
  std::tie(st, r) = Create({{"id", "c"}, {"file_name", "c"}, {"file_size", 0}});
  EXPECT_EQ(st, 507);
  EXPECT_EQ(r["error"], "Too many tasks");
  // Replacing a keeps the count at 2, and its 1-byte size gives 1 chunk, so the total drops to 3.
  EXPECT_EQ(Create({{"id", "a"}, {"file_name", "a2"}, {"file_size", 1}}).first, 200);
  // Deleting b frees a slot, so c then fits.
  EXPECT_EQ(client->Delete("/api/tasks/b")->status, 200);
  EXPECT_EQ(Create({{"id", "c"}, {"file_name", "c"}, {"file_size", 0}}).first, 200);
  EXPECT_EQ(Get("/api/tasks")["tasks"].size(), 2u);

  // Texts that the store keeps are bounded too.
  for (const char* key : {"file_hash", "error"}) {
    // Both file_hash and error are capped at 1024 characters: 1025 is refused and 1024 is
    // accepted, each replacing task a.
    std::tie(st, r) =
        Create({{"id", "a"}, {"file_name", "a"}, {"file_size", 1}, {key, std::string(1025, 'f')}});
    EXPECT_EQ(st, 400) << key;
    EXPECT_EQ(
        Create({{"id", "a"}, {"file_name", "a"}, {"file_size", 1}, {key, std::string(1024, 'f')}})
            .first,
        200);
  }
}

// A 3 MiB task has chunk indices 0 through 2. The route checks in order: the task exists, the
// whole index parses (so "1x" fails), the index is in range, and the form carries a chunk field.
TEST_F(DropTest, UploadErrorsInTheirOrder) {
  auto [st, created] = Create({{"file_name", "f"}, {"file_size", 3 << 20}});
  std::string id = created["task_id"];
  struct Case {
    std::string id, index;
    const char* field;
    int status;
    const char* error;
  } cases[] = {
      {"nope", "abc", "chunk", 404, "Task not found"},  // 404 before the index is read
      {id, "abc", "chunk", 400, "Invalid chunk index"},
      {id, "1x", "chunk", 400, "Invalid chunk index"},
      {id, "-1", "chunk", 400, "Chunk index out of range"},
      {id, "3", "chunk", 400, "Chunk index out of range"},
      {id, "0", "other", 400, "No chunk file provided"},
  };
  for (const auto& c : cases) {
    auto [us, ur] = Upload(c.id, c.index, "data", c.field);
    EXPECT_EQ(us, c.status) << c.index;
    EXPECT_EQ(ur["error"], c.error) << c.index;
  }
  // None of the refused uploads creates the task's chunk directory.
  EXPECT_FALSE(fs::exists(root / "uploads" / id)) << "no chunk written by refused uploads";
  auto [us, ur] = Upload(id, "1", "data");
  EXPECT_EQ(us, 200);
  // "written" counts the stored bytes, 4 for "data". The first accepted chunk moves the task from
  // pending to uploading.
  EXPECT_EQ(ur["written"], 4);
  EXPECT_EQ(ur["all_uploaded"], false);
  EXPECT_EQ(Get("/api/tasks/" + id)["status"], "uploading");
}

// A malformed multipart body is the route's to judge, in the route's order:
// an unknown task is 404 before the form is looked at.
TEST_F(DropTest, MalformedMultipartKeepsTheRouteOrder) {
  // A 10-byte task has a single chunk, so index 0 is in range and only the form can fail.
  auto [st, created] = Create({{"file_name", "f"}, {"file_size", 10}});
  std::string id = created["task_id"];
  const std::string unterminated =
      "--b\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"x\"\r\n\r\nda";
  struct Case {
    std::string id, body, type;
    int status;
    const char* error;
  } cases[] = {
      {"nope", unterminated, "multipart/form-data; boundary=b", 404, "Task not found"},
      {"nope", "junk", "multipart/form-data", 404, "Task not found"},
      {id, unterminated, "multipart/form-data; boundary=b", 400, "No chunk file provided"},
      {id, "junk", "multipart/form-data", 400, "No chunk file provided"},
      {id, "chunk=abc", "application/x-www-form-urlencoded", 400, "No chunk file provided"},
  };
  // Each body is malformed multipart, or not multipart at all. An unknown task still gets 404, and
  // a known one gets the same missing-file 400 as a well-formed form without the field.
  for (const auto& c : cases) {
    auto r = client->Post("/api/tasks/" + c.id + "/chunks/0", c.body, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.id << " " << c.type;
    EXPECT_EQ(json::parse(r->body)["error"], c.error) << c.id << " " << c.type;
  }
  EXPECT_FALSE(fs::exists(root / "uploads" / id));
}

TEST_F(DropTest, TenMiBRoundTripWithRangesAndNameCollisions) {
  // 10 MiB of data is sent as 10 chunks.
  const std::string data = RandomBytes(10 << 20, 1);
  // A file in uploads that no task owns still takes its name, so the merge picks report(1).pdf.
  std::ofstream(root / "uploads" / "report.pdf") << "someone else's";
  std::string id = SendFile("report.pdf", data, Md5Hex(data));
  json task = Get("/api/tasks/" + id);
  EXPECT_EQ(task["status"], "completed");
  EXPECT_EQ(task["file_name"], "report(1).pdf");
  EXPECT_EQ(task["progress"], 10 << 20);
  EXPECT_NE(task["end_time"], "0001-01-01T00:00:00Z");
  // A successful merge removes the chunk directory.
  EXPECT_FALSE(fs::exists(root / "uploads" / id)) << "chunk directory removed after the merge";

  auto whole = client->Get(("/api/tasks/" + id + "/download").c_str());
  ASSERT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == data);
  // The inclusive range 1048570 to 1048585 is 16 bytes and straddles the chunk boundary at
  // 1048576, so it checks that the merged file is contiguous. The answer is 206.
  auto part =
      client->Get(("/api/tasks/" + id + "/download").c_str(), {{"Range", "bytes=1048570-1048585"}});
  ASSERT_EQ(part->status, 206);
  EXPECT_EQ(part->body, data.substr(1048570, 16));

  // report.pdf and report(1).pdf both exist now, so the next free name is report(2).pdf.
  std::string id2 = SendFile("report.pdf", data.substr(0, 5), Md5Hex(data.substr(0, 5)));
  EXPECT_EQ(Get("/api/tasks/" + id2)["file_name"], "report(2).pdf");
}

TEST_F(DropTest, WrongOrUpperCaseHashFailsTheMerge) {
  // 1500000 bytes is one full chunk and a 451424-byte tail.
  const std::string data = RandomBytes(1500000, 2);
  std::string upper = Md5Hex(data);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (bool named : {false, true}) {
    // Runs once with the unnamed staging file and once with a temporary name. The setting is set
    // back to false at the end so later tests get it.
    StageMergesUnderATemporaryNameForTest(named);
    // Two hashes that do not match the data: a run of '0' characters and the correct hash in upper
    // case. The second shows that the comparison is case-sensitive.
    for (const std::string& hash : {std::string(32, '0'), upper}) {
      auto [st, created] =
          Create({{"file_name", "f.bin"}, {"file_size", data.size()}, {"file_hash", hash}});
      std::string id = created["task_id"];
      EXPECT_EQ(Upload(id, "0", data.substr(0, 1 << 20)).first, 200);
      auto [us, ur] = Upload(id, "1", data.substr(1 << 20));
      // The merge failure is reported to the upload that completed the set.
      EXPECT_EQ(us, 500);
      EXPECT_EQ(ur["error"], "Failed to merge chunks");
      EXPECT_EQ(Get("/api/tasks/" + id)["status"], "failed");
      // No file at all: neither under the name nor a staging one.
      EXPECT_TRUE(fs::is_empty(root / "uploads")) << named;
      // A failed task cannot be downloaded.
      Get("/api/tasks/" + id + "/download", 400);
      // The task is deleted so the next round starts from an empty uploads directory.
      client->Delete(("/api/tasks/" + id).c_str());
    }
  }
  StageMergesUnderATemporaryNameForTest(false);
}

TEST_F(DropTest, CancelDeleteAndDownloadRules) {
  // Cancelling an unknown id still answers 200 with the usual message.
  auto r = client->Post("/api/tasks/unknown/cancel");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(json::parse(r->body)["message"], "Task cancelled and chunks deleted");

  // An empty hash is accepted, and the merged file is uploads/shared.txt.
  std::string done = SendFile("shared.txt", "hello", "");
  // This task is 2 MiB, so it has two chunks and one upload leaves it unfinished.
  auto [st, pending] = Create({{"file_name", "shared(1).txt"}, {"file_size", 2 << 20}});
  // A pending task named like another task's merged file leaves that file.
  auto [st2, p2] = Create({{"id", "p2"}, {"file_name", "shared.txt"}, {"file_size", 10}});
  // A pending task is not ready for download.
  EXPECT_EQ(Get("/api/tasks/p2/download", 400)["error"], "File not ready for download");
  auto d = client->Delete("/api/tasks/p2");
  EXPECT_EQ(json::parse(d->body)["message"], "Task deleted");
  EXPECT_TRUE(fs::exists(root / "uploads" / "shared.txt"));
  // A second delete of the same task is 404.
  EXPECT_EQ(client->Delete("/api/tasks/p2")->status, 404);

  // Cancel deletes received chunks, not the task.
  EXPECT_EQ(Upload("p2", "0", "x").first, 404);
  // An upload for a deleted task is 404, while the pending task accepts chunk 0 into
  // uploads/<id>/chunk_0.
  std::string pid = pending["task_id"];
  EXPECT_EQ(Upload(pid, "0", "12345").first, 200);
  EXPECT_TRUE(fs::exists(root / "uploads" / pid / "chunk_0"));
  // Cancel removes the chunk directory but keeps the task, now cancelled.
  client->Post(("/api/tasks/" + pid + "/cancel").c_str());
  EXPECT_FALSE(fs::exists(root / "uploads" / pid));
  EXPECT_EQ(Get("/api/tasks/" + pid)["status"], "cancelled");

  // Deleting a completed task removes its merged file.
  client->Delete(("/api/tasks/" + done).c_str());
  // The completed task's merged file is deleted along with it, and the task itself is gone.
  EXPECT_FALSE(fs::exists(root / "uploads" / "shared.txt"));
  EXPECT_EQ(Get("/api/tasks/" + done + "/download", 404)["error"], "Task not found");
}

TEST_F(DropTest, ParallelChunkUploadsMergeExactlyOnce) {
  // 8 MiB is eight chunks, each sent from its own thread with its own client connection.
  const std::string data = RandomBytes(8 << 20, 3);
  auto [st, created] =
      Create({{"file_name", "par.bin"}, {"file_size", data.size()}, {"file_hash", Md5Hex(data)}});
  std::string id = created["task_id"];
  int port = http->ListeningPort();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      httpc::Client c("127.0.0.1", port);
      // Thread i sends bytes [i MiB, (i+1) MiB) as index i.
      httpc::MultipartItems items = {{"chunk", data.substr(size_t(i) << 20, 1 << 20), "b", ""}};
      auto r = c.Post(("/api/tasks/" + id + "/chunks/" + std::to_string(i)).c_str(), items);
      if (r && r->status == 200) ok++;
    });
  }
  for (auto& t : ts) t.join();
  // All eight uploads must succeed. The file must be whole, and since no par(1).bin exists, the
  // merge ran once.
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(Get("/api/tasks/" + id)["status"], "completed");
  EXPECT_TRUE(ReadFile(root / "uploads" / "par.bin") == data);
  EXPECT_FALSE(fs::exists(root / "uploads" / "par(1).bin")) << "merged twice";
}

// Duplicates of every chunk race the upload that completes the set: the merge
// must read whole chunk files, run once, and never be repeated by a late
// duplicate (which would fail the task or pile up name(1)(1).bin copies).
TEST_F(DropTest, DuplicateChunksRacingTheMergeLeaveOneCorrectFile) {
  // 1 MiB plus 4321 bytes is two chunks, the second 4321 bytes long.
  const std::string data = RandomBytes((1 << 20) + 4321, 5);
  const int port = http->ListeningPort();
  // The race is repeated over 20 rounds, each with its own file name, to give the interleavings a
  // chance to occur.
  for (int round = 0; round < 20; ++round) {
    const std::string name = "x" + std::to_string(round) + ".bin";
    auto [st, created] =
        Create({{"file_name", name}, {"file_size", data.size()}, {"file_hash", Md5Hex(data)}});
    ASSERT_EQ(st, 200);
    const std::string id = created["task_id"];
    std::vector<std::thread> ts;
    std::atomic<int> ok{0};
    std::mutex errMu;
    std::string errors;
    // Six threads with k % 2 send each of the two chunks three times at once. Failures are
    // gathered under errMu so the assertion can print them.
    for (int k = 0; k < 6; ++k) {
      ts.emplace_back([&, k] {
        const size_t index = static_cast<size_t>(k % 2);
        httpc::Client c("127.0.0.1", port);
        httpc::MultipartItems items = {
            {"chunk", data.substr(index << 20, 1 << 20), "b", ""}};
        auto r = c.Post(("/api/tasks/" + id + "/chunks/" + std::to_string(index)).c_str(), items);
        if (r && r->status == 200) {
          ok++;
        } else {
          std::lock_guard lk(errMu);
          errors += r ? r->body : std::string("no answer");
        }
      });
    }
    for (auto& t : ts) t.join();
    // Every duplicate is answered 200, whether it lands before, during or after the merge.
    EXPECT_EQ(ok, 6) << errors;
    json task = Get("/api/tasks/" + id);
    EXPECT_EQ(task["status"], "completed") << "round " << round;
    EXPECT_EQ(task["file_name"], name) << "round " << round;
    EXPECT_TRUE(ReadFile(root / "uploads" / name) == data) << "round " << round;
    EXPECT_FALSE(fs::exists(root / "uploads" / id)) << "round " << round << ": chunks left behind";
    // A duplicate after completion stores nothing and merges nothing.
    auto [us, ur] = Upload(id, "0", "late");
    // The late upload writes 0 bytes and reports the set as complete, without recreating the chunk
    // directory.
    EXPECT_EQ(us, 200);
    EXPECT_EQ(ur["all_uploaded"], true);
    EXPECT_EQ(ur["written"], 0);
    EXPECT_FALSE(fs::exists(root / "uploads" / id));
    // Stop after the first failing round instead of repeating the same failure.
    if (::testing::Test::HasFailure()) break;
  }
  // One file per round is expected, and a "(" in any name means a duplicate merge made a second
  // copy.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(root / "uploads")) {
    ++files;
    EXPECT_EQ(e.path().filename().string().find('('), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 20u);
}

// Merges of files with one name running at once each get a file of their own:
// none may truncate or interleave with another's.
TEST(MergeChunks, SameNameMergesNeverShareAFile) {
  // Calls mergeChunks directly: each task has a single 65536-byte chunk, a distinct seed and the
  // same target name same.bin.
  const fs::path dir = fs::temp_directory_path() / ("zdmerge-" + std::to_string(::getpid()));
  constexpr int kTasks = 8;
  for (int round = 0; round < 15; ++round) {
    fs::remove_all(dir);
    std::vector<std::string> datas;
    std::vector<types::TransferTask> tasks(kTasks);
    for (int i = 0; i < kTasks; ++i) {
      datas.push_back(RandomBytes(65536, round * kTasks + i));
      tasks[i].ID = "t" + std::to_string(i);
      tasks[i].FileName = "same.bin";
      tasks[i].FileSize = static_cast<int64_t>(datas[i].size());
      tasks[i].Chunks.push_back({0, 0, tasks[i].FileSize, true});
      fs::create_directories(dir / tasks[i].ID);
      std::ofstream(dir / tasks[i].ID / "chunk_0", std::ios::binary) << datas[i];
    }
    // The latch releases all eight merges together, to make their name choices overlap.
    std::latch start(kTasks);
    std::vector<std::thread> ts;
    for (int i = 0; i < kTasks; ++i) {
      ts.emplace_back([&, i] {
        start.arrive_and_wait();
        // A falsy error means success. mergeChunks writes the name it actually used back into
        // tasks[i].FileName.
        EXPECT_FALSE(mergeChunks(dir.string(), tasks[i]));
      });
    }
    for (auto& t : ts) t.join();
    std::set<std::string> names;
    for (int i = 0; i < kTasks; ++i) {
      names.insert(tasks[i].FileName);
      EXPECT_TRUE(ReadFile(dir / tasks[i].FileName) == datas[i])
          << "round " << round << " " << tasks[i].FileName;
    }
    // Eight distinct names, each holding exactly its own task's bytes.
    EXPECT_EQ(names.size(), size_t(kTasks)) << "round " << round;
    if (::testing::Test::HasFailure()) break;
  }
  fs::remove_all(dir);
}

// Cancel deletes the task's chunk directory and nothing else: not a file that
// happens to carry the task id as its name, nor what a link there points to.
TEST_F(DropTest, CancelAndDeleteTouchOnlyTheTasksOwnFiles) {
  // victim.txt is a merged regular file. link is a symlink inside uploads that points to a
  // directory outside it.
  std::string victimTask = SendFile("victim.txt", "precious", "");
  const fs::path uploads = root / "uploads";
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  fs::create_directory_symlink(outside, uploads / "link");

  // Each id matches an existing entry in uploads that is not a chunk directory. Cancel and delete
  // must leave the file alone and must not follow the link.
  for (const char* id : {"victim.txt", "link"}) {
    auto [st, r] = Create({{"id", id}, {"file_name", "other.bin"}, {"file_size", 10}});
    ASSERT_EQ(st, 200);
    EXPECT_EQ(client->Post(("/api/tasks/" + std::string(id) + "/cancel").c_str())->status, 200);
    EXPECT_EQ(Get("/api/tasks/" + std::string(id))["status"], "cancelled");
    EXPECT_EQ(client->Delete(("/api/tasks/" + std::string(id)).c_str())->status, 200);
  }
  // The file, the link and the link's target all survive.
  EXPECT_EQ(ReadFile(uploads / "victim.txt"), "precious");
  EXPECT_EQ(ReadFile(outside / "keep"), "keep");
  EXPECT_TRUE(fs::is_symlink(uploads / "link"));

  // A completed task whose merged file was replaced by another task's chunk
  // directory: deleting it leaves that directory alone.
  fs::remove(uploads / "victim.txt");
  // Uploading for a task whose id is victim.txt creates the directory uploads/victim.txt, at the
  // path the old task's merged file used to have.
  auto [st, r] = Create({{"id", "victim.txt"}, {"file_name", "v2.bin"}, {"file_size", 3 << 20}});
  ASSERT_EQ(st, 200);
  EXPECT_EQ(Upload("victim.txt", "0", "part").first, 200);
  EXPECT_EQ(client->Delete(("/api/tasks/" + victimTask).c_str())->status, 200);
  // Deleting the old completed task must not remove the other task's chunk directory, which now
  // sits at its old file path.
  EXPECT_TRUE(fs::exists(uploads / "victim.txt" / "chunk_0"));
}

TEST_F(DropTest, TasksSurviveARestartAndUploadsContinue) {
  // 3 MiB is three chunks. One is sent before the restart and two after.
  const std::string data = RandomBytes(3 << 20, 4);
  auto [st, created] =
      Create({{"file_name", "later.bin"}, {"file_size", data.size()}, {"file_hash", Md5Hex(data)}});
  std::string id = created["task_id"];
  EXPECT_EQ(Upload(id, "0", data.substr(0, 1 << 20)).first, 200);
  // A chunk's flag reaches the store with the next add: make one.
  Create({{"id", "other"}, {"file_name", "o"}, {"file_size", 1}});
  // Flush waits until the background writer has saved every request made so far, including the add
  // just above. Only then is the server restarted.
  drop->Manager().Flush();
  Stop();
  Start();
  json chunks = Get("/api/tasks/" + id + "/chunks")["chunks"];
  // The chunk uploaded before the restart is still marked as received.
  EXPECT_EQ(chunks[0]["uploaded"], true);
  EXPECT_EQ(Upload(id, "1", data.substr(1 << 20, 1 << 20)).first, 200);
  auto [us, ur] = Upload(id, "2", data.substr(2 << 20));
  EXPECT_EQ(ur["all_uploaded"], true);
  EXPECT_TRUE(ReadFile(root / "uploads" / "later.bin") == data);
}

// The files in dir, chunk directories left out.
std::vector<std::string> FilesIn(const fs::path& dir) {
  // The result is sorted so two listings can be compared with ==.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (!e.is_directory()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A shutdown that comes while a merge copies: the server stops within its
// bound, nothing stands under the final name, the chunks stay, and after a
// restart the task finishes. Once with an unnamed staging file, once with a
// temporary name (file systems without unnamed files).
TEST_F(DropTest, AShutdownDuringTheMergeLeavesNoPartialFileAndTheTaskFinishesLater) {
  ::signal(SIGPIPE, SIG_IGN);
  // 2621440 bytes is three chunks: two of 1 MiB and a 512 KiB tail.
  const std::string data = RandomBytes((5 << 20) / 2, 7);
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "temporary name" : "unnamed file");
    StageMergesUnderATemporaryNameForTest(named);
    // Each round uses its own name, so the file that round one completes is already in the listing
    // for round two.
    const std::string name = named ? "named.bin" : "unnamed.bin";
    auto [st, created] =
        Create({{"file_name", name}, {"file_size", data.size()}, {"file_hash", Md5Hex(data)}});
    const std::string id = created["task_id"];
    // The listing is taken before this round's uploads. The final check compares against it to
    // catch any staging or partial file left behind.
    const auto filesBefore = FilesIn(root / "uploads");
    // Chunks 1 and 2 are sent first, so the upload of chunk 0 is the one that completes the set
    // and runs the merge.
    ASSERT_EQ(Upload(id, "1", data.substr(1 << 20, 1 << 20)).first, 200);
    ASSERT_EQ(Upload(id, "2", data.substr(2 << 20)).first, 200);
    // The merge's read of chunk 1 waits on a pipe that this test feeds.
    const fs::path chunks = root / "uploads" / id;
    // chunk_1 becomes a FIFO, so the merge's read blocks until this thread writes to it.
    fs::remove(chunks / "chunk_1");
    ASSERT_EQ(::mkfifo((chunks / "chunk_1").c_str(), 0600), 0);

    std::atomic<bool> answered{false};
    // This upload runs the merge and stays blocked inside it, so it runs on its own thread. If an
    // answer comes, it must be a 500.
    std::thread upload([&, port = http->ListeningPort()] {
      httpc::Client c("127.0.0.1", port);
      httpc::MultipartItems items = {{"chunk", data.substr(0, 1 << 20), "blob", ""}};
      auto r = c.Post(("/api/tasks/" + id + "/chunks/0").c_str(), items);
      if (r) {
        EXPECT_EQ(r->status, 500) << r->body;
      }
      answered = true;
    });
    // Opens once the merge has copied chunk 0 and reached chunk 1.
    const int fifo = ::open((chunks / "chunk_1").c_str(), O_WRONLY | O_CLOEXEC);
    // Opening the FIFO for writing blocks until the merge opens it for reading, so from this point
    // the merge is known to be mid-copy.
    ASSERT_GE(fifo, 0);
    EXPECT_FALSE(fs::exists(root / "uploads" / name)) << "mid-way, under the final name";
    if (named) {
      // With a temporary name, exactly one extra file, the staging one, is visible during the
      // copy.
      EXPECT_EQ(FilesIn(root / "uploads").size(), filesBefore.size() + 1) << "the staging name";
    }

    // Written by the stopper thread and read only after it is joined.
    base::Error shutdownErr;
    std::atomic<bool> shutDown{false};
    std::thread stopper([&] {
      shutdownErr = http->Shutdown();
      shutDown = true;
    });
    // Fed in small pieces, so the merge sees the shutdown between reads.
    const std::string piece(4096, 'x');
    // Keep feeding until the upload has been answered and the shutdown has returned. After the
    // merge closes its end, writes fail with EPIPE, and SIGPIPE is ignored so that failure only
    // loops.
    while (!answered.load() || !shutDown.load()) {
      if (::write(fifo, piece.data(), piece.size()) < 0 && errno == EPIPE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fifo);
    upload.join();
    stopper.join();
    // A falsy error means the shutdown finished within its bound and did not have to give up
    // waiting.
    EXPECT_FALSE(shutdownErr) << "the shutdown waited out its bound: " << shutdownErr.Message();
    EXPECT_EQ(FilesIn(root / "uploads"), filesBefore) << "no partial or temporary file";
    // The real chunks survive the interrupted merge. chunk_1 is the FIFO and is replaced on the
    // retry.
    EXPECT_TRUE(fs::exists(chunks / "chunk_0"));
    EXPECT_TRUE(fs::exists(chunks / "chunk_2"));

    // The next process: the task is there and takes its chunks again.
    Stop();
    // After a restart, all three chunks are sent again. The last one completes the set, and the
    // merge now succeeds and removes the chunk directory.
    Start();
    for (int i = 0; i < 3; ++i) {
      auto [us, ur] = Upload(id, std::to_string(i), data.substr(size_t(i) << 20, 1 << 20));
      EXPECT_EQ(us, 200) << ur.dump();
      if (i == 2) {
        EXPECT_EQ(ur["all_uploaded"], true);
      }
    }
    EXPECT_EQ(Get("/api/tasks/" + id)["status"], "completed");
    EXPECT_TRUE(ReadFile(root / "uploads" / name) == data);
    EXPECT_FALSE(fs::exists(chunks));
  }
  StageMergesUnderATemporaryNameForTest(false);
}

TEST(GetAvailableFileName, Cases) {
  fs::path dir = fs::temp_directory_path() / ("zdname-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The existing files make each case collide. report(1).pdf already existing pushes report.pdf to
  // (2).
  for (const char* f : {"report.pdf", "report(1).pdf", "archive.tar.gz", ".profile", "noext"})
    std::ofstream(dir / f);
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"fresh.txt", "fresh.txt"},
               {"report.pdf", "report(2).pdf"},
               {"archive.tar.gz", "archive.tar(1).gz"},
               {".profile", "(1).profile"},
               {"noext", "noext(1)"}};
  for (const auto& c : cases) {
    // The counter goes in front of the last extension only, so archive.tar.gz becomes
    // archive.tar(1).gz. A leading-dot name has an empty stem, so .profile becomes (1).profile,
    // and a name with no dot gets the counter at its end.
    auto r = getAvailableFileName(dir.string(), c.in);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zarvexdrop::server
