// check_file_name: the rule for file names that users and peers give (the cloud disk's rename, the
// names of received files and folders). Pure function; any thread.
#pragma once

namespace kv {

// 0 when the name may be used; the first refused character's code; -1 for a null, empty or too
// long name; 46 for dots only; a negative code for a reserved device name.
int check_file_name(const char16_t* name);

}  // namespace kv
