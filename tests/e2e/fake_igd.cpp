/*
 * Runs a fake UPnP gateway on two threads. Start binds a UDP socket on port 1900 that joins the
 * SSDP multicast group on the LAN address, and a TCP listener on a kernel-chosen port at that
 * address, then launches ssdpLoop and httpLoop. ssdpLoop answers each M-SEARCH with a LOCATION
 * that points at the TCP port. httpLoop hands each accepted connection to serve, which returns the
 * device description on GET and passes POSTs to soap. soap records AddPortMapping and
 * DeletePortMapping calls in requests_ under mu_ for Requests to read, and the destructor wakes
 * both loops through the wake pipe before joining them and closing every descriptor.
 */
#include "tests/e2e/fake_igd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

namespace tests::e2e {

namespace {

constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// Returns the text between the first <name> and the next </name>, or "" when either is missing;
// e.g. name "NewProtocol" in "<NewProtocol>TCP</NewProtocol>" gives open 0+13=13 and close 16, so
// "TCP". A tag with attributes or a namespace prefix is not matched.
std::string Tag(const std::string& body, const std::string& name) {
  auto open = body.find("<" + name + ">");
  if (open == std::string::npos) return "";
  open += name.size() + 2;
  auto close = body.find("</" + name + ">", open);
  return close == std::string::npos ? "" : body.substr(open, close - open);
}

std::string Envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

// The caller must set the HTTP status to 500 itself; this only builds the body.
std::string Fault(int code, const std::string& text) {
  return Envelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode><errorDescription>" + text +
      "</errorDescription></UPnPError></detail></s:Fault>");
}

std::string Response(const std::string& action, const std::string& args) {
  return Envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + args +
                  "</u:" + action + "Response>");
}

// Nests a WANDevice holding WANCommonInterfaceConfig at /cif, which holds a WANConnectionDevice
// with kService at /ctl; serve answers only /rootDesc.xml on GET, so the /evt and /scpd.xml URLs
// get 404.
std::string Description() {
  auto svc = [](const char* type, const char* id, const char* ctl) {
    return std::string("<service><serviceType>") + type + "</serviceType><serviceId>" + id +
           "</serviceId><controlURL>" + ctl +
           "</controlURL><eventSubURL>/evt</eventSubURL>"
           "<SCPDURL>/scpd.xml</SCPDURL></service>";
  };
  return std::string(
             "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
             "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
             "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
             "<friendlyName>lab "
             "router</friendlyName><UDN>uuid:00000000-0000-0000-0000-00000000aa01</UDN>"
             "<deviceList><device>"
             "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
             "<UDN>uuid:00000000-0000-0000-0000-00000000aa02</UDN><serviceList>") +
         svc("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
             "urn:upnp-org:serviceId:WANCommonIFC1", "/cif") +
         "</serviceList><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
         "<UDN>uuid:00000000-0000-0000-0000-00000000aa03</UDN><serviceList>" +
         svc(kService, "urn:upnp-org:serviceId:WANIPConn1", "/ctl") +
         "</serviceList></device></deviceList></device></deviceList></device></root>\r\n";
}

}  // namespace

base::Result<std::unique_ptr<FakeIgd>> FakeIgd::Start(const std::string& lanIP,
                                                      const std::string& externalIP) {
  // The constructor is private, so instances exist only through Start, and an early error return
  // still runs the destructor, which closes whatever was opened.
  auto g = std::unique_ptr<FakeIgd>(new FakeIgd());
  g->lan_ = lanIP;
  g->ext_ = externalIP;
  // The wake pipe is made first; the destructor writes to it to end both blocking polls.
  if (pipe2(g->wake_, O_CLOEXEC) != 0) return base::New("pipe failed");
  in_addr lan{};
  // lanIP must be a dotted IPv4 address; it picks the multicast interface and the HTTP bind
  // address.
  if (inet_pton(AF_INET, lanIP.c_str(), &lan) != 1) return base::New("bad address " + lanIP);

  g->ssdp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(g->ssdp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Left at INADDR_ANY so that datagrams sent to the group address are delivered to this socket.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1900);
  if (bind(g->ssdp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return base::New(std::string("SSDP bind: ") + strerror(errno));
  ip_mreq mreq{};
  inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
  mreq.imr_interface = lan;
  // Joining on the LAN interface lets M-SEARCH multicasts on that link reach the socket.
  if (setsockopt(g->ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
    return base::New(std::string("SSDP join: ") + strerror(errno));

  g->http_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in h{};
  h.sin_family = AF_INET;
  h.sin_addr = lan;
  // Port 0 lets the kernel choose; the port is read back below for the SSDP LOCATION.
  if (bind(g->http_, reinterpret_cast<sockaddr*>(&h), sizeof h) != 0 || listen(g->http_, 8) != 0)
    return base::New(std::string("HTTP listen: ") + strerror(errno));
  socklen_t len = sizeof h;
  getsockname(g->http_, reinterpret_cast<sockaddr*>(&h), &len);
  g->httpPort_ = ntohs(h.sin_port);

  // The threads hold a raw pointer, which stays valid because the destructor joins them before any
  // member is destroyed.
  g->ssdpThread_ = std::thread([p = g.get()] { p->ssdpLoop(); });
  g->httpThread_ = std::thread([p = g.get()] { p->httpLoop(); });
  return g;
}

FakeIgd::~FakeIgd() {
  stop_ = true;
  // Nothing reads the byte, so the read end stays readable and both threads' polls return.
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (ssdpThread_.joinable()) ssdpThread_.join();
  if (httpThread_.joinable()) httpThread_.join();
  for (int fd : {ssdp_, http_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

std::vector<std::string> FakeIgd::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeIgd::ssdpLoop() {
  char buf[2048];
  while (!stop_) {
    pollfd p[2] = {{ssdp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A poll error or a wake ends the loop, even if a search is pending.
    if (poll(p, 2, -1) <= 0 || p[1].revents) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(ssdp_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string req(buf, static_cast<size_t>(n));
    if (!req.starts_with("M-SEARCH")) continue;
    std::smatch st;
    // The ST header must follow a CRLF, so it cannot be the request line; its value is echoed
    // back, so any search target gets an answer.
    if (!std::regex_search(req, st, std::regex(R"(\r\nST: *([^\r]*)\r\n)", std::regex::icase)))
      continue;
    std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st[1].str() +
                        "\r\nUSN: uuid:00000000-0000-0000-0000-00000000aa01::" + st[1].str() +
                        "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 labigd/1.0\r\nLOCATION: http://" +
                        lan_ + ":" + std::to_string(httpPort_) + "/rootDesc.xml\r\n\r\n";
    // The reply is unicast to the searcher's address and port.
    sendto(ssdp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void FakeIgd::httpLoop() {
  while (!stop_) {
    pollfd p[2] = {{http_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) <= 0 || p[1].revents) return;
    // Connections are served one at a time on this thread, so a slow client delays the next by up
    // to serve's 2 s poll.
    int c = accept4(http_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serve(c);
    close(c);
  }
}

void FakeIgd::serve(int c) {
  std::string in;
  char buf[4096];
  // bodyAt stays npos until the blank line is seen; want is the Content-Length, 0 when the header
  // is absent.
  size_t bodyAt = std::string::npos, want = 0;
  while (in.size() < 65536) {
    pollfd p{c, POLLIN, 0};
    // Two seconds without data drops the connection with no reply.
    if (poll(&p, 1, 2000) != 1) return;
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    // E.g. headers ending with CRLFCRLF at offset 116 give bodyAt 120; with Content-Length 300
    // reading stops once 420 bytes are in.
    if (bodyAt == std::string::npos && (bodyAt = in.find("\r\n\r\n")) != std::string::npos) {
      bodyAt += 4;
      std::smatch m;
      std::string head = in.substr(0, bodyAt);
      if (std::regex_search(head, m, std::regex(R"(Content-Length: *(\d+))", std::regex::icase)))
        want = std::stoul(m[1].str());
    }
    if (bodyAt != std::string::npos && in.size() >= bodyAt + want) break;
  }
  // Headers that never ended, within 64 KiB and before EOF, get no reply.
  if (bodyAt == std::string::npos) return;
  std::string head = in.substr(0, bodyAt), body = in.substr(bodyAt);
  int status = 200;
  std::string out;
  if (head.starts_with("GET ")) {
    out = head.find(" /rootDesc.xml ") != std::string::npos ? Description() : "";
    if (out.empty()) status = 404;
  } else {
    std::smatch m;
    std::string action;
    // From "urn:...:WANIPConnection:1#AddPortMapping" this takes AddPortMapping; the service part
    // before '#' is not checked, and a missing header leaves action empty, which soap answers with
    // 401.
    if (std::regex_search(head, m,
                          std::regex(R"(SOAPAction: *"?[^#"]*#([A-Za-z]+))", std::regex::icase)))
      action = m[1].str();
    out = soap(action, body, &status);
  }
  // Connection: close matches the connection being closed after this one reply.
  std::string resp = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
                     "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(out.size()) + "\r\n\r\n" + out;
  (void)!write(c, resp.data(), resp.size());
}

std::string FakeIgd::soap(const std::string& action, const std::string& body, int* status) {
  if (action == "GetStatusInfo")
    return Response(
        action,
        "<NewConnectionStatus>Connected</NewConnectionStatus>"
        "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>100</NewUptime>");
  if (action == "GetExternalIPAddress")
    return Response(action, "<NewExternalIPAddress>" + ext_ + "</NewExternalIPAddress>");
  if (action == "AddPortMapping") {
    // Only a lease of "0" is accepted; "60", or an empty value from a missing tag, is refused with
    // 725, and the record ends " 60 refused".
    std::string lease = Tag(body, "NewLeaseDuration");
    bool refuse = lease != "0";
    // requests_ is read from the test's thread through Requests, hence the lock.
    std::lock_guard lk(mu_);
    requests_.push_back("add " + Tag(body, "NewProtocol") + " " + Tag(body, "NewExternalPort") +
                        "->" + Tag(body, "NewInternalClient") + ":" + Tag(body, "NewInternalPort") +
                        " " + Tag(body, "NewPortMappingDescription") + " " + lease +
                        (refuse ? " refused" : ""));
    if (refuse) {
      *status = 500;
      return Fault(725, "OnlyPermanentLeasesSupported");
    }
    return Response(action, "");
  }
  // Deletes always succeed, whether or not that mapping was ever added.
  if (action == "DeletePortMapping") {
    std::lock_guard lk(mu_);
    requests_.push_back("delete " + Tag(body, "NewProtocol") + " " + Tag(body, "NewExternalPort"));
    return Response(action, "");
  }
  *status = 500;
  return Fault(401, "Invalid Action");
}

}  // namespace tests::e2e
