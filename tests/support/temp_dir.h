// A folder of the test's own in the temporary directory ($TMPDIR, else
// /tmp), removed with all it holds when its owner goes, whatever the
// test's outcome: a failed assertion, an exception or a skip leave nothing
// behind. With TAVRO_KEEP_TEST_DIR set, the folder of a failed test stays
// and its path is written to standard error.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <string>

class TempDir {
 public:
  // Makes <parent>/<prefix>.XXXXXX (<prefix>XXXXXX when prefix ends in
  // "_": a path without a dot), parent "" for the temporary directory;
  // Made() says whether it could.
  explicit TempDir(const std::string &prefix, const std::string &parent = "");
  ~TempDir() { Remove(); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  bool Made() const { return !path_.empty(); }
  // The folder, without a trailing "/"; "" when it could not be made.
  const std::string &Path() const { return path_; }
  // The folder with a trailing "/", as the data and log directory
  // settings take it.
  std::string Slash() const { return path_ + "/"; }
  // A path inside the folder.
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }
  // Removes the folder now (once; later calls do nothing).
  void Remove();

 private:
  std::string path_;
};

#endif
