// The two transports against a local server: sized and chunked bodies, time-out, Location,
// Last-Modified, the proxy server texts through a tiny proxy, and refused request text.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "server/web/http_base.h"
#include "server/web/tests/web_test_server.h"
#include "testkit/temp_dir.h"

using namespace kvweb;
using kvweb_test::pattern;

namespace {

// Each test gets its own folder, registry file, server and transport; the parameter picks which
// transport is built, so both must pass the same checks.
class TransportTest : public ::testing::TestWithParam<int32_t> {
 protected:
  // Clears the proxy variables and points the registry at a file in the test's folder, so that
  // settings of the machine cannot redirect the requests.
  void SetUp() override {
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(folder_.ok());
    ::setenv("KORVU_REGISTRY_FILE", (dir_ + "/registry.ini").c_str(), 1);
    // The port is chosen here, so server_.url() gives usable addresses only after this line.
    ASSERT_TRUE(server_.start());
    transport_ = make_transport(GetParam());
    ASSERT_NE(transport_, nullptr);
  }
  // Drops the transport, and any connection it holds, while the server is still there to answer.
  void TearDown() override {
    transport_.reset();
  }
  // Hands back a failure of open() unchanged and sends nothing in that case, so a test sees the
  // code of the step that failed.
  HRESULT get(const std::string& url) {
    std::u16string w = kv::utf8_to_utf16(url);
    HRESULT r = transport_->open(w.c_str());
    if (r != S_OK) return r;
    return transport_->send_get(true);
  }
  // Reads until length bytes have arrived, never asking for more than is left: if every read fills
  // the buffer, 70000 bytes take 68 reads of 1024 and one of 368. A read of 0 ends the loop, so a
  // body that breaks off gives a short string and a failed comparison instead of an endless loop.
  std::string read_all(uint32_t length) {
    std::string out;
    uint8_t buf[1024];
    while (out.size() < length) {
      uint32_t n = transport_->read(buf, std::min<uint32_t>(sizeof buf, length - static_cast<uint32_t>(out.size())));
      if (n == 0) break;
      out.append(reinterpret_cast<char*>(buf), n);
    }
    return out;
  }

  // Declared before dir_, which is initialised from it, and destroyed after the server and the
  // transport.
  kvtest::TempDir folder_{"kvweb_transport"};
  const std::string dir_ = folder_.path();
  kvweb_test::TestServer server_;
  std::unique_ptr<CHttpBase> transport_;
};

INSTANTIATE_TEST_SUITE_P(BothTransports, TransportTest, ::testing::Values(kTransportSocket, kTransportSystem));

struct BodyRow {
  const char* path;
  uint32_t length;
};

TEST_P(TransportTest, SizedAndChunkedBodiesAreReadWhole) {
  const BodyRow rows[] = {{"/sized/0", 0}, {"/sized/1", 1}, {"/sized/70000", 70000}, {"/chunked", 5000}};
  for (const auto& r : rows) {
    // The same transport serves all rows, so this also checks that it can be opened again after
    // close() with nothing left from the previous body.
    ASSERT_EQ(get(server_.url(r.path)), S_OK) << r.path;
    EXPECT_EQ(transport_->status_code(), 200u);
    // A chunked body announces its whole length, not its first chunk (26 bytes).
    ASSERT_EQ(transport_->content_length(), r.length) << r.path;
    EXPECT_EQ(read_all(r.length), pattern(r.length)) << r.path;
    transport_->close();
  }
}

// Redirects come back to the caller as status 302 and are not followed. The server sends the bare
// path /sized/100, and location() must return it as a full URL.
TEST_P(TransportTest, StatusLocationAndLastModified) {
  ASSERT_EQ(get(server_.url("/redirect-abs")), S_OK);
  EXPECT_EQ(transport_->status_code(), 302u);
  std::u16string loc;
  ASSERT_EQ(transport_->location(loc), S_OK);
  EXPECT_EQ(kv::utf16_to_utf8(loc), server_.url("/sized/100"));  // the port is kept

  ASSERT_EQ(get(server_.url("/sized/10")), S_OK);
  KvFileTime ft{};
  ASSERT_EQ(transport_->last_modified(ft), S_OK);
  EXPECT_EQ(unix_from_filetime(ft), kvweb_test::kServedTime);
  char16_t value[260];
  // Goes in as the room in the buffer and comes back as the length of the value without a
  // terminator, which is why it is set again before the next query.
  uint32_t size = 260;
  ASSERT_EQ(transport_->query_header(u"last-modified", value, &size), S_OK);
  EXPECT_EQ(kv::utf16_to_utf8(std::u16string(value, size)), kvweb_test::kServedTimeText);
  size = 260;
  EXPECT_EQ(transport_->query_header(u"X-Absent", value, &size), E_NOTIMPL);
  // The last reply came from /sized/10, which sends no Location; the earlier redirect target must
  // not linger.
  EXPECT_EQ(transport_->location(loc), E_FAIL);

  ASSERT_EQ(get(server_.url("/missing")), S_OK);
  EXPECT_EQ(transport_->status_code(), 404u);
}

// The route sleeps 1500 ms before it answers, so the limit set here has to run out first.
TEST_P(TransportTest, TimeOutEndsTheWait) {
  transport_->set_timeout(300);
  EXPECT_EQ(get(server_.url("/stall")), E_HANDLE);
  transport_->close();
}

// A request that fails writes its address into the diagnostics without the query, which may carry
// a session token.
TEST_P(TransportTest, AFailedRequestLogsNoQuery) {
  std::vector<std::string> lines;
  std::mutex lock;
  // The sink captures lines and lock by reference and may be called from another thread, hence the
  // mutex.
  kv::set_debug_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> l(lock);
    lines.emplace_back(line);
  });
  // A port nobody listens on: the one the test server had, after it stopped.
  const int port = server_.port();
  server_.stop();
  EXPECT_NE(get("http://127.0.0.1:" + std::to_string(port) + "/data/x.php?userid=1&userpw=secret-token-1"), S_OK);
  transport_->close();
  // Must happen before the test returns, since the sink refers to local variables.
  kv::set_debug_sink(nullptr);
  bool named = false;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.find("secret-token"), std::string::npos) << l;
    named = named || l.find("/data/x.php") != std::string::npos;
  }
  // Only the system transport is required to log the path; for the socket transport the loop above
  // just demands that no token appears.
  if (GetParam() == kTransportSystem) {
    EXPECT_TRUE(named) << "the failure names the script";
  }
}

// Line ends, blanks and control characters are refused in open(), before a request exists. A
// header block is taken whole or not at all.
TEST_P(TransportTest, RefusesUncleanUrlsAndHeaderLines) {
  const char* bad_urls[] = {"/a b", "/a\r\nX-Injected: 1", "/a\n", "/\x7f"};
  for (const char* path : bad_urls) {
    std::u16string w = kv::utf8_to_utf16(server_.url(path));
    EXPECT_EQ(transport_->open(w.c_str()), E_HANDLE) << path;
  }
  std::u16string w = kv::utf8_to_utf16(server_.url("/echo"));
  ASSERT_EQ(transport_->open(w.c_str()), S_OK);
  // The bare LF after "X-B: 2" spoils the whole block, yet the transport stays usable: the next
  // header and the request succeed.
  EXPECT_EQ(transport_->add_header(u"X-A: 1\r\nX-B: 2\nX-C: 3\r\n"), E_INVALIDARG);
  EXPECT_EQ(transport_->add_header(u"X-A: 1\r\n"), S_OK);
  ASSERT_EQ(transport_->send_get(true), S_OK);
  uint32_t len = transport_->content_length();
  EXPECT_EQ(read_all(len), "target=/echo;host=127.0.0.1:" + std::to_string(server_.port()));
}

struct ProxyRow {
  const char* enable;   // ProxyEnable value, nullptr: not set
  const char* server;   // ProxyServer text, %P = the proxy's port
  const char* env;      // http_proxy, nullptr: unset
  bool via_proxy;
};

TEST_P(TransportTest, ProxyServerTexts) {
  kvweb_test::TestProxy proxy;
  ASSERT_TRUE(proxy.start());
  const std::string p = std::to_string(proxy.port());
  const ProxyRow rows[] = {
      {"1", "http=127.0.0.1:%P;https=127.0.0.2:1", nullptr, true},
      {"1", "https=127.0.0.2:1;http=127.0.0.1:%P", nullptr, true},
      {"1", "127.0.0.1:%P", nullptr, true},
      {"0", "127.0.0.1:%P", nullptr, false},
      {nullptr, nullptr, nullptr, false},
      {"0", "", "http://127.0.0.1:%P/", true},
      {"1", "127.0.0.1:%P", "", false},
  };
  // Every row starts without a registry file and without http_proxy, otherwise values of the row
  // before would still apply.
  for (const auto& r : rows) {
    ::unlink((dir_ + "/registry.ini").c_str());
    ::unsetenv("http_proxy");
    // Puts the proxy's run-time port in place of the first %P; a text without it is returned as it
    // is.
    auto fill = [&](const char* text) {
      std::string s = text;
      size_t at = s.find("%P");
      if (at != std::string::npos) s.replace(at, 2, p);
      return s;
    };
    if (r.enable) {
      ASSERT_TRUE(kv::registry_set_dword(kv::kInternetSettingsKey, "ProxyEnable", std::stoul(r.enable)));
    }
    if (r.server) {
      ASSERT_TRUE(kv::registry_set_string(kv::kInternetSettingsKey, "ProxyServer", fill(r.server)));
    }
    // An empty text still sets the variable, which is a different case from leaving it unset.
    if (r.env) ::setenv("http_proxy", fill(r.env).c_str(), 1);
    const std::string url = server_.url("/echo");
    ASSERT_EQ(get(url), S_OK) << (r.server ? r.server : "-");
    std::string body = read_all(transport_->content_length());
    if (r.via_proxy) {
      EXPECT_EQ(body, "proxied " + url) << (r.server ? r.server : "-");
    } else {
      EXPECT_EQ(body, "target=/echo;host=127.0.0.1:" + std::to_string(server_.port())) << (r.server ? r.server : "-");
    }
    transport_->close();
  }
  ::unsetenv("http_proxy");
}

}  // namespace
