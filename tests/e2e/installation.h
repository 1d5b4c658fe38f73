// The install tree the test's stack laid out: the road tests run the client program of that tree,
// never the build folder's, so a tree that lacks a folder the client reads fails the test.
//
// One thread (the test's); the Stack sets the folder once it is up and clears it when it goes.
#pragma once
#include <sys/stat.h>

#include <string>

namespace kvstack {

inline std::string& installation_folder() {
  static std::string folder;
  return folder;
}

// The first part of the client's program folder that `folder` lacks; empty when it holds them all
// (the program, both languages, the default skin, the emoticon sets, default photos and replies,
// the sounds of the events).
inline std::string missing_program_part(const std::string& folder) {
  static const char* const parts[] = {"bin/korvu",
                                      "i18n/1033",
                                      "i18n/2052",
                                      "themes/default",
                                      "misc/emotions/default/emotions.ini",
                                      "misc/emotions/ios",
                                      "misc/default/male.png",
                                      "misc/default/female.png",
                                      "misc/default/autoreply",
                                      "misc/sound/msg.wav",
                                      "misc/sound/online.wav",
                                      "misc/sound/file.wav",
                                      "misc/sound/broadcast.wav",
                                      "misc/sound/ring.wav"};
  for (const char* part : parts) {
    struct stat st;
    if (stat((folder + "/" + part).c_str(), &st) != 0) return part;
  }
  return {};
}

}  // namespace kvstack
