/*
 * Checks that setting_int returns an environment variable's value when the whole text is a decimal
 * number within the given range, and the caller's default otherwise.
 */
#include "setting.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace {

constexpr const char *kName = "PELMORA_TEST_SETTING";

struct SettingCase {
    const char *text;  // nullptr: unset
    int32_t expected;
};

// Range 1..65535, fallback 554: every refused text falls back, never to 0.
const SettingCase kCases[] = {
    {nullptr,                 554  },
    {"",                      554  },
    {"8554",                  8554 },
    {"1",                     1    },
    {"65535",                 65535},
    {"0",                     554  },
    {"65536",                 554  },
    {"-1",                    554  },
    {"85x",                   554  },
    {"x85",                   554  },
    {"85 ",                   554  },
    {"99999999999999999999",  554  },
    {"-99999999999999999999", 554  },
    {"0x10",                  554  },
};

TEST(Setting, IntegerSettingsAreWholeNumbersInTheirRangeElseTheDefault) {
    // The two twenty-digit texts exceed even 64 bits, so overflow while parsing has to end in the
    // default too.
    for (const SettingCase &c : kCases) {
        if (c.text) {
            setenv(kName, c.text, 1);
        } else {
            unsetenv(kName);
        }
        EXPECT_EQ(setting_int(kName, 554, 1, 65535), c.expected) << "text: " << (c.text ? c.text : "(unset)");
    }
    // Keeps the last text from reaching later code in this process.
    unsetenv(kName);
    EXPECT_EQ(setting_int(nullptr, 7, 0, 10), 7);
}

}  // namespace
