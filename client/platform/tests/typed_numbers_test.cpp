// Every typed window-message number of the client has one shape: a handler reads a number through
// the constant it names, so two constants of one number with different parameter types would let
// a sender of one reach a handler that reads the other. The test reads every declaration of a
// typed number in the client's and the framework's sources and refuses a number declared with two
// shapes; the same reader is shown a small text that has one, which it must refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Declaration {
  std::string name;
  std::string shape;  // the parameter types and the way, blanks removed
  std::string where;
};

std::string without_blanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out.push_back(c);
  return out;
}

// Every "TMessageOf<number, ...> NAME" declaration of the text, by number.
void read_declarations(const std::string& text, const std::string& where,
                       std::map<unsigned, std::vector<Declaration>>& out) {
  static const std::regex kDecl(R"(TMessageOf<\s*(\d+)\s*((?:,[^;{}]*?)?)>\s*([A-Za-z_][A-Za-z0-9_]*)\s*;)");
  for (std::sregex_iterator it(text.begin(), text.end(), kDecl), end; it != end; ++it) {
    const auto& m = *it;
    std::string shape = without_blanks(m[2].str());
    // A shape leaves out trailing defaults: "<N, W>" is "<N, W, TNoArg, TMessageWay::kAny>".
    const std::vector<std::string> defaults = {"", "TNoArg", "TNoArg", "TMessageWay::kAny"};
    std::vector<std::string> parts;
    std::string part;
    int depth = 0;
    for (char c : shape.substr(shape.empty() ? 0 : 1)) {
      if (c == '<') ++depth;
      if (c == '>') --depth;
      if (c == ',' && depth == 0) {
        parts.push_back(part);
        part.clear();
      } else {
        part.push_back(c);
      }
    }
    if (!shape.empty()) parts.push_back(part);
    while (parts.size() < 3) parts.push_back(defaults[parts.size() + 1]);
    std::string full;
    for (const std::string& p : parts) full += p + ",";
    out[static_cast<unsigned>(std::stoul(m[1].str()))].push_back({m[3].str(), full, where});
  }
}

// The numbers declared with more than one shape, each with its declarations.
std::vector<std::string> clashes(const std::map<unsigned, std::vector<Declaration>>& by_number) {
  std::vector<std::string> out;
  for (const auto& [number, decls] : by_number) {
    std::set<std::string> shapes;
    for (const Declaration& d : decls) shapes.insert(d.shape);
    if (shapes.size() < 2) continue;
    std::ostringstream line;
    line << number << ":";
    for (const Declaration& d : decls) line << " " << d.name << " <" << d.shape << "> (" << d.where << ")";
    out.push_back(line.str());
  }
  return out;
}

TEST(TypedNumbers, TheReaderRefusesANumberWithTwoShapes) {
  std::map<unsigned, std::vector<Declaration>> found;
  read_declarations(
      "inline constexpr TMessageOf<7001, HWND> KVM_A;\n"
      "inline constexpr TMessageOf<7001, HWND,\n    TNoArg> KVM_B;\n"  // another spelling of one shape
      "inline constexpr TMessageOf<7002, uint32_t> KVM_C;\n"
      "inline constexpr TMessageOf<7002, TOwned<std::string>, uint32_t, TMessageWay::kPostOnly> KVM_D;\n"
      "inline constexpr TMessageOf<7003> KVM_E;\n",
      "sample", found);
  ASSERT_EQ(found.size(), 3u);
  const std::vector<std::string> twice = clashes(found);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_NE(twice[0].find("7002:"), std::string::npos);
  EXPECT_NE(twice[0].find("KVM_D"), std::string::npos);
}

TEST(TypedNumbers, EveryTypedNumberOfTheClientHasOneShape) {
  std::map<unsigned, std::vector<Declaration>> found;
  size_t declarations = 0;
  for (const char* folder : {"client", "framework"}) {
    const fs::path root = fs::path(KORVU_SOURCE_DIR) / folder;
    ASSERT_TRUE(fs::is_directory(root)) << root;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      // The tests' own sample texts are not declarations of the program.
      if (entry.path().filename() == "typed_numbers_test.cpp") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      std::map<unsigned, std::vector<Declaration>> here;
      if (text.str().find("TMessageOf<") == std::string::npos) continue;
      read_declarations(text.str(), fs::relative(entry.path(), KORVU_SOURCE_DIR).string(), here);
      for (auto& [number, decls] : here) {
        declarations += decls.size();
        for (auto& d : decls) found[number].push_back(std::move(d));
      }
    }
  }
  // The reader finds the program's typed numbers (a reader that found none would pass).
  EXPECT_GT(declarations, 100u);
  EXPECT_TRUE(found.count(2060) == 1 && found.count(8882) == 1 && found.count(8883) == 1);
  for (const std::string& line : clashes(found)) ADD_FAILURE() << "one number, two shapes: " << line;
}

}  // namespace
