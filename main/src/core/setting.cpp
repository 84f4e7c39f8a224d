/*
 * Parses an environment variable as a decimal integer, accepting it only if the whole text
 * converts and fits the range.
 */
#include "setting.h"

#include <errno.h>
#include <stdlib.h>

#include "log_ctrl.h"

extern "C" int32_t setting_int(const char *name, int32_t fallback, int32_t min, int32_t max)
{
    const char *text = name ? getenv(name) : nullptr;
    if (text == nullptr || text[0] == '\0') return fallback;
    char *end = nullptr;
    // strtol sets errno on overflow but doesn't clear it on success, so a stale value would reject
    // good input.
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        ZQ_LOGW("%s=%s is not a whole number from %d to %d, using %d", name, text, min, max, fallback);
        return fallback;
    }
    return static_cast<int32_t>(value);
}
