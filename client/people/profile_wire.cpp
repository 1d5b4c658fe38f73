/*
 * Builds the byte vectors of the three profile packets, leaving the byte layout to the write_
 * functions of the framework. Every text first passes through profile_text_cut, so a field's size
 * has to be applied here before the text is handed on. Nothing is kept between calls.
 */
#include "client/people/profile_wire.h"

#include <utility>

#include "client/people/club_wire.h"
#include "framework/commands.h"
#include "framework/profile_packets.h"

namespace kv {

// Passes field - 1 on so that one byte stays for the terminator: a field of 32 takes at most 31
// bytes. A field of 0 is answered first, because 0 - 1 would wrap round to a huge size_t.
std::string profile_text_cut(std::u16string_view text, size_t field) {
  return field == 0 ? std::string() : club_text_cut(text, field - 1, 0);
}

std::vector<uint8_t> make_profile_query(uint32_t own, uint32_t uid, uint32_t version) {
  // The vector gets its full size first, since the writer receives a bare pointer and cannot grow
  // it.
  std::vector<uint8_t> p(kProfileQuerySize, 0);
  write_profile_query(p.data(), {own, uid, version});
  return p;
}

std::vector<uint8_t> make_profile_save(uint32_t uid, const tag_profile_basic* basic, const tag_profile_extended* ext) {
  tag_profile_save_fields f;
  f.uid = uid;
  if (basic != nullptr) {
    f.has_basic = true;
    f.sex = basic->sex;
    f.basic[0] = profile_text_cut(basic->name, kProfileNameField);
    f.basic[1] = profile_text_cut(basic->show, kProfileShowField);
    f.basic[2] = profile_text_cut(basic->tel, kProfileTelField);
    f.basic[3] = profile_text_cut(basic->jobs, kProfileJobsField);
    f.basic[4] = profile_text_cut(basic->mobile, kProfileMobileField);
  }
  if (ext != nullptr) {
    f.has_extended = true;
    f.extended.age = ext->age;
    // A row's position here becomes its index in extended.texts, so reordering the rows would put
    // texts into the wrong fields.
    const std::pair<const std::u16string*, size_t> texts[kProfileTextCount] = {
        {&ext->tel, kProfileTelField},           {&ext->jobs, kProfileJobsField},
        {&ext->fax, kProfileFaxField},           {&ext->email, kProfileEmailField},
        {&ext->mobile, kProfileMobileField},     {&ext->birthday, kProfileBirthdayField},
        {&ext->province, kProfileProvinceField}, {&ext->city, kProfileCityField},
        {&ext->website, kProfileWebsiteField},   {&ext->others, kProfileOthersField}};
    for (size_t i = 0; i < kProfileTextCount; ++i)
      f.extended.texts[i] = profile_text_cut(*texts[i].first, texts[i].second);
  }
  // Every text is bounded by its field, so both parts together stay far inside the buffer.
  return write_profile_save(f, kProfileSaveLimit);
}

std::vector<uint8_t> make_remark(uint32_t own, uint32_t uid, std::u16string_view remark) {
  std::vector<uint8_t> p(kRemarkRequestSize, 0);
  write_remark(p.data(), {own, uid, profile_text_cut(remark, kRemarkField)});
  return p;
}

}  // namespace kv
