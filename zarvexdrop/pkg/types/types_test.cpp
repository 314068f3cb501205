/*
 * Tests of the transfer registry and its JSON store, each run in a fresh directory that SetUp
 * creates under the system temporary directory and TearDown removes. MakeTask builds a pending
 * task with a full chunk table. The tests add tasks to a TransferManager and wait for its
 * background writes with Flush or its destructor. They then compare the store's bytes, reload the
 * store in a second manager, or check which files remain in the directory. Failed loads are
 * checked through the error log captured from standard error.
 */
#include "zarvexdrop/pkg/types/types.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zarvexdrop::types {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so the bytes, the trailing line feed included, are compared exactly as
// written.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique per process and per test, and
    // remove_all first clears anything a crashed earlier run left there.
    dir = fs::temp_directory_path() /
          ("zdtypes-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = (dir / "server_tasks.json").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  // Chunks cover the size in kChunkSize steps, the last one short: 1048577 bytes give offsets 0
  // and 1048576 with sizes 1048576 and 1, and size 0 gives no chunks. The fixed start time has a
  // fraction and a +08:00 offset, so the encoding must keep both.
  static TaskPtr MakeTask(const std::string& id, const std::string& name, int64_t size) {
    auto t = std::make_shared<TransferTask>();
    t->ID = id;
    t->FileName = name;
    t->FileSize = size;
    t->Status = StatusPending;
    t->StartTime = base::gojson::ParseRFC3339("2025-06-25T10:00:00.25+08:00").value();
    for (int64_t off = 0, i = 0; off < size; off += kChunkSize, ++i) {
      t->Chunks.push_back({i, off, std::min(kChunkSize, size - off), false});
    }
    return t;
  }

  fs::path dir;
  std::string store;
};

TEST_F(TypesTest, StoreBytesMatchTheGoEncoding) {
  TransferManager m(store);
  auto t = MakeTask("a<b>&", "r&d.pdf", 1048577);
  t->Speed = 1.5;
  ASSERT_FALSE(m.AddTask(t));
  m.Flush();
  EXPECT_EQ(ReadFile(store),
            R"([{"id":"a\u003cb\u003e\u0026","file_name":"r\u0026d.pdf","file_size":1048577,"status":"pending",)"
            R"("progress":0,"speed":1.5,"start_time":"2025-06-25T10:00:00.25+08:00","end_time":"0001-01-01T00:00:00Z",)"
            R"("chunks":[{"index":0,"offset":0,"size":1048576,"uploaded":false},)"
            R"({"index":1,"offset":1048576,"size":1,"uploaded":false}],"file_hash":""}])"
            "\n");
  // The store's permission bits must be 0666 less the process umask. The umask is read by setting
  // it and restoring it at once.
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // SaveTasks writes before returning, so the file is read straight away, and a set error appears
  // just before the chunks, in field order.
  t->Error = "boom";
  EXPECT_FALSE(m.SaveTasks());
  EXPECT_NE(ReadFile(store).find(R"("error":"boom","chunks")"), std::string::npos);
}

// A missing store and a store holding only null both load as an empty registry without error.
TEST_F(TypesTest, LoadRestoresTasksAndToleratesMissingOrNull) {
  {
    TransferManager empty(store);
    EXPECT_FALSE(empty.LoadTasks()) << "missing store is no error";
    EXPECT_TRUE(empty.GetAllTasks().empty());
    std::ofstream(store) << "null";
    EXPECT_FALSE(empty.LoadTasks());
    EXPECT_TRUE(empty.GetAllTasks().empty());
  }
  {
    // Leaving this scope runs the destructor, which waits for the background write. The third
    // manager then shows that the uploaded flag, the progress, the start time with its fraction
    // and offset, and the zero end time all come back from the store.
    TransferManager m(store);
    auto t = MakeTask("id1", "f.bin", 3 * kChunkSize);
    t->Chunks[1].Uploaded = true;
    t->Progress = kChunkSize;
    ASSERT_FALSE(m.AddTask(t));
    ASSERT_FALSE(m.AddTask(MakeTask("id2", "g.bin", 10)));
  }  // destructor flushes the background write
  TransferManager again(store);
  ASSERT_FALSE(again.LoadTasks());
  auto [t, found] = again.GetTask("id1");
  ASSERT_TRUE(found);
  EXPECT_EQ(t->FileName, "f.bin");
  ASSERT_EQ(t->Chunks.size(), 3u);
  EXPECT_TRUE(t->Chunks[1].Uploaded);
  EXPECT_EQ(t->Progress, kChunkSize);
  EXPECT_EQ(base::gojson::FormatRFC3339Nano(t->StartTime), "2025-06-25T10:00:00.25+08:00");
  EXPECT_TRUE(t->EndTime.IsZero());
  EXPECT_EQ(again.GetAllTasks().size(), 2u);
}

// Whatever is wrong with the store, the registry starts empty with one
// logged error, and the next write replaces the store.
TEST_F(TypesTest, UnreadableCorruptOrOversizedStoreStartsEmpty) {
  // Four tasks, 100 chunks per task and 8 in all. The task lambda builds a task object whose
  // chunks hold only an index. So five tasks pass the task limit, and chunks of 5 plus 4 make 9,
  // past the total of 8.
  const Limits small{4, 100, 8};
  auto task = [](const std::string& id, int chunks) {
    std::string c;
    for (int i = 0; i < chunks; ++i)
      c += std::string(i ? "," : "") + R"({"index":)" + std::to_string(i) + "}";
    return R"({"id":")" + id + R"(","chunks":[)" + c + "]}";
  };
  struct Case {
    const char* what;
    std::string content;  // empty: a directory in the store's place
  } cases[] = {
      {"torn", "[{\"id\":"},
      {"object", "{\"id\":\"x\"}"},
      {"bad field", "[{\"file_size\":\"big\"}]"},
      {"bad time", "[{\"start_time\":\"yesterday\"}]"},
      {"scalar element", "[5]"},
      {"array element", "[[]]"},
      {"too deep", "[{\"error\":[[[1]]]}]"},
      {"too many tasks", "[" + task("a", 1) + "," + task("b", 1) + "," + task("c", 1) + "," +
                             task("d", 1) + "," + task("e", 1) + "]"},
      {"too many chunks", "[" + task("a", 5) + "," + task("b", 4) + "]"},
      {"too large", "[{\"id\":\"" + std::string(200000, 'x') + "\"}]"},
      {"directory", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(store);
    if (c.content.empty()) {
      fs::create_directories(store);
    } else {
      std::ofstream(store, std::ios::trunc) << c.content;
    }
    // The manager is built before capture starts, so only LoadTasks's output is counted, and each
    // case must log the failure exactly once.
    TransferManager m(store, small);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(m.LoadTasks()) << c.what;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m.GetAllTasks().empty()) << c.what;
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("Failed to load task store", at)) != std::string::npos; ++at)
      ++lines;
    EXPECT_EQ(lines, 1u) << c.what << ": " << log;
    // A directory cannot be replaced by a store write, so the write check runs only for file
    // cases.
    if (c.content.empty()) continue;
    ASSERT_FALSE(m.AddTask(MakeTask("fresh", "f", 1))) << c.what;
    m.Flush();
    EXPECT_NE(ReadFile(store).find("\"fresh\""), std::string::npos) << c.what;
  }
  // At the limits exactly, it loads.
  fs::remove_all(store);
  // Chunks of 5 plus 3 are exactly 8, and the null element still loads as a task, so three tasks
  // come back.
  std::ofstream(store, std::ios::trunc) << "[" + task("a", 5) + "," + task("b", 3) + ",null]";
  TransferManager m(store, small);
  EXPECT_FALSE(m.LoadTasks());
  EXPECT_EQ(m.GetAllTasks().size(), 3u);
}

// At most 3 tasks and 6 chunks in all. With a and b holding 2 each, c with 3 would make 7 and is
// refused, while c with 2 makes 6. d is a fourth task even with no chunks. Replacing a with 1
// chunk leaves 5, and a with 4 would make 8. After b is removed, 3 are in use, so d with 3 fits.
TEST_F(TypesTest, RegistryRefusesTasksPastItsLimits) {
  TransferManager m(store, Limits{3, 100, 6});
  ASSERT_FALSE(m.AddTask(MakeTask("a", "f", 2 * kChunkSize)));
  ASSERT_FALSE(m.AddTask(MakeTask("b", "f", 2 * kChunkSize)));
  EXPECT_EQ(m.AddTask(MakeTask("c", "f", 3 * kChunkSize)), ErrTooManyChunks);
  ASSERT_FALSE(m.AddTask(MakeTask("c", "f", 2 * kChunkSize)));
  EXPECT_EQ(m.AddTask(MakeTask("d", "f", 0)), ErrTooManyTasks);
  // A replacement counts in place of the task it replaces.
  ASSERT_FALSE(m.AddTask(MakeTask("a", "g", 1)));
  EXPECT_EQ(m.AddTask(MakeTask("a", "g", 4 * kChunkSize)), ErrTooManyChunks);
  m.RemoveTask("b");
  ASSERT_FALSE(m.AddTask(MakeTask("d", "f", 3 * kChunkSize)));
  EXPECT_EQ(m.GetAllTasks().size(), 3u);
  EXPECT_EQ(m.GetTask("a").first->FileName, "g");
}

// Only temporary files of this store whose writer id cannot belong to a running process are
// removed. This process's own temporary file and another store's file are kept.
TEST_F(TypesTest, StaleTemporaryStoreFilesAreRemovedAtLoad) {
  // Beyond the largest pid Linux hands out: a writer that cannot be running.
  const fs::path dead = dir / ".server_tasks.json.tmp-4194305-0";
  const fs::path own = dir / (".server_tasks.json.tmp-" + std::to_string(::getpid()) + "-7");
  const fs::path unrelated = dir / ".other.json.tmp-4194305-0";
  for (const auto& p : {dead, own, unrelated}) std::ofstream(p) << "[";
  TransferManager m(store);
  EXPECT_FALSE(m.LoadTasks());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(own)) << "a write of this process may be under way";
  EXPECT_TRUE(fs::exists(unrelated));
}

// RemoveTask writes the store before returning, since it is read without Flush, and an empty
// registry is written as [] rather than null.
TEST_F(TypesTest, AddReplacesRemoveWritesAtOnce) {
  TransferManager m(store);
  ASSERT_FALSE(m.AddTask(MakeTask("x", "old.txt", 5)));
  ASSERT_FALSE(m.AddTask(MakeTask("x", "new.txt", 5)));
  m.Flush();
  std::string s = ReadFile(store);
  EXPECT_EQ(s.find("old.txt"), std::string::npos);
  EXPECT_NE(s.find("new.txt"), std::string::npos);
  m.RemoveTask("x");
  EXPECT_FALSE(m.GetTask("x").second);
  EXPECT_EQ(ReadFile(store), "[]\n");
  m.RemoveTask("absent");  // still writes
  EXPECT_EQ(ReadFile(store), "[]\n");
}

// A status that is not terminal keeps the chunk directory and the zero end time. Cancelled sets
// the end time and deletes dir/t1 with its chunk file, yet leaves the store bytes taken after
// Flush unchanged. An unknown id changes nothing.
TEST_F(TypesTest, StatusChangesAndChunkDirectory) {
  TransferManager m(store);
  ASSERT_FALSE(m.AddTask(MakeTask("t1", "a", 5)));
  m.Flush();
  const std::string before = ReadFile(store);
  fs::create_directories(dir / "uploads" / "t1");
  std::ofstream(dir / "uploads" / "t1" / "chunk_0") << "x";

  m.UpdateTaskStatus("t1", StatusUploading, (dir / "uploads").string());
  auto [t, found] = m.GetTask("t1");
  EXPECT_EQ(t->Status, StatusUploading);
  EXPECT_TRUE(t->EndTime.IsZero());
  EXPECT_TRUE(fs::exists(dir / "uploads" / "t1"));

  m.UpdateTaskStatus("t1", StatusCancelled, (dir / "uploads").string());
  EXPECT_EQ(t->Status, StatusCancelled);
  EXPECT_FALSE(t->EndTime.IsZero());
  EXPECT_FALSE(fs::exists(dir / "uploads" / "t1"));
  EXPECT_EQ(ReadFile(store), before) << "a status change alone does not write the store";

  m.UpdateTaskStatus("nope", StatusCancelled, (dir / "uploads").string());  // no-op
}

// Loading accepts the ".." id, but the chunk directory removal refuses it, so the uploads
// directory and the store in its parent both survive.
TEST_F(TypesTest, TamperedIdFromStoreNeverEscapesTheUploadDirectory) {
  // An id read back from a hand-edited store must not make a cancel delete
  // the upload directory's parent.
  std::ofstream(store) << R"([{"id":"..","file_name":"x"}])";
  TransferManager m(store);
  ASSERT_FALSE(m.LoadTasks());
  fs::create_directories(dir / "uploads");
  m.UpdateTaskStatus("..", StatusCancelled, (dir / "uploads").string());
  EXPECT_TRUE(fs::exists(dir / "uploads"));
  EXPECT_TRUE(fs::exists(store));
}

// Four threads each add 50 distinct ids, 200 in all. However the background writes coalesce, the
// store after Flush must hold every one of them.
TEST_F(TypesTest, ConcurrentAddsEndWithTheLatestState) {
  TransferManager m(store);
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(
            m.AddTask(MakeTask("w" + std::to_string(w) + "-" + std::to_string(i), "f", 1)));
    });
  }
  for (auto& t : ts) t.join();
  m.Flush();
  TransferManager reread(store);
  ASSERT_FALSE(reread.LoadTasks());
  EXPECT_EQ(reread.GetAllTasks().size(), 200u) << "the last write must hold every task";
  // No temporary files left behind.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "server_tasks.json");
}

// Edges of the name rule: a leading dot and "..." pass, 255 bytes pass and 256 fail. The NUL case
// is built with an explicit length of 3, since a plain literal would end at the NUL.
TEST(NameRule, Cases) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"report.pdf", true}, {".profile", true}, {"", false}, {".", false}, {"..", false},
               {"a/b", false}, {std::string("a\0b", 3), false}, {std::string(255, 'x'), true},
               {std::string(256, 'x'), false}, {"...", true}};
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace zarvexdrop::types
