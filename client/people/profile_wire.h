// The packets of the profile card: the profile query 19 (with the asker's stored version), the
// save of the own profile 21 (a basic part, an extended part, or both) and the private remark 24.
//
// Texts leave as UTF-8 cut to their fields at a character boundary, the terminator counted, so
// no text ever runs past its field: display name 128 bytes, show text 512, telephone, fax, mobile
// and birthday 32, job, province and city 64, e-mail and web site 255, others 512, remark 128.
//
// Plain functions and records; stateless, any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/profile_packets.h"

namespace kv {

inline constexpr uint32_t kProfileQuerySize = kProfileQueryPacketSize;  // 19
inline constexpr uint32_t kProfileSaveHead = kProfileSaveFixed;         // fixed part of 21
inline constexpr uint32_t kProfileSaveLimit = 8192;                     // the buffer 21 is built in
inline constexpr uint32_t kRemarkRequestSize = kRemarkSize;             // 24
inline constexpr size_t kRemarkField = kRemarkTextField;

// The fields of the texts of 21 (terminator included).
inline constexpr size_t kProfileNameField = 128, kProfileShowField = 512, kProfileTelField = 32, kProfileJobsField = 64,
                        kProfileMobileField = 32, kProfileFaxField = 32, kProfileEmailField = 255,
                        kProfileBirthdayField = 32, kProfileProvinceField = 64, kProfileCityField = 64,
                        kProfileWebsiteField = 255, kProfileOthersField = 512;

// The basic part of 21: sex (1 the first choice, 0 the second) and five texts.
struct tag_profile_basic {
  uint32_t sex = 1;
  std::u16string name, show, tel, jobs, mobile;
};

// The extended part of 21: the age and ten texts in the order they travel.
struct tag_profile_extended {
  uint32_t age = 0;
  std::u16string tel, jobs, fax, email, mobile, birthday, province, city, website, others;
};

// The text as UTF-8, whole characters only, at most field - 1 bytes.
std::string profile_text_cut(std::u16string_view text, size_t field);

// 19: the profile of `uid`, asked by `own` who holds version `version` of it.
std::vector<uint8_t> make_profile_query(uint32_t own, uint32_t uid, uint32_t version);
// 21: the parts given (either may be null); flags in the fixed part say which follow.
std::vector<uint8_t> make_profile_save(uint32_t uid, const tag_profile_basic* basic, const tag_profile_extended* ext);
// 24: the remark of `own` on `uid` (empty: the field stays zero and the remark goes).
std::vector<uint8_t> make_remark(uint32_t own, uint32_t uid, std::u16string_view remark);

}  // namespace kv
