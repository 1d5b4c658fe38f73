// The installation's web service under the guard, against the kernel's session tokens: one table
// of requests as the client and other callers could send them, for downloads, uploads and the
// files folder, then a look at every log for the tokens.
#include <httplib.h>

#include "tests/e2e/stack_fixture.h"

namespace {

using namespace kvstack;

// A file's bytes, or "<none>".
std::string bytes_of(const std::string& path) {
  std::string b;
  return kv::read_file(path, b) ? b : std::string("<none>");
}

// Binary bytes with zeros and every byte value, so that a cut or a text conversion shows.
std::string binary(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 256);
  return s;
}

TEST(WebRoad, DataScriptsServeOnlyTheSessionTokenAndPlainNames) {
  Stack s;
  ASSERT_TRUE(s.up());
  const int kernel_port = s.port("kernelport_run");
  const int web_port = s.port("webport_run");
  ASSERT_GT(web_port, 0);
  User anna, ben, clara;
  for (auto [user, i] : {std::pair<User*, size_t>{&anna, 0}, {&ben, 1}, {&clara, 2}}) {
    user->account = s.accounts()[i].first;
    user->password = s.accounts()[i].second;
  }
  ASSERT_TRUE(sign_in(s, anna, kernel_port));
  ASSERT_TRUE(sign_in(s, ben, kernel_port));
  ASSERT_TRUE(sign_in(s, clara, kernel_port));
  EXPECT_EQ(anna.webport, web_port) << "the login server announces the web service's port";
  ASSERT_EQ(anna.token.size(), 36u);
  ASSERT_NE(anna.token, ben.token);

  const std::string root = s.folder();
  const std::string photo = binary(70000, 1), report = binary(300000, 2), update = binary(120000, 3);
  ASSERT_TRUE(kv::write_file_atomic(root + "/data/photo/1s", photo));
  ASSERT_TRUE(kv::write_file_atomic(root + "/data/transfer/report.bin", report));
  ASSERT_TRUE(kv::write_file_atomic(root + "/webroot/files/korvu_update.exe", update));

  httplib::Client web("127.0.0.1", web_port);
  web.set_url_encode(false);  // the targets below are sent exactly as written
  auto get = [&](const std::string& target) { return web.Get(target.c_str()); };
  auto status_of = [&](const std::string& target) {
    httplib::Result r = get(target);
    return r ? r->status : -1;
  };
  auto post = [&](const std::string& target, const std::string& field, const std::string& filename,
                  const std::string& content) {
    return web.Post(target.c_str(), multipart(field, filename, content), kFormType);
  };
  auto download = [](uint32_t uid, const std::string& token, const std::string& name) {
    return "/data/fun_data_download.php?userid=" + std::to_string(uid) + "&userpw=" + token + "&filename=" + name;
  };
  // clara signs out: the kernel clears her token once her last session has gone.
  const std::string clara_token = clara.token;
  ASSERT_EQ(status_of(download(3, clara_token, "photo/1s")), 200);
  clara.session.reset();
  ASSERT_TRUE(kvtest::eventually([&] { return status_of(download(3, clara_token, "photo/1s")) == 403; }, 30000, 200))
      << "a signed-out user's token still opens the data scripts";

  const std::string secret = kv::profile_get_string(root + "/config/svrconfig.ini", "db", "pswd");
  ASSERT_FALSE(secret.empty());
  const std::string one_ok = "userid=1&userpw=" + anna.token;
  // anna's token with its last character changed (to something it is not).
  std::string wrong_token = anna.token;
  ASSERT_FALSE(wrong_token.empty());
  wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';
  const std::string object = "/data/fun_data_uploadobject.php?", temp = "/data/fun_data_uploadtemp.php?";
  const struct {
    const char* what;
    std::function<httplib::Result()> send;
    int status;
    std::string body;  // compared when not empty
  } rows[] = {
      {"the photo with the right token", [&] { return get(download(1, anna.token, "photo/1s")); }, 200, photo},
      {"another user's photo", [&] { return get(download(2, ben.token, "photo/1s")); }, 200, photo},
      {"a transfer file", [&] { return get(download(1, anna.token, "transfer/report.bin")); }, 200, report},
      {"a wrong token", [&] { return get(download(1, wrong_token, "photo/1s")); }, 403, ""},
      {"an empty token", [&] { return get(download(1, "", "photo/1s")); }, 403, ""},
      {"no token", [&] { return get("/data/fun_data_download.php?userid=1&filename=photo/1s"); }, 403, ""},
      {"another user's token", [&] { return get(download(1, ben.token, "photo/1s")); }, 403, ""},
      {"a signed-out token", [&] { return get(download(3, clara_token, "photo/1s")); }, 403, ""},
      {"no user", [&] { return get(download(0, anna.token, "photo/1s")); }, 403, ""},
      {"../x", [&] { return get(download(1, anna.token, "../x")); }, 400, ""},
      {"/etc/passwd", [&] { return get(download(1, anna.token, "/etc/passwd")); }, 400, ""},
      {"a/b", [&] { return get(download(1, anna.token, "a/b")); }, 400, ""},
      {"%2e%2e/x", [&] { return get(download(1, anna.token, "%2e%2e/x")); }, 400, ""},
      {"up to the settings", [&] { return get(download(1, anna.token, "photo/%2e%2e%2f%2e%2e%2fconfig%2fsvrconfig.ini")); },
       400, ""},
      {"a missing file", [&] { return get(download(1, anna.token, "photo/99s")); }, 404, ""},
      {"the update without a token", [&] { return get("/files/korvu_update.exe"); }, 200, update},
      {"files/ up to the settings", [&] { return get("/files/%2e%2e%2fconfig%2fsvrconfig.ini"); }, 400, ""},
      {"files/ missing", [&] { return get("/files/nothing.exe"); }, 404, ""},
      {"an unknown script", [&] { return get("/data/other.php?" + one_ok); }, 404, ""},
      {"an object upload", [&] { return post(object + one_ok, "korvu", "pic 1.png", photo); }, 200, "OK"},
      {"the same name again", [&] { return post(object + one_ok, "korvu", "pic 1.png", report); }, 409, ""},
      {"a package upload", [&] { return post(temp + "savename=0a1b-2c.bdms&" + one_ok, "korvu", "x.bdms", report); },
       200, "OK"},
      {"an upload named out of its folder",
       [&] { return post(object + one_ok, "korvu", "../../config/evil.ini", photo); }, 400, ""},
      {"a package named out of its folder",
       [&] { return post(temp + "savename=../evil.bdms&" + one_ok, "korvu", "x.bdms", photo); }, 400, ""},
      {"another field", [&] { return post(object + one_ok, "other", "o.png", photo); }, 400, ""},
      {"an upload with a wrong token", [&] { return post(object + "userid=1&userpw=nope", "korvu", "w.png", photo); },
       403, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    httplib::Result r = row.send();
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, row.status);
    if (!row.body.empty()) {
      EXPECT_TRUE(r->body == row.body) << r->body.size() << " bytes";
    }
    EXPECT_EQ(r->body.find(secret), std::string::npos) << "the settings were read";
  }
  // What was stored, byte for byte; nothing else was.
  EXPECT_TRUE(bytes_of(root + "/data/object/pic 1.png") == photo) << "the first upload was replaced";
  EXPECT_TRUE(bytes_of(root + "/data/temp/0a1b-2c.bdms") == report);
  EXPECT_FALSE(kv::file_exists(root + "/data/object/w.png"));
  EXPECT_FALSE(kv::file_exists(root + "/data/object/o.png"));
  EXPECT_FALSE(kv::file_exists(root + "/config/evil.ini"));
  EXPECT_FALSE(kv::file_exists(root + "/data/evil.bdms"));

  // Refusals are logged (by the guard's output or the hosts' own files), without any token or query:
  // each of the first in a window with a line of its own, those past them summed up once the window
  // has passed.
  std::string all_logs;
  auto read_logs = [&] {
    int code = 0;
    all_logs.clear();
    kv::run_program({"/bin/bash", "-c", "cat '" + root + "'/services/*/output.log '" + root + "'/log/* 2>/dev/null"},
                    &all_logs, "", 10000, code);
    return all_logs.find("POST /data/fun_data_uploadobject.php 403") != std::string::npos ||
           all_logs.find("more answers of 400 and above were not logged one by one") != std::string::npos;
  };
  ASSERT_TRUE(kvtest::eventually(read_logs, 30000, 200)) << all_logs;
  for (const std::string& token : {anna.token, ben.token, clara_token}) {
    EXPECT_EQ(all_logs.find(token), std::string::npos) << "a token in the logs";
  }
  EXPECT_EQ(all_logs.find("userpw"), std::string::npos) << "a query in the logs";
}

}  // namespace
