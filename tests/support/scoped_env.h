// An environment variable set or unset for one scope, restored after it.
//
//   {
//       ScopedEnv bus("KELTO_CAN_BUS", "sim:/tmp/b"), home("HOME", nullptr);
//       ...  // KELTO_CAN_BUS is sim:/tmp/b, HOME is unset
//   }        // both as they were
#ifndef KELTO_TESTS_SCOPED_ENV_H
#define KELTO_TESTS_SCOPED_ENV_H

#include <cstdlib>
#include <string>

// Sets `name` to `value`, or unsets it when value is null.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (hadOld_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::string old_;
    bool hadOld_ = false;
};

#endif
