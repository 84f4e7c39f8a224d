// Owners for what the JSON code hands out: malloc'd text and cJSON trees.
#pragma once

#include <cJSON.h>

#include <cstdlib>
#include <memory>

namespace test_support {

struct free_deleter_t {
    void operator()(void *p) const { free(p); }
};
// Text (or a record) allocated with malloc, released with free.
using owned_text_t = std::unique_ptr<char, free_deleter_t>;

struct json_deleter_t {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using owned_json_t = std::unique_ptr<cJSON, json_deleter_t>;

} // namespace test_support
