// velz_bench: packs and unpacks 100 MB of generated mixed files with the .velz package format and
// compares with "tar czf" of the same files. Last line:
//   velz_bench pack_mb_per_s=X unpack_mb_per_s=Y tar_gz_mb_per_s=Z
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/fmt_velz.h"
#include "client/foundation/fun_commoncc.h"
#include "platform/codepage.h"

namespace {

constexpr size_t kTotal = 100u * 1024 * 1024;
constexpr int kFiles = 200;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Text-like, binary-random and repetitive content in turn, of varying sizes.
std::string make_content(int i, size_t size, std::mt19937_64& rng) {
  static const char* const kWords[] = {"message", "user", "club", "the", "server", "transfer", "名字", "消息",
                                       "and", "file", "2024-03-05", "online", "package", "of", "会议", "ok"};
  std::string s;
  s.reserve(size + 32);
  switch (i % 3) {
    case 0:
      while (s.size() < size) {
        s += kWords[rng() % 16];
        s += (rng() % 12 == 0) ? '\n' : ' ';
      }
      break;
    case 1:
      while (s.size() < size) {
        uint64_t v = rng();
        s.append(reinterpret_cast<const char*>(&v), 8);
      }
      break;
    default:
      while (s.size() < size) {
        uint64_t v = rng() % 64;
        s.append(static_cast<size_t>(1 + rng() % 40), static_cast<char>('A' + v));
      }
      break;
  }
  s.resize(size);
  return s;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/velz_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  const std::string src = root + "/src";
  kv::Tfun_commoncc::create_directory_path(kv::utf8_to_utf16(src));
  kv::Tfun_commoncc::create_directory_path(kv::utf8_to_utf16(root + "/out"));

  std::mt19937_64 rng(12345);
  std::vector<std::string> names;
  size_t written = 0;
  for (int i = 0; i < kFiles; ++i) {
    size_t size = i + 1 == kFiles ? kTotal - written : (kTotal / kFiles) / 2 + rng() % (kTotal / kFiles);
    if (written + size > kTotal) size = kTotal - written;
    std::string name = "f" + std::to_string(i) + (i % 3 == 1 ? ".bin" : ".txt");
    std::string data = make_content(i, size, rng);
    std::FILE* f = std::fopen((src + "/" + name).c_str(), "wb");
    if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size()) return 1;
    std::fclose(f);
    names.push_back(name);
    written += size;
  }
  const double mb = static_cast<double>(written) / (1024.0 * 1024.0);

  kv::Tdll_zlib zlib;
  if (!zlib.load(kv::utf8_to_utf16(root))) {
    std::fprintf(stderr, "%s\n", zlib.load_error_text().c_str());
    return 1;
  }
  kv::Tfun_zlib gz(&zlib);

  // tar czf of the same files.
  std::string cmd = "tar czf '" + root + "/all.tar.gz' -C '" + root + "' src";
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return 1;
  const double tar_s = seconds_since(t0);

  const std::u16string pkg = kv::utf8_to_utf16(root + "/all.velz");
  t0 = std::chrono::steady_clock::now();
  {
    kv::Tfmt_velz_encode w(&gz);
    w.create(pkg.c_str());
    for (const std::string& n : names) w.add_file(kv::utf8_to_utf16(src + "/" + n), kv::utf8_to_utf16(n));
    w.close();
  }
  const double pack_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  kv::Tfmt_velz_decode r(&gz);
  // The bound on what a package may unpack protects received packages; this one is the
  // benchmark's own, of a known size.
  r.unpack_limit = written;
  int count = r.unpack_to_folder(pkg, kv::utf8_to_utf16(root + "/out"), nullptr, 0, 0);
  const double unpack_s = seconds_since(t0);

  bool ok = count == kFiles;
  kv::Tfun_commoncc::delete_directory(kv::utf8_to_utf16(root), 0);
  if (!ok) {
    std::fprintf(stderr, "unpacked %d of %d entries\n", count, kFiles);
    return 1;
  }
  std::printf("files=%d mb=%.1f tar_s=%.2f pack_s=%.2f unpack_s=%.2f\n", kFiles, mb, tar_s, pack_s, unpack_s);
  std::printf("velz_bench pack_mb_per_s=%.1f unpack_mb_per_s=%.1f tar_gz_mb_per_s=%.1f\n", mb / pack_s, mb / unpack_s,
              mb / tar_s);
  return 0;
}
