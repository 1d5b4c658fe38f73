// kvweb_bench: download speed of libkvweb.so's two transports for a 200 MB body from a local
// server, beside the curl command-line program fetching the same URL into a file, best of three
// runs each. Every file fetched is compared with the body served once its time is taken: failed
// counts the downloads that reported a failure, corrupt those whose file differs from the body.
//
//   kvweb_bench [--size-mib N (200)] [--runs R (3)]
// Last line: "kvweb_bench raw_mb_per_s=X curl_mb_per_s=Y curl_cli_mb_per_s=Z failed=F corrupt=C"
// (MB = 2^20 bytes).
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/common/bench_reaper.h"
#include "platform/binder.h"
#include "platform/codepage.h"
#include "platform/paths.h"
#include "server/web/kvweb.h"

namespace {

// Written only while the arguments are parsed, before the server thread starts; the content
// provider, holds_body and the MB figure all read it afterwards.
size_t g_body_bytes = 200u << 20;
int g_runs = 3;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Whether the file holds the body served: g_body_bytes of `block` over and over.
bool holds_body(const std::string& path, const std::string& block) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // Reading in pieces of the block's size keeps every full read lined up with the start of the
  // block, so each piece compares against block.data() from its first byte and a short last piece
  // against its first n bytes.
  std::string piece(block.size(), '\0');
  size_t total = 0;
  bool same = true;
  for (size_t n; same && (n = std::fread(piece.data(), 1, piece.size(), f)) > 0; total += n)
    same = std::memcmp(piece.data(), block.data(), n) == 0;
  std::fclose(f);
  // The total catches what the comparison cannot: a file that stops early but is right as far as
  // it goes, or one that repeats the pattern too often. A read error ends the loop like the end of
  // the file and shows up here too.
  return same && total == g_body_bytes;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    // A flag without a value gets 0, which is below both ranges and so ends in the usage text.
    const int v = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (a == "--size-mib" && v >= 1 && v <= 4096) {
      // Widened before the shift because 2048 << 20 is already 2^31, too large for an int; the
      // upper limit 4096 gives 2^32 bytes.
      g_body_bytes = static_cast<size_t>(v) << 20;
    } else if (a == "--runs" && v >= 1 && v <= 100) {
      g_runs = v;
    } else {
      std::fprintf(stderr, "usage: kvweb_bench [--size-mib N] [--runs R]\n");
      return 2;
    }
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  const std::string exe_dir = kv::dir_name(kv::module_path());
  const std::string lib = kv::join_path(kv::dir_name(exe_dir), "bin/libkvweb.so");
  kv::Library web;
  void* e[9];
  if (!web.bind(lib, kKvwebExportNames, e, 9)) {
    std::fprintf(stderr, "cannot bind %s: %s\n", lib.c_str(), web.error().c_str());
    return 1;
  }
  auto create = reinterpret_cast<PfnCreateHttpDownload>(e[0]);
  auto destroy = reinterpret_cast<PfnDeleteHttpDownload>(e[1]);

  std::string block(1 << 20, '\0');
  // The letters differ from byte to byte, so data that is shifted or lost within a block does not
  // compare equal, as it would with a constant fill.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  httplib::Server srv;
  srv.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(g_body_bytes, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // The server asks again from the new offset until the whole length
                               // is sent, so each call may stop at the end of the block. Offset
                               // 1,572,864 gives at = 524,288 and at most 524,288 bytes; the next
                               // call starts at 0 in the block.
                               size_t at = offset % block.size();
                               size_t n = std::min(length, block.size() - at);
                               sink.write(block.data() + at, n);
                               return true;
                             });
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  // listen_after_bind blocks until srv.stop(), hence the separate thread.
  std::thread server([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  char tmpl[] = "/tmp/kvweb_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const int dir_at_end = kvbench::at_end_run("rm -rf " + kvbench::shell_quote(dir));  // however the run ends
  const std::string file = dir + "/big.bin";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big";
  const std::u16string wurl = kv::utf8_to_utf16(url);
  const std::u16string wfile = kv::utf8_to_utf16(file);
  const double mb = static_cast<double>(g_body_bytes) / (1 << 20);

  // Zero also means that no run of that transport succeeded, which the test before the result line
  // relies on.
  double best[2] = {0, 0};
  int failed = 0, corrupt = 0;
  auto check = [&](const char* what, int run) {
    if (holds_body(file, block)) return;
    std::fprintf(stderr, "%s run %d: the file differs from the body\n", what, run);
    ++corrupt;
  };
  for (int kind = 0; kind < 2; ++kind) {
    for (int run = 0; run < g_runs; ++run) {
      IHttpDownload* d = nullptr;
      create(&d);
      d->init(kind, false);
      auto t0 = std::chrono::steady_clock::now();
      kvweb::HRESULT r = d->download_file(wurl.c_str(), wfile.c_str(), false, nullptr, 0);
      double s = seconds_since(t0);
      // Closed and destroyed before the result is looked at, so a failed run releases its object
      // too, and outside the measured time.
      d->close();
      destroy(&d);
      if (r != kvweb::S_OK) {
        std::fprintf(stderr, "transport %d: download failed %08x\n", kind, static_cast<unsigned>(r));
        ++failed;
        continue;
      }
      check(kind == 0 ? "transport 0" : "transport 1", run);
      std::printf("transport %d run %d: %.2f s, %.1f MB/s\n", kind, run, s, mb / s);
      best[kind] = std::max(best[kind], mb / s);
    }
  }
  double best_cli = 0;
  for (int run = 0; run < g_runs; ++run) {
    std::string cmd = "curl -s -o '" + file + "' '" + url + "'";
    // This time includes starting the shell and the curl process, which the library's runs do not
    // have.
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    double s = seconds_since(t0);
    // std::system returns a wait status, so an exit code of 7 is printed as 1792. Without -f curl
    // also exits with 0 on an HTTP error page; only the comparison with the body notices that.
    if (rc != 0) {
      std::fprintf(stderr, "curl program failed (%d)\n", rc);
      ++failed;
      continue;
    }
    check("curl program", run);
    std::printf("curl program run %d: %.2f s, %.1f MB/s\n", run, s, mb / s);
    best_cli = std::max(best_cli, mb / s);
  }
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  kvbench::at_end_forget(dir_at_end);
  // The stop must come before the join, which would otherwise wait for a listener that never
  // returns.
  srv.stop();
  server.join();
  if (best[0] <= 0 || best[1] <= 0 || best_cli <= 0) {
    std::fprintf(stderr, "kvweb_bench: a way of downloading never succeeded\n");
    return 1;
  }
  std::printf("kvweb_bench raw_mb_per_s=%.1f curl_mb_per_s=%.1f curl_cli_mb_per_s=%.1f failed=%d corrupt=%d\n", best[0],
              best[1], best_cli, failed, corrupt);
  return failed == 0 && corrupt == 0 ? 0 : 1;
}
