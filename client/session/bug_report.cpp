/*
 * Works through a folder of report files, one post at a time. tick() limits the pace, step()
 * refills the queue from the folder when it is empty and gives the first entry to the poster, and
 * on_posted() deletes the file. An entry leaves the queue before its result is known, so the file
 * on disk is the only record that it still has to be sent.
 */
#include "client/session/bug_report.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "client/session/net_postfile.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace kv {

namespace {

constexpr size_t kNameLimit = 128;

}  // namespace

Tfun_bugreport::Tfun_bugreport(std::string host, std::string object, std::string folder,
                               std::function<uint64_t()> now_ms)
    : host_(std::move(host)),
      object_(std::move(object)),
      folder_(std::move(folder)),
      now_ms_(now_ms ? std::move(now_ms) : std::function<uint64_t()>([] { return get_tick_count64(); })),
      poster_(std::make_unique<Tnet_postfile>(0)) {
  poster_->set_callback(&Tfun_bugreport::on_posted, this);
}

Tfun_bugreport::~Tfun_bugreport() {
  // The ticks are stopped first because tick() uses poster_. The poster is then destroyed by hand,
  // since posted_, which its callback increments, is declared later and would otherwise be
  // destroyed before it.
  disarm();
  poster_.reset();  // waits for a running post
}

void Tfun_bugreport::start(uint32_t poll_ms) {
  // Without a host there is nothing to do: no tick, no scan.
  if (host_.empty()) return;
  arm(poll_ms);
}

void Tfun_bugreport::tick() {
  const uint64_t now = now_ms_();
  // The first tick passes whatever the clock says. After a step at 100000, a tick at 159999
  // returns and one at 160000 goes on.
  if (stepped_ && now - last_step_ < kPeriodMs) return;
  // Returning before last_step_ is set lets the next tick try again without a further minute's
  // wait.
  if (poster_->is_running()) return;
  stepped_ = true;
  last_step_ = now;
  step();
}

bool Tfun_bugreport::step() {
  if (host_.empty() || poster_->is_running()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  if (reports_.empty()) {
    counter_ = 0;
    DIR* d = opendir(folder_.c_str());
    if (!d) return false;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name.empty() || name[0] == '.' || name.size() >= kNameLimit) continue;
      struct stat st {};
      if (stat((folder_ + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      names.push_back(name);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the sending order follow the names.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) reports_.push_back({counter_++, n});
  }
  if (reports_.empty()) return false;
  current_ = reports_.front();
  reports_.pop_front();
  poster_->set_request(host_, 80, object_, folder_ + "/" + current_.name, current_.number);
  poster_->start();
  return true;
}

void Tfun_bugreport::on_posted(uint32_t, const std::string& path, void* context) {
  auto* self = static_cast<Tfun_bugreport*>(context);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) log_syscall_error("unlink", errno, path);
  ++self->posted_;
}

size_t Tfun_bugreport::pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reports_.size();
}

}  // namespace kv
