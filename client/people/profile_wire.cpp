#include "client/people/profile_wire.h"

#include <cstring>

#include "client/people/club_wire.h"
#include "framework/commands.h"
#include "framework/packet.h"

namespace kv {

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  store_u32(out.data() + at, v);
}

void put_text(std::vector<uint8_t>& out, std::u16string_view text, size_t field) {
  const std::string bytes = profile_text_cut(text, field);
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.push_back(0);
}

}  // namespace

std::string profile_text_cut(std::u16string_view text, size_t field) {
  return field == 0 ? std::string() : club_text_cut(text, field - 1, 0);
}

std::vector<uint8_t> make_profile_query(uint32_t own, uint32_t uid, uint32_t version) {
  std::vector<uint8_t> p(kProfileQuerySize, 0);
  write_fixed_head(p.data(), kCmdProfileRead, kProfileQuerySize);
  store_u32(p.data() + 16, own);
  store_u32(p.data() + 20, uid);
  store_u32(p.data() + 24, version);
  return p;
}

std::vector<uint8_t> make_profile_save(uint32_t uid, const tag_profile_basic* basic, const tag_profile_extended* ext) {
  std::vector<uint8_t> p(kProfileSaveHead, 0);
  store_u32(p.data() + 16, uid);
  store_u32(p.data() + 20, basic != nullptr ? 1 : 0);
  store_u32(p.data() + 24, ext != nullptr ? 1 : 0);
  if (basic != nullptr) {
    put_u32(p, basic->sex);
    put_text(p, basic->name, kProfileNameField);
    put_text(p, basic->show, kProfileShowField);
    put_text(p, basic->tel, kProfileTelField);
    put_text(p, basic->jobs, kProfileJobsField);
    put_text(p, basic->mobile, kProfileMobileField);
  }
  if (ext != nullptr) {
    put_u32(p, ext->age);
    put_text(p, ext->tel, kProfileTelField);
    put_text(p, ext->jobs, kProfileJobsField);
    put_text(p, ext->fax, kProfileFaxField);
    put_text(p, ext->email, kProfileEmailField);
    put_text(p, ext->mobile, kProfileMobileField);
    put_text(p, ext->birthday, kProfileBirthdayField);
    put_text(p, ext->province, kProfileProvinceField);
    put_text(p, ext->city, kProfileCityField);
    put_text(p, ext->website, kProfileWebsiteField);
    put_text(p, ext->others, kProfileOthersField);
  }
  // Every text is bounded by its field, so both parts together stay far inside the buffer.
  write_fixed_head(p.data(), kCmdProfileUpdate, kProfileSaveHead);
  store_u32(p.data(), static_cast<uint32_t>(p.size()));
  return p;
}

std::vector<uint8_t> make_remark(uint32_t own, uint32_t uid, std::u16string_view remark) {
  std::vector<uint8_t> p(kRemarkRequestSize, 0);
  write_fixed_head(p.data(), kCmdRemarkSet, kRemarkRequestSize);
  store_u32(p.data() + 16, own);
  store_u32(p.data() + 20, uid);
  const std::string bytes = profile_text_cut(remark, kRemarkField);
  std::memcpy(p.data() + 24, bytes.data(), bytes.size());
  return p;
}

}  // namespace kv
