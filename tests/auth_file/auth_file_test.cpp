#include "auth_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "test_tmpdir.h"

namespace {

struct LoadCase {
    const char *name;
    const char *text;
    mode_t mode;
    bool ok;
    const char *error_part;  // what the refusal must say
};

const LoadCase kCases[] = {
    {"one user",            "admin:secret\n",              0600, true,  ""                 },
    {"two users, CRLF",     "admin:secret\r\nview:v:w\r\n", 0600, true,  ""                 },
    {"blank lines",         "\nadmin:secret\n\n",           0400, true,  ""                 },
    {"group readable",      "admin:secret\n",              0640, false, "chmod 600"        },
    {"others readable",     "admin:secret\n",              0604, false, "chmod 600"        },
    {"no colon",            "admin\n",                     0600, false, "line 1"           },
    {"empty user",          ":secret\n",                   0600, false, "line 1"           },
    {"empty password",      "admin:secret\nview:\n",       0600, false, "line 2"           },
    {"control character",   "admin:se\tcret\n",            0600, false, "control character"},
    {"user twice",          "admin:a\nadmin:b\n",          0600, false, "second time"      },
    {"empty file",          "",                            0600, false, "names no user"    },
};

TEST(AuthFile, LoadsPrivateWellFormedFilesAndRefusesTheRestNamingTheFile) {
    test_support::temp_dir_t dir("auth_file");
    ASSERT_FALSE(dir.path().empty());
    for (const LoadCase &c : kCases) {
        const std::string path = (dir.path() / "users").string();
        unlink(path.c_str());
        std::ofstream(path) << c.text;
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        auth_file file;
        std::string error;
        EXPECT_EQ(auth_file_load(path.c_str(), &file, &error), c.ok ? 0 : -1) << c.name << ": " << error;
        if (c.ok) {
            ASSERT_FALSE(file.users.empty()) << c.name;
            EXPECT_EQ(file.users[0].name, "admin") << c.name;
            EXPECT_EQ(file.users[0].password, "secret") << c.name;
        } else {
            EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.name << ": " << error;
            EXPECT_EQ(error.find("secret"), std::string::npos) << c.name << " shows the password: " << error;
        }
    }
}

TEST(AuthFile, MissingFileAndSymbolicLinkAreRefused) {
    test_support::temp_dir_t dir("auth_file");
    const std::string target = (dir.path() / "target").string();
    const std::string link = (dir.path() / "link").string();
    std::ofstream(target) << "admin:secret\n";
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    auth_file file;
    std::string error;
    EXPECT_EQ(auth_file_load((dir.path() / "none").c_str(), &file, &error), -1);
    EXPECT_EQ(auth_file_load(link.c_str(), &file, &error), -1);
}

TEST(AuthFile, CurrentFollowsTheSetting) {
    test_support::temp_dir_t dir("auth_file");
    const std::string path = (dir.path() / "users").string();
    std::ofstream(path) << "admin:secret\n";
    chmod(path.c_str(), 0600);
    std::string error;

    unsetenv(AUTH_FILE_SETTING);
    EXPECT_EQ(auth_file_init(&error), 0);
    EXPECT_EQ(auth_file_current(), nullptr);

    setenv(AUTH_FILE_SETTING, path.c_str(), 1);
    ASSERT_EQ(auth_file_init(&error), 0) << error;
    auto current = auth_file_current();
    ASSERT_NE(current, nullptr);
    ASSERT_NE(auth_file_find(*current, "admin"), nullptr);
    EXPECT_TRUE(auth_equal(auth_file_find(*current, "admin")->password, "secret"));
    EXPECT_FALSE(auth_equal("secret", "secreT"));
    EXPECT_FALSE(auth_equal("secret", "secret2"));
    EXPECT_EQ(auth_file_find(*current, "nobody"), nullptr);

    chmod(path.c_str(), 0644);
    EXPECT_EQ(auth_file_init(&error), -1);
    EXPECT_EQ(auth_file_current(), nullptr);
    unsetenv(AUTH_FILE_SETTING);
}

}  // namespace
