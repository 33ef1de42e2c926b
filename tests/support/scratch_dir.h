// A private temporary directory for one test, removed with all it holds
// when the object goes.
//
//   ScratchDir scratch("kelto-sim-test");
//   scratch.path()   -> "/tmp/kelto-sim-test-Ab12Cd" (mode 0700)
#ifndef KELTO_TESTS_SCRATCH_DIR_H
#define KELTO_TESTS_SCRATCH_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

class ScratchDir {
  public:
    explicit ScratchDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a directory like " + pattern);
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

#endif
