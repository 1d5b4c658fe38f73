// velz_bench: packs and unpacks 100 MB of generated mixed files with the .velz package format and
// compares with "tar czf" of the same files. unpacked is the number of entries unpacked (every
// file), corrupt the files whose unpacked bytes are not the packed ones (0; else the program ends
// with 1). With --small (the test's size) 4 MB in 20 files. Last line:
//   velz_bench pack_mb_per_s=X unpack_mb_per_s=Y tar_gz_mb_per_s=Z unpacked=200 corrupt=0
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client/foundation/dll_zlib.h"
#include "client/foundation/fmt_velz.h"
#include "client/foundation/fun_commoncc.h"
#include "platform/codepage.h"

namespace {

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

// The whole content of a file; empty when it cannot be read.
std::string read_all(const std::string& path) {
  std::string data;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, n);
    std::fclose(f);
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  const bool small = argc > 1 && std::strcmp(argv[1], "--small") == 0;
  const size_t total_bytes = (small ? 4u : 100u) * 1024 * 1024;
  const int file_count = small ? 20 : 200;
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
  for (int i = 0; i < file_count; ++i) {
    size_t size = i + 1 == file_count ? total_bytes - written
                                      : (total_bytes / file_count) / 2 + rng() % (total_bytes / file_count);
    if (written + size > total_bytes) size = total_bytes - written;
    std::string name = "f" + std::to_string(i) + (i % 3 == 1 ? ".bin" : ".txt");
    std::string data = make_content(i, size, rng);
    std::FILE* f = std::fopen((src + "/" + name).c_str(), "wb");
    const bool written_whole = f != nullptr && std::fwrite(data.data(), 1, data.size(), f) == data.size();
    if (f != nullptr) std::fclose(f);
    if (!written_whole) {
      std::fprintf(stderr, "velz_bench: cannot write %s/%s\n", src.c_str(), name.c_str());
      return 1;
    }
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
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "velz_bench: \"%s\" failed\n", cmd.c_str());
    return 1;
  }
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

  int corrupt = 0;
  for (const std::string& n : names) {
    const std::string packed = read_all(src + "/" + n);
    if (packed.empty() || read_all(root + "/out/" + n) != packed) {
      std::fprintf(stderr, "velz_bench: %s did not unpack to its packed bytes\n", n.c_str());
      ++corrupt;
    }
  }
  kv::Tfun_commoncc::delete_directory(kv::utf8_to_utf16(root), 0);
  if (count != file_count) std::fprintf(stderr, "velz_bench: unpacked %d of %d entries\n", count, file_count);
  std::printf("files=%d mb=%.1f tar_s=%.2f pack_s=%.2f unpack_s=%.2f\n", file_count, mb, tar_s, pack_s, unpack_s);
  std::printf("velz_bench pack_mb_per_s=%.1f unpack_mb_per_s=%.1f tar_gz_mb_per_s=%.1f unpacked=%d corrupt=%d\n",
              mb / pack_s, mb / unpack_s, mb / tar_s, count, corrupt);
  return count == file_count && corrupt == 0 ? 0 : 1;
}
