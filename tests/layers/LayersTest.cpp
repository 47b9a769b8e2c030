// The floors of src/: every quoted include of every file under src/ is held against the folder order written
// once in layers.txt beside this test. A folder may include itself and any folder listed before it; an
// include of a folder listed after it, of a folder the order does not know, and a folder under src/ that the
// order does not list all fail, each named with its file and line.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

namespace {

namespace fs = std::filesystem;

struct Layers {
  std::vector<std::string> order;           // lowest first
  std::map<std::string, int, std::less<>> rank;
  std::vector<std::string> problems;        // duplicate or malformed lines
};

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// One folder name per line; blank lines and lines starting with '#' are comments.
Layers readLayers(const fs::path& file) {
  Layers layers;
  std::ifstream in(file);
  if (!in) {
    layers.problems.push_back(file.string() + ": cannot be read");
    return layers;
  }
  const std::string name = file.filename().string();
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string folder = trim(line);
    if (folder.empty() || folder.front() == '#') continue;
    if (folder.find_first_of(" \t/") != std::string::npos) {
      layers.problems.push_back(name + ":" + std::to_string(number) + ": \"" + folder + "\" is not one folder name");
      continue;
    }
    if (!layers.rank.try_emplace(folder, static_cast<int>(layers.order.size())).second) {
      layers.problems.push_back(name + ":" + std::to_string(number) + ": " + folder + " is listed twice");
      continue;
    }
    layers.order.push_back(folder);
  }
  return layers;
}

// The folder of src/ that `path` lies in; empty when it lies outside src/ or directly in it.
std::string folderOf(const fs::path& srcRoot, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(srcRoot);
  if (relative.empty() || *relative.begin() == "..") return {};
  auto first = relative.begin();
  if (std::next(first) == relative.end()) return {};
  return first->string();
}

// Where a quoted include leads: beside the including file when such a file is there (the compiler's first
// look), else below src/ (the include root every target shares).
fs::path resolveInclude(const fs::path& srcRoot, const fs::path& includer, const std::string& include) {
  const fs::path beside = (includer.parent_path() / include).lexically_normal();
  std::error_code ec;
  if (fs::is_regular_file(beside, ec)) return beside;
  return (srcRoot / include).lexically_normal();
}

// Every break of the order in the tree below `srcRoot`, as "src/<file>:<line>: ..." texts in path order.
// `layersName` names the order's file in the texts.
std::vector<std::string> checkTree(const fs::path& srcRoot, const Layers& layers, const std::string& layersName) {
  std::vector<std::string> problems;
  std::vector<fs::path> folders;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(srcRoot)) {
    if (entry.is_directory()) folders.push_back(entry.path());
  }
  for (const auto& entry : fs::recursive_directory_iterator(srcRoot)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());

  for (const auto& folder : folders) {
    const std::string name = folder.filename().string();
    if (!layers.rank.contains(name)) {
      problems.push_back("src/" + name + ": a folder under src/ that " + layersName + " does not list");
    }
  }
  for (const auto& name : layers.order) {
    if (std::find(folders.begin(), folders.end(), srcRoot / name) == folders.end()) {
      problems.push_back(layersName + " lists " + name + ", which is no folder under src/");
    }
  }

  static const RE2 includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
  for (const auto& file : files) {
    const std::string shown = "src/" + file.lexically_relative(srcRoot).generic_string();
    const std::string own = folderOf(srcRoot, file);
    if (own.empty()) {
      problems.push_back(shown + ": a file outside every folder of src/");
      continue;
    }
    const auto ownRank = layers.rank.find(own);
    if (ownRank == layers.rank.end()) continue;  // the folder itself is reported above
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::string include;
      if (!RE2::PartialMatch(line, includeLine, &include)) continue;
      const std::string target = folderOf(srcRoot, resolveInclude(srcRoot, file, include));
      if (target.empty() || target == own) continue;
      const std::string where = shown + ":" + std::to_string(number) + ": " + own + " includes \"" + include + "\"";
      const auto targetRank = layers.rank.find(target);
      if (targetRank == layers.rank.end()) {
        problems.push_back(where + " from " + target + ", a folder " + layersName + " does not list");
      } else if (targetRank->second > ownRank->second) {
        problems.push_back(where + " from " + target + ", which lies above " + own + " in " + layersName);
      }
    }
  }
  return problems;
}

TEST(Layers, NoFileUnderSrcIncludesAFolderAboveItsOwn) {
  const fs::path root = BRASKLET_SOURCE_DIR;
  const Layers layers = readLayers(root / "tests/layers/layers.txt");
  for (const auto& problem : layers.problems) ADD_FAILURE() << problem;
  ASSERT_FALSE(layers.order.empty()) << "tests/layers/layers.txt lists no folder";
  for (const auto& problem : checkTree(root / "src", layers, "tests/layers/layers.txt")) ADD_FAILURE() << problem;
}

// A small tree of its own below the system's temporary directory, removed with everything in it.
class PlantedTree {
 public:
  PlantedTree() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("brasklet-layers-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "src");
  }
  ~PlantedTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  PlantedTree(const PlantedTree&) = delete;
  PlantedTree& operator=(const PlantedTree&) = delete;

  void write(const std::string& relative, const std::string& text) const {
    const fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path src() const { return root_ / "src"; }
  fs::path file(const std::string& relative) const { return root_ / relative; }

 private:
  fs::path root_;
};

struct TreeCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // beside the three folders, each with one header
  std::vector<std::string> want;
};

TEST(Layers, ChecksEveryKindOfInclude) {
  const std::vector<TreeCase> cases = {
      {"own and lower folders pass",
       {{"src/high/A.cpp", "#include \"high/H.h\"\n#include \"mid/M.h\"\n#include \"low/L.h\"\n#include <vector>\n"},
        {"src/mid/A.h", "#pragma once\n#include \"low/L.h\"\n#include \"M.h\"\n"}},
       {}},
      {"an upward include names file, line and both folders",
       {{"src/low/A.cpp", "// low\n\n#include \"high/H.h\"\n"}},
       {"src/low/A.cpp:3: low includes \"high/H.h\" from high, which lies above low in layers.txt"}},
      {"spacing inside the directive does not hide it",
       {{"src/mid/A.h", "  #  include   \"high/H.h\"  // why\n"}},
       {"src/mid/A.h:1: mid includes \"high/H.h\" from high, which lies above mid in layers.txt"}},
      {"a relative path is followed to the folder it reaches",
       {{"src/mid/sub/A.h", "#include \"../../high/H.h\"\n#include \"../M.h\"\n"}},
       {"src/mid/sub/A.h:1: mid includes \"../../high/H.h\" from high, which lies above mid in layers.txt"}},
      {"every break in a file is named",
       {{"src/low/A.h", "#include \"mid/M.h\"\n#include \"low/L.h\"\n#include \"high/H.h\"\n"}},
       {"src/low/A.h:1: low includes \"mid/M.h\" from mid, which lies above low in layers.txt",
        "src/low/A.h:3: low includes \"high/H.h\" from high, which lies above low in layers.txt"}},
      {"angle brackets and commented-out lines are not quoted includes",
       {{"src/low/A.h", "#include <high/H.h>\n// #include \"high/H.h\"\n"}},
       {}},
      {"an include of a folder the order does not know fails",
       {{"src/low/A.h", "#include \"nowhere/X.h\"\n"}},
       {"src/low/A.h:1: low includes \"nowhere/X.h\" from nowhere, a folder layers.txt does not list"}},
      {"a new folder under src fails until it is listed",
       {{"src/extra/E.h", "#pragma once\n"}},
       {"src/extra: a folder under src/ that layers.txt does not list"}},
      {"a file directly under src fails",
       {{"src/Loose.h", "#include \"low/L.h\"\n"}},
       {"src/Loose.h: a file outside every folder of src/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlantedTree tree;
    tree.write("layers.txt", "# lowest first\nlow\n\nmid\nhigh\n");
    tree.write("src/low/L.h", "#pragma once\n");
    tree.write("src/mid/M.h", "#pragma once\n#include \"low/L.h\"\n");
    tree.write("src/high/H.h", "#pragma once\n#include \"mid/M.h\"\n");
    for (const auto& [path, text] : c.files) tree.write(path, text);
    const Layers layers = readLayers(tree.file("layers.txt"));
    ASSERT_THAT(layers.problems, testing::IsEmpty());
    EXPECT_THAT(checkTree(tree.src(), layers, "layers.txt"), testing::ElementsAreArray(c.want));
  }
}

TEST(Layers, TheOrderFileItselfIsChecked) {
  PlantedTree tree;
  tree.write("layers.txt", "low\nmid\nlow\nsome thing\nmissing\n");
  tree.write("src/low/L.h", "#pragma once\n");
  tree.write("src/mid/M.h", "#pragma once\n");
  const Layers layers = readLayers(tree.file("layers.txt"));
  EXPECT_THAT(layers.problems, testing::ElementsAre("layers.txt:3: low is listed twice",
                                                    "layers.txt:4: \"some thing\" is not one folder name"));
  EXPECT_THAT(layers.order, testing::ElementsAre("low", "mid", "missing"));
  EXPECT_THAT(checkTree(tree.src(), layers, "layers.txt"),
              testing::ElementsAre("layers.txt lists missing, which is no folder under src/"));
}

}  // namespace
