/*
 * Carries a large outgoing packet from memory to a queued web upload. send_packet copies the bytes
 * into a new package; upload_package then takes a private copy under the lock, writes it to disk
 * and calls the upload function with the lock released. The save name stored in the package is the
 * key by which remove_package_by_file later finds it. lock_ guards the package list and the number
 * counter, and since callers hold plain pointers, upload_package looks the pointer up in the list
 * before using it.
 */
#include "client/session/broadcast_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "client/foundation/fun_commoncc.h"
#include "client/foundation/run_base.h"
#include "client/transfer/core/http_task.h"
#include "platform/codepage.h"
#include "platform/log.h"

namespace kv {

Trun_broadcast* g_broadcast = nullptr;

namespace {

// O_EXCL makes the open fail if the path already exists, so no existing file is overwritten. Once
// the file is open, any failure deletes it again: true means that every byte was written and the
// close succeeded.
bool write_whole(const std::string& path, const uint8_t* data, uint32_t length) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_syscall_error("open", errno, path);
    return false;
  }
  uint32_t done = 0;
  while (done < length) {
    // A write may take only part of the data: if 4096 of 10000 bytes go out, the next round writes
    // 5904 from offset 4096.
    ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_syscall_error("write", errno, path);
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here also counts as a
  // failed file.
  if (::close(fd) != 0) {
    log_syscall_error("close", errno, path);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

Trun_broadcast::Trun_broadcast(upload_fn upload, Trun_base* base) : upload_(std::move(upload)), base_(base) {}

Trun_broadcast::~Trun_broadcast() = default;  // the files stay on disk

tag_broadcast_package* Trun_broadcast::new_package(uint32_t capacity) {
  auto p = std::make_unique<tag_broadcast_package>();
  p->data.assign(capacity, 0);
  std::lock_guard<std::mutex> guard(lock_);
  p->number = ++counter_;
  packages_.push_back(std::move(p));
  // The pointer stays valid while the list grows, because the vector moves only the owning
  // pointers, not the packages.
  return packages_.back().get();
}

bool Trun_broadcast::upload_package(tag_broadcast_package* package, uint32_t kind, uintptr_t caller) {
  Trun_base* base = base_ ? base_ : g_run_base;
  if (!base || !upload_) return false;
  std::string local;
  std::string save;
  std::vector<uint8_t> bytes;
  uint32_t number = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    bool ours = false;
    // Only addresses are compared, so a package that has already been removed is turned down
    // without being dereferenced.
    for (const auto& p : packages_) ours = ours || p.get() == package;
    if (!ours) return false;
    std::u16string unique;
    Tfun_commoncc::new_unique_name(unique);
    local = base->get_temp_dir(true) + utf16_to_utf8(unique) + ".bdms";
    // A length beyond the buffer is cut to it: 150 with 100 bytes of data gives 100.
    uint32_t length =
        package->length <= package->data.size() ? package->length : static_cast<uint32_t>(package->data.size());
    bytes.assign(package->data.begin(), package->data.begin() + length);
    number = package->number;
    Tfun_commoncc::new_guid_text_utf8(save, true);
    save += ".bdms";
  }
  if (!write_whole(local, bytes.data(), static_cast<uint32_t>(bytes.size()))) return false;
  {
    // The lock was released during the disk write, so the package is looked up again. If it has
    // gone, the new file is deleted, as no list entry would lead to it.
    std::lock_guard<std::mutex> guard(lock_);
    bool ours = false;
    for (const auto& p : packages_) ours = ours || p.get() == package;
    if (!ours) {
      ::unlink(local.c_str());
      return false;
    }
    package->local_path = local;
    package->save_name = save;
  }
  auto task = std::make_unique<tag_http_task>();
  task->direction = 1;
  task->kind = kind;
  task->sub_kind = 2;
  task->id = number;
  task->caller = caller;
  const std::u16string wide_save = utf8_to_utf16(save);
  const std::u16string wide_local = utf8_to_utf16(local);
  // copy() adds no terminator and stops one unit before the end of the array, leaving room for it.
  wide_save.copy(task->remote_name, std::size(task->remote_name) - 1);
  wide_local.copy(task->local_path, std::size(task->local_path) - 1);
  std::u16string password;
  base->get_web_password(nullptr, &password);
  const std::u16string form =
      u"savename=" + wide_save + u"&userid=" + utf8_to_utf16(std::to_string(base->my_uid)) + u"&userpw=" + password;
  upload_(kind, wide_local, form, std::move(task));
  return true;
}

void Trun_broadcast::remove_package_by_file(const std::string& save_name) {
  std::unique_ptr<tag_broadcast_package> gone;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = packages_.begin(); it != packages_.end(); ++it) {
      // A package not yet queued has an empty save name, and the first test keeps an empty
      // argument from matching it.
      if (!(*it)->save_name.empty() && (*it)->save_name == save_name) {
        gone = std::move(*it);
        packages_.erase(it);
        break;
      }
    }
  }
  if (gone && !gone->local_path.empty() && ::unlink(gone->local_path.c_str()) != 0 && errno != ENOENT)
    log_syscall_error("unlink", errno, gone->local_path);
}

bool Trun_broadcast::send_packet(const std::vector<uint8_t>& outer, uintptr_t caller) {
  tag_broadcast_package* p = new_package(static_cast<uint32_t>(outer.size()));
  std::copy(outer.begin(), outer.end(), p->data.begin());
  p->length = static_cast<uint32_t>(outer.size());
  return upload_package(p, kHttpOversizedMessage, caller);
}

size_t Trun_broadcast::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return packages_.size();
}

}  // namespace kv
