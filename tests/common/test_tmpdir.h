// Temporary folders and working-directory switches for tests, so that test
// programs running side by side never share a file.
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

// A fresh folder "/tmp/<prefix>.XXXXXX", removed with all it holds when the
// object goes. path() is empty when the folder could not be made.
class temp_dir_t {
public:
    explicit temp_dir_t(const char *prefix)
    {
        std::string pattern = std::string("/tmp/") + prefix + ".XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~temp_dir_t()
    {
        if (path_.empty()) {
            return;
        }
        std::error_code ec;
        // A case may have taken its own rights away to provoke a failure.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    temp_dir_t(const temp_dir_t &) = delete;
    temp_dir_t &operator=(const temp_dir_t &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Makes a folder the working directory until the object goes; code that
// opens paths relative to the working directory then stays inside it.
class cwd_switch_t {
public:
    cwd_switch_t() = default;
    ~cwd_switch_t() { leave(); }
    cwd_switch_t(const cwd_switch_t &) = delete;
    cwd_switch_t &operator=(const cwd_switch_t &) = delete;

    // False when the old directory cannot be noted or the new one entered.
    bool enter(const std::filesystem::path &dir)
    {
        char cwd[PATH_MAX];
        if (!old_.empty() || getcwd(cwd, sizeof(cwd)) == nullptr || chdir(dir.c_str()) != 0) {
            return false;
        }
        old_ = cwd;
        return true;
    }
    // False when the old directory cannot be entered again.
    bool leave()
    {
        if (old_.empty()) {
            return true;
        }
        bool ok = chdir(old_.c_str()) == 0;
        old_.clear();
        return ok;
    }

private:
    std::filesystem::path old_;
};

} // namespace test_support
