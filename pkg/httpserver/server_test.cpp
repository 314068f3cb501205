#include "pkg/httpserver/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/testing.h"

namespace pkg::httpserver {
namespace {

using base::testing::IsOk;

class ServerTest : public ::testing::Test {
 protected:
  void StartServer() {
    srv->Start();
    port = srv->ListeningPort();
    ASSERT_GT(port, 0);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }
  void Trace(const std::string& s) {
    std::lock_guard lk(mu);
    trace += (trace.empty() ? "" : ",") + s;
  }
  std::string TakeTrace() {
    std::lock_guard lk(mu);
    return std::exchange(trace, "");
  }

  std::unique_ptr<Server> srv = New({Port("0")});
  int port = 0;
  std::mutex mu;
  std::string trace;
};

// The layout the local API uses: access log, bare routes, a group with open
// routes, a group middleware, protected routes, and a catch-all at the end.
TEST_F(ServerTest, LayersRunInRegistrationOrder) {
  bool locked = false;
  Router& app = *srv->App;
  app.Use([&](Ctx& c) {
    base::Error err = c.Next();
    Trace(fmt::format("log {} {}", c.StatusCode(), c.ResponseBodySize()));
    return err;
  });
  app.Get("/healthz", [&](Ctx& c) {
    Trace("healthz");
    return c.SendString("OK");
  });
  auto api = app.Group("/api");
  auto z = api.Group("/zarvex");
  z.Post("/login", [&](Ctx& c) {
    Trace("login");
    return c.SendString("in");
  });
  z.Use([&](Ctx& c) {
    Trace("check");
    if (locked) return c.Status(401).SendString("no");
    return c.Next();
  });
  z.Get("client_list", [&](Ctx& c) {
    Trace("list");
    return c.JSON(nlohmann::json::array());
  });
  app.Use([&](Ctx& c) {
    Trace("static");
    c.Status(404);
    return NewError(404, "Cannot " + c.Method() + " " + c.Path());
  });
  StartServer();
  auto cli = Client();

  struct Case {
    std::string method, path;
    bool locked;
    int status;
    std::string trace;
  } cases[] = {
      {"GET", "/healthz", true, 200, "healthz,log 200 2"},
      {"POST", "/api/zarvex/login", true, 200, "login,log 200 2"},
      {"GET", "/api/zarvex/client_list", false, 200, "check,list,log 200 2"},
      {"GET", "/api/zarvex/client_list/", false, 200, "check,list,log 200 2"},
      {"GET", "/api/zarvex/client_list", true, 401, "check,log 401 2"},
      // Unserved paths and open paths asked with another method pass the
      // group middleware too.
      {"GET", "/api/zarvex/login", true, 401, "check,log 401 2"},
      {"GET", "/api/zarvex/login", false, 404, "check,static,log 404 0"},
      {"GET", "/api/zarvex/nothing", true, 401, "check,log 401 2"},
      {"GET", "/api/zarvexx", true, 404, "static,log 404 0"},
      {"GET", "/index.html", true, 404, "static,log 404 0"},
  };
  for (const auto& tc : cases) {
    locked = tc.locked;
    auto res = tc.method == "GET" ? cli.Get(tc.path) : cli.Post(tc.path, "", "text/plain");
    ASSERT_TRUE(res) << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(TakeTrace(), tc.trace) << tc.method << " " << tc.path << " locked=" << tc.locked;
  }
  // The error text of the catch-all is the body, and HEAD follows GET routes.
  auto res = cli.Get("/missing");
  EXPECT_EQ(res->body, "Cannot GET /missing");
  res = cli.Head("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(ServerTest, ParamsErrorsAndEndOfStack) {
  srv->App->Get("/tasks/:id/chunks/:index", [](Ctx& c) {
    return c.SendString(c.Params("id") + "#" + c.Params("index") + "?" + c.Query("q"));
  });
  srv->App->Get("/files/*", [](Ctx& c) { return c.SendString(c.Params("*")); });
  srv->App->Get("/boom", [](Ctx&) { return base::New("it broke"); });
  srv->App->Get("/teapot", [](Ctx&) { return NewError(418, "short and stout"); });
  srv->App->Get("/throws", [](Ctx&) -> base::Error { throw std::runtime_error("x"); });
  StartServer();
  auto cli = Client();

  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/tasks/t1/chunks/3?q=a%20b", 200, "t1#3?a b"},
      {"/tasks/t1/chunks", 404, "Cannot GET /tasks/t1/chunks"},
      {"/files/a/b.txt", 200, "a/b.txt"},
      {"/boom", 500, "it broke"},
      {"/teapot", 418, "short and stout"},
      {"/throws", 500, "handler failed: x"},
      {"/nowhere", 404, "Cannot GET /nowhere"},
  };
  for (const auto& tc : cases) {
    auto res = cli.Get(tc.path);
    ASSERT_TRUE(res) << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.path;
    EXPECT_EQ(res->body, tc.body) << tc.path;
  }
}

TEST_F(ServerTest, BodyLimitIs4MiB) {
  srv->App->Post("/upload", [](Ctx& c) { return c.SendString(std::to_string(c.Body().size())); });
  StartServer();
  auto cli = Client();
  auto ok = cli.Post("/upload", std::string(Server::kBodyLimit, 'x'), "application/octet-stream");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::to_string(Server::kBodyLimit));

  auto big = Client().Post("/upload", std::string(Server::kBodyLimit + 1, 'x'),
                           "application/octet-stream");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
}

TEST_F(ServerTest, MultipartForm) {
  srv->App->Post("/form", [](Ctx& c) {
    auto f = c.FormFile("file");
    if (!f) return NewError(400, "no file");
    return c.SendString(c.FormValue("index") + ":" + f->filename + ":" + f->content);
  });
  StartServer();
  httplib::MultipartFormDataItems items = {
      {"index", "7", "", ""},
      {"file", std::string("chunk\0data", 10), "part.bin", "application/octet-stream"},
  };
  auto res = Client().Post("/form", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, std::string("7:part.bin:chunk\0data", 21));
}

TEST_F(ServerTest, FileRanges) {
  const auto path =
      std::filesystem::temp_directory_path() / ("vz_range_" + std::to_string(::getpid()) + ".txt");
  { std::ofstream(path) << "abcdefghij"; }
  srv->App->Get("/f", [&](Ctx& c) { return c.SendFile(path.string()); });
  srv->App->Get("/missing", [&](Ctx& c) { return c.SendFile(path.string() + ".none"); });
  srv->App->Get("/json", [&](Ctx& c) { return c.JSON(nlohmann::json{{"a", 1}}); });
  StartServer();
  auto cli = Client();

  auto whole = cli.Get("/f");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "abcdefghij");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "text/plain; charset=utf-8");

  auto part = cli.Get("/f", {{"Range", "bytes=2-5"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "cdef");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 2-5/10");

  // Only files are cut: other answers ignore Range.
  auto json = cli.Get("/json", {{"Range", "bytes=0-1"}});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(json->body, R"({"a":1})");

  EXPECT_EQ(cli.Get("/missing")->status, 404);
  std::filesystem::remove(path);
}

TEST_F(ServerTest, EventStreamFlowsAndEndsAtShutdown) {
  std::atomic<bool> streamEnded{false};
  srv->App->Use([&](Ctx& c) {
    base::Error err = c.Next();
    Trace(fmt::format("log {}", c.StatusCode()));  // written before the stream starts
    return err;
  });
  srv->App->Get("/get_speed_sse", [&](Ctx& c) {
    c.Set("Cache-Control", "no-cache");
    c.SetBodyStreamWriter("text/event-stream", [&](StreamWriter& w) {
      for (int i = 0; w.Alive(); ++i) {
        if (!w.Write(fmt::format("data: {}\n\n", i))) break;
        if (w.Context().WaitFor(std::chrono::milliseconds(20))) break;
      }
      streamEnded = true;
    });
    return base::Error();
  });
  StartServer();

  std::string received;
  std::atomic<int> events{0};
  std::thread reader([&] {
    auto cli = Client();
    cli.Get("/get_speed_sse", [&](const char* data, size_t n) {
      received.append(data, n);
      events = static_cast<int>(std::count(received.begin(), received.end(), '\n') / 2);
      return true;
    });
  });
  for (int i = 0; i < 500 && events < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(events.load(), 3);
  EXPECT_EQ(TakeTrace(), "log 200");

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(srv->Shutdown(), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Server::kDefaultShutdownTimeout);
  reader.join();
  EXPECT_TRUE(streamEnded);
  EXPECT_EQ(received.substr(0, 16), "data: 0\n\ndata: 1");
  auto end = srv->Notify().TryTake();
  ASSERT_TRUE(end.has_value());
  EXPECT_THAT(end->Err, IsOk());
}

TEST_F(ServerTest, ShutdownWithIdleKeepAliveConnection) {
  srv->App->Get("/healthz", [](Ctx& c) { return c.SendString("OK"); });
  StartServer();
  auto cli = Client();
  cli.set_keep_alive(true);
  ASSERT_EQ(cli.Get("/healthz")->status, 200);  // the connection stays open, idle
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(srv->Shutdown(), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, Server::kDefaultShutdownTimeout);
}

TEST_F(ServerTest, ListenerFailureArrivesOnNotify) {
  StartServer();
  auto second = New({Port(std::to_string(port))});
  second->Start();
  auto end = second->Notify().Take(base::Context::Background());
  ASSERT_TRUE(end.ok());
  ASSERT_TRUE(end->Err);
  EXPECT_NE(end->Err.Message().find("bind"), std::string::npos) << end->Err.Message();
  // Closed after its one value.
  EXPECT_FALSE(second->Notify().Take(base::Context::Background()).ok());
  EXPECT_THAT(second->Shutdown(), IsOk());
}

TEST_F(ServerTest, ShutdownBeforeOrWithoutStart) {
  EXPECT_THAT(srv->Shutdown(), IsOk());
  auto s = New({Port("0")});
  s->Start();
  EXPECT_THAT(s->Shutdown(), IsOk());  // however far the listener had got
  auto end = s->Notify().Take(base::Context::Background());
  ASSERT_TRUE(end.ok());
  EXPECT_THAT(end->Err, IsOk());
}

TEST(RouterTest, JoinPath) {
  EXPECT_EQ(Router::JoinPath("/api/zarvex", "check_nat"), "/api/zarvex/check_nat");
  EXPECT_EQ(Router::JoinPath("/api/", "/tasks"), "/api/tasks");
  EXPECT_EQ(Router::JoinPath("", "x"), "/x");
  EXPECT_EQ(Router::JoinPath("/api", ""), "/api");
}

}  // namespace
}  // namespace pkg::httpserver
